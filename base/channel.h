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
  Channel(Executor /*ex*/, std::size_t capacity) : cap_(std::max<std::size_t>(capacity, 1)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False once the channel is closed or when the wait is cancelled.
  awaitable<bool> Send(T v) {
    for (;;) {
      auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return false;
        if (buf_.size() < cap_) {
          buf_.push_back(std::move(v));
          WakeOne(receivers_);
          co_return true;
        }
        senders_.push_back(sig);
      }
      Waiting waiting{this, &senders_, sig};
      auto [ec] = co_await sig->async_receive(use_tuple);
      // Resumed: a wake took it off the list already, or Abandon does. (Searching the list here
      // would cost a walk over every other waiter per wake.)
      waiting.done = true;
      if (ec) {
        Abandon(senders_, sig);
        co_return false;
      }
    }
  }

  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || buf_.size() >= cap_) return false;
    buf_.push_back(std::move(v));
    WakeOne(receivers_);
    return true;
  }

  // nullopt once closed and drained, or when the wait is cancelled.
  awaitable<std::optional<T>> Receive() {
    for (;;) {
      auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
      {
        std::lock_guard lk(mu_);
        if (!buf_.empty()) {
          std::optional<T> v(std::move(buf_.front()));
          buf_.pop_front();
          WakeOne(senders_);
          co_return v;
        }
        if (closed_) co_return std::nullopt;
        receivers_.push_back(sig);
      }
      Waiting waiting{this, &receivers_, sig};
      auto [ec] = co_await sig->async_receive(use_tuple);
      waiting.done = true;  // as in Send
      if (ec) {
        Abandon(receivers_, sig);
        co_return std::nullopt;
      }
    }
  }

  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    if (buf_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buf_.front()));
    buf_.pop_front();
    WakeOne(senders_);
    return v;
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    // While the context shuts down nobody can be resumed any more.
    if (!InContextShutdown()) {
      for (auto& s : receivers_) s->try_send(ErrorCode{});
      for (auto& s : senders_) s->try_send(ErrorCode{});
    }
    receivers_.clear();
    senders_.clear();
  }

  // Closes without waking anyone and gives back what was queued: for an owner dropped while its
  // context shuts down, whose waiters' wake-ups can no longer be delivered.
  std::deque<T> Discard() {
    std::lock_guard lk(mu_);
    closed_ = true;
    receivers_.clear();
    senders_.clear();
    std::deque<T> left;
    left.swap(buf_);
    return left;
  }

  bool IsOpen() const {
    std::lock_guard lk(mu_);
    return !closed_;
  }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return buf_.size();
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(ErrorCode)>;

  // Takes a waiter off its list when its frame is destroyed without resuming (an io_context
  // shutting down destroys waiting frames), so no later wake reaches a receive that is gone.
  struct Waiting {
    Channel* ch;
    std::list<std::shared_ptr<Signal>>* list;
    std::shared_ptr<Signal> sig;
    bool done = false;
    ~Waiting() {
      if (done) return;
      std::lock_guard lk(ch->mu_);
      list->remove(sig);
    }
  };

  // Called with mu_ held.
  static void WakeOne(std::list<std::shared_ptr<Signal>>& waiters) {
    if (waiters.empty()) return;
    if (!InContextShutdown()) waiters.front()->try_send(ErrorCode{});
    waiters.pop_front();
  }

  // A cancelled waiter leaves the queue; if it had been woken already, the wake passes on.
  void Abandon(std::list<std::shared_ptr<Signal>>& waiters, const std::shared_ptr<Signal>& sig) {
    std::lock_guard lk(mu_);
    for (auto i = waiters.begin(); i != waiters.end(); ++i) {
      if (*i == sig) {
        waiters.erase(i);
        return;
      }
    }
    WakeOne(waiters);
  }

  mutable std::mutex mu_;
  std::size_t cap_;
  std::deque<T> buf_;
  bool closed_ = false;
  std::list<std::shared_ptr<Signal>> receivers_;
  std::list<std::shared_ptr<Signal>> senders_;
};

}  // namespace karvel
