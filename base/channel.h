#pragma once
// A buffered channel between tasks on any threads. Close keeps what is buffered: receivers drain
// it and then see the end; senders fail at once.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/asio.h"
#include "base/shutdown.h"

namespace karvel {

template <typename T>
class Channel {
 public:
  // A capacity of 0 is taken as 1.
  Channel(Executor /*ex*/, std::size_t capacity) : st_(std::make_shared<State>(std::max<std::size_t>(capacity, 1))) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False once the channel is closed or when the wait is cancelled.
  awaitable<bool> Send(T v) { return SendOn(st_, std::move(v)); }

  bool TrySend(T v) {
    std::lock_guard lk(st_->mu);
    if (st_->closed || st_->buf.size() >= st_->cap) return false;
    st_->buf.push_back(std::move(v));
    WakeOne(st_->receivers);
    return true;
  }

  // nullopt once closed and drained, or when the wait is cancelled.
  awaitable<std::optional<T>> Receive() { return ReceiveOn(st_); }

  std::optional<T> TryReceive() {
    std::lock_guard lk(st_->mu);
    if (st_->buf.empty()) return std::nullopt;
    std::optional<T> v(std::move(st_->buf.front()));
    st_->buf.pop_front();
    WakeOne(st_->senders);
    return v;
  }

  void Close() {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    // While the context shuts down nobody can be resumed any more.
    if (!InContextShutdown()) {
      for (auto& s : st_->receivers) s->try_send(ErrorCode{});
      for (auto& s : st_->senders) s->try_send(ErrorCode{});
    }
    st_->receivers.clear();
    st_->senders.clear();
  }

  // Closes without waking anyone and gives back what was queued: for an owner dropped while its
  // context shuts down, whose waiters' wake-ups can no longer be delivered.
  std::deque<T> Discard() {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->receivers.clear();
    st_->senders.clear();
    std::deque<T> left;
    left.swap(st_->buf);
    return left;
  }

  bool IsOpen() const {
    std::lock_guard lk(st_->mu);
    return !st_->closed;
  }

  std::size_t Size() const {
    std::lock_guard lk(st_->mu);
    return st_->buf.size();
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(ErrorCode)>;

  struct State {
    explicit State(std::size_t capacity) : cap(capacity) {}
    std::mutex mu;
    std::size_t cap;
    std::deque<T> buf;
    bool closed = false;
    std::list<std::shared_ptr<Signal>> receivers;
    std::list<std::shared_ptr<Signal>> senders;
  };

  // Takes a waiter off its list when its frame is destroyed without resuming (an io_context
  // shutting down destroys waiting frames), so no later wake reaches a receive that is gone.
  struct Waiting {
    std::shared_ptr<State> st;
    std::list<std::shared_ptr<Signal>>* list;
    std::shared_ptr<Signal> sig;
    bool done = false;
    ~Waiting() {
      if (done) return;
      std::lock_guard lk(st->mu);
      list->remove(sig);
    }
  };

  // The frame takes the state when called, not when first run: a frame may be started after its
  // channel's owner is gone, and an io_context shutting down destroys waiting frames in no set
  // order, the owner's before theirs.
  static awaitable<bool> SendOn(std::shared_ptr<State> st, T v) {
    for (;;) {
      auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
      {
        std::lock_guard lk(st->mu);
        if (st->closed) co_return false;
        if (st->buf.size() < st->cap) {
          st->buf.push_back(std::move(v));
          WakeOne(st->receivers);
          co_return true;
        }
        st->senders.push_back(sig);
      }
      Waiting waiting{st, &st->senders, sig};
      auto [ec] = co_await sig->async_receive(use_tuple);
      // Resumed: a wake took it off the list already, or Abandon does. (Searching the list here
      // would cost a walk over every other waiter per wake.)
      waiting.done = true;
      if (ec) {
        Abandon(*st, st->senders, sig);
        co_return false;
      }
    }
  }

  static awaitable<std::optional<T>> ReceiveOn(std::shared_ptr<State> st) {
    for (;;) {
      auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
      {
        std::lock_guard lk(st->mu);
        if (!st->buf.empty()) {
          std::optional<T> v(std::move(st->buf.front()));
          st->buf.pop_front();
          WakeOne(st->senders);
          co_return v;
        }
        if (st->closed) co_return std::nullopt;
        st->receivers.push_back(sig);
      }
      Waiting waiting{st, &st->receivers, sig};
      auto [ec] = co_await sig->async_receive(use_tuple);
      waiting.done = true;  // as in Send
      if (ec) {
        Abandon(*st, st->receivers, sig);
        co_return std::nullopt;
      }
    }
  }

  // Called with the state's lock held.
  static void WakeOne(std::list<std::shared_ptr<Signal>>& waiters) {
    if (waiters.empty()) return;
    if (!InContextShutdown()) waiters.front()->try_send(ErrorCode{});
    waiters.pop_front();
  }

  // A cancelled waiter leaves the queue; if it had been woken already, the wake passes on.
  static void Abandon(State& st, std::list<std::shared_ptr<Signal>>& waiters, const std::shared_ptr<Signal>& sig) {
    std::lock_guard lk(st.mu);
    for (auto i = waiters.begin(); i != waiters.end(); ++i) {
      if (*i == sig) {
        waiters.erase(i);
        return;
      }
    }
    WakeOne(waiters);
  }

  std::shared_ptr<State> st_;
};

}  // namespace karvel
