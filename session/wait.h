#pragma once
// Wake-up primitives of a session. Everything here is confined to the session's strand: waits,
// wakes and queue operations run on it, and other threads reach it only by posting to the strand.
// A waiting coroutine parks on a timer of its own; waking it cancels that timer. This keeps every
// timer operation on the strand that owns it and never loses a handed-over value the way a
// cancelled multi-way channel wait can.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/context.h"

namespace karvel::zeq::detail {

using Clock = std::chrono::steady_clock;

struct Parked {
  asio::steady_timer* timer = nullptr;  // null once the waiter has left
  bool woken = false;
  bool taken = false;      // a queue hand-over was accepted
  bool hasValue = false;   // value holds a handed-over number
  uint32_t value = 0;
  void Wake() {
    if (woken) return;
    woken = true;
    if (timer != nullptr) timer->cancel();
  }
};
using ParkedPtr = std::shared_ptr<Parked>;

// Coroutines parked on one cause of wake-up.
class WaitList {
 public:
  // The first parked waiter not woken yet, or null.
  Parked* FirstWaiting() {
    for (auto& p : list_) {
      if (!p->woken) return p.get();
    }
    return nullptr;
  }
  // The waiter parked most recently and not woken yet, or null.
  Parked* LastWaiting() {
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
      if (!(*it)->woken) return it->get();
    }
    return nullptr;
  }
  bool WakeLast() {
    Parked* p = LastWaiting();
    if (p == nullptr) return false;
    p->Wake();
    return true;
  }
  bool WakeOne() {
    Parked* p = FirstWaiting();
    if (p == nullptr) return false;
    p->Wake();
    return true;
  }
  void WakeAll() {
    // Waking only cancels timers, so iterating while parked coroutines are queued is safe.
    for (auto& p : list_) p->Wake();
  }

 private:
  friend class Park;
  std::list<ParkedPtr> list_;
};

// One wait of the current coroutine on any number of wait lists and contexts, up to a time point.
// Create a fresh Park for every wait.
class Park {
 public:
  explicit Park(const Executor& ex) : timer_(ex), p_(std::make_shared<Parked>()) { p_->timer = &timer_; }
  ~Park() {
    p_->timer = nullptr;
    for (auto& [list, it] : regs_) list->list_.erase(it);
    for (auto& [ctx, id] : ctxRegs_) ctx.Unregister(id);
  }
  Park(const Park&) = delete;
  Park& operator=(const Park&) = delete;

  void On(WaitList& l) {
    l.list_.push_back(p_);
    regs_.emplace_back(&l, std::prev(l.list_.end()));
  }
  // Wakes this wait when ctx ends (the end may come from any thread; it is posted to strand).
  void OnContext(const Context& ctx, const Executor& strand) {
    std::weak_ptr<Parked> weak = p_;
    uint64_t id = ctx.OnDone([weak, strand] {
      asio::post(strand, [weak] {
        if (auto p = weak.lock()) p->Wake();
      });
    });
    if (id != 0) ctxRegs_.emplace_back(ctx, id);
  }
  Parked& State() { return *p_; }

  // True when woken; false on reaching until or when the coroutine is cancelled.
  awaitable<bool> Wait(Clock::time_point until) {
    if (p_->woken) co_return true;
    timer_.expires_at(until);
    co_await timer_.async_wait(use_tuple);
    co_return p_->woken;
  }

 private:
  asio::steady_timer timer_;
  ParkedPtr p_;
  std::vector<std::pair<WaitList*, std::list<ParkedPtr>::iterator>> regs_;
  std::vector<std::pair<Context, uint64_t>> ctxRegs_;
};

// Whether the current coroutine has been asked to stop.
inline awaitable<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// A signal with room for one pending notice: raising never waits, notices merge.
class Notice {
 public:
  // The notice stays pending until a waiter takes it; one parked waiter is woken to do so.
  void Raise() {
    pending_ = true;
    waiters_.WakeOne();
  }
  bool TryTake() { return std::exchange(pending_, false); }
  void On(Park& p) { p.On(waiters_); }

 private:
  bool pending_ = false;
  WaitList waiters_;
};

// The end of a session as seen by its waits.
class Lifetime {
 public:
  bool Ended() const { return ended_; }
  void End() {
    ended_ = true;
    waiters_.WakeAll();
  }
  void On(Park& p) { p.On(waiters_); }

 private:
  bool ended_ = false;
  WaitList waiters_;
};

// Sleeps for d; false once the session has ended.
inline awaitable<bool> SleepOn(Lifetime& life, Clock::duration d) {
  if (life.Ended()) co_return false;
  Park p(co_await asio::this_coro::executor);
  life.On(p);
  co_await p.Wait(Clock::now() + d);
  co_return !life.Ended();
}

// Waits until n is raised (a notice already pending counts); false once the session has ended.
inline awaitable<bool> WaitNotice(Lifetime& life, Notice& n) {
  if (life.Ended()) co_return false;
  if (n.TryTake()) co_return true;
  Park p(co_await asio::this_coro::executor);
  n.On(p);
  life.On(p);
  co_await p.Wait(Clock::time_point::max());
  n.TryTake();
  co_return !life.Ended();
}

// A mutex that is held across waits (one reader, one writer, one dial or accept at a time).
class AsyncMutex {
 public:
  // False when the waiting coroutine was cancelled.
  awaitable<bool> Lock() {
    auto ex = co_await asio::this_coro::executor;
    while (locked_) {
      Park p(ex);
      p.On(waiters_);
      co_await p.Wait(Clock::time_point::max());
      if (locked_ && co_await Cancelled()) co_return false;
    }
    locked_ = true;
    co_return true;
  }
  void Unlock() {
    locked_ = false;
    waiters_.WakeOne();
  }

 private:
  bool locked_ = false;
  WaitList waiters_;
};

class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  ~AsyncLockGuard() { m_->Unlock(); }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncMutex* m_;
};

// The session's two send queues: new numbers handed from a flushing writer to whichever carrier
// sender takes them (no room), and numbers to send again (bounded room).
class SendQueues {
 public:
  // May be set from any thread before the carriers start.
  void SetResendCapacity(size_t cap) { resendCap_.store(cap); }
  size_t ResendLen() const { return resend_.size(); }

  // getResendSeq: a number to send again, 0 when there is none.
  uint32_t TryResend() {
    if (resend_.empty()) return 0;
    uint32_t s = resend_.front();
    resend_.pop_front();
    room_.WakeOne();
    return s;
  }

  // getSendSeq: waits until either queue yields a number; 0 once the session has ended.
  awaitable<uint32_t> Receive(Lifetime& life) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      if (life.Ended()) co_return 0;
      preferResend_ = !preferResend_;  // no queue is preferred over the other
      if (preferResend_ && !resend_.empty()) {
        if (flushers_.FirstWaiting() != nullptr) receivers_.WakeLast();
        co_return TryResend();
      }
      if (Parked* f = flushers_.FirstWaiting()) {
        f->taken = true;
        uint32_t s = f->value;
        f->Wake();
        co_return s;
      }
      if (!resend_.empty()) {
        // A flusher may have woken this sender for its number: pass the call on.
        if (flushers_.FirstWaiting() != nullptr) receivers_.WakeLast();
        co_return TryResend();
      }
      Park p(ex);
      p.On(receivers_);
      life.On(p);
      co_await p.Wait(Clock::time_point::max());
      if (p.State().hasValue) co_return p.State().value;
      if (co_await Cancelled()) co_return 0;
    }
  }

  // Hands a new number to a sender, waiting until one takes it; false once the session has ended
  // or, when given, the time point passed.
  awaitable<bool> Handover(uint32_t seq, Lifetime& life, Clock::time_point until = Clock::time_point::max()) {
    if (life.Ended()) co_return false;
    // The number waits here and one idle sender is woken to fetch it, the one that parked last.
    // When the carrier that just sent is idle again by the time it runs, it fetches the next number
    // too, so consecutive numbers stay on one carrier and its acknowledgements form long runs;
    // numbers handed to idle senders in turn would give every carrier isolated numbers, one run
    // each, and cap it at a list's worth of packets per acknowledgement pass. A carrier still busy
    // sending is not parked, so the next idle one fetches instead.
    auto ex = co_await asio::this_coro::executor;
    Park p(ex);
    p.State().value = seq;
    p.On(flushers_);
    life.On(p);
    receivers_.WakeLast();
    co_await p.Wait(until);
    co_return p.State().taken;
  }

  // Queues a number for resending, waiting for room; false once the session has ended.
  awaitable<bool> PushResend(uint32_t seq, Lifetime& life) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      if (life.Ended()) co_return false;
      if (resend_.empty() && GiveToReceiver(seq)) co_return true;
      if (resend_.size() < resendCap_) {
        resend_.push_back(seq);
        co_return true;
      }
      Park p(ex);
      p.On(room_);
      life.On(p);
      co_await p.Wait(Clock::time_point::max());
      if (!p.State().woken && co_await Cancelled()) co_return false;
    }
  }

 private:
  bool GiveToReceiver(uint32_t seq) {
    Parked* r = receivers_.FirstWaiting();
    if (r == nullptr) return false;
    r->value = seq;
    r->hasValue = true;
    r->Wake();
    return true;
  }

  std::deque<uint32_t> resend_;
  std::atomic<size_t> resendCap_{1};
  bool preferResend_ = false;
  WaitList flushers_;
  WaitList receivers_;
  WaitList room_;
};

}  // namespace karvel::zeq::detail
