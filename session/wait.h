#pragma once
// Wake-up primitives of a session. Everything here is confined to the session's strand: waits,
// wakes and queue operations run on it, and other threads reach it only by posting to the strand.
// A waiting coroutine parks in a Parked of its own; waking it hands the coroutine back to the
// strand. Values are handed over through the Parked, so none is lost the way a cancelled
// multi-way channel wait can lose one.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <memory>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/context.h"

namespace karvel::zeq::detail {

using Clock = std::chrono::steady_clock;

class Deadlines;
class ParkRegistry;
class WaitList;

// One wait's state. A wait without a deadline, or with one kept by a Deadlines, holds its
// suspended coroutine here: waking it hands the coroutine back to its strand as a continuation
// of the current handler, with no timer and no round trip through the reactor, so a wake-up on
// the strand does not wake a parked thread. A wait that sleeps (a deadline of its own)
// parks on a timer, and waking it cancels the timer.
struct Parked {
  asio::steady_timer* timer = nullptr;  // a sleeping wait's timer, null once it has left
  // The suspended coroutine of an untimed wait (a coroutine's own completion handler).
  using Handler = asio::detail::awaitable_handler<Executor>;
  std::optional<Handler> handler;
  ParkRegistry* registry = nullptr;     // holds handler while it is set, for context shutdown
  Parked* prev = nullptr;               // registry links
  Parked* next = nullptr;
  Deadlines* deadlines = nullptr;       // where the wait's deadline is kept, while it is
  std::multimap<std::chrono::steady_clock::time_point, Parked*>::iterator deadline;
  bool woken = false;
  bool taken = false;      // a queue hand-over was accepted
  bool hasValue = false;   // value holds a handed-over number
  uint32_t value = 0;

  void Wake() {
    if (woken) return;
    woken = true;
    if (timer != nullptr) timer->cancel();
    Resume();
  }
  // Lets the suspended coroutine go on (woken or not); no-op when none is suspended.
  inline void Resume();
};

// The untimed waits suspended on one execution context. The context's shutdown destroys their
// coroutines, as it destroys those waiting on its timers; without it they would hold themselves
// (a frame owns its wait, the wait its frame) and never be freed.
class ParkRegistry : public asio::execution_context::service {
 public:
  using key_type = ParkRegistry;
  static inline asio::execution_context::id id;

  explicit ParkRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~ParkRegistry() override { generation().fetch_add(1, std::memory_order_relaxed); }

  // The registry of the context that ex runs on; looked up once per thread and context (again
  // after any registry has gone, since a new context may then stand at the old one's address).
  static ParkRegistry& For(const Executor& ex) {
    thread_local asio::execution_context* lastCtx = nullptr;
    thread_local ParkRegistry* last = nullptr;
    thread_local uint64_t lastGeneration = 0;
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    const uint64_t gen = generation().load(std::memory_order_relaxed);
    if (lastCtx != &ctx || lastGeneration != gen) {
      last = &asio::use_service<ParkRegistry>(ctx);
      lastCtx = &ctx;
      lastGeneration = gen;
    }
    return *last;
  }

  void Add(Parked* p) {
    std::lock_guard lk(mu_);
    p->registry = this;
    p->prev = nullptr;
    p->next = head_;
    if (head_ != nullptr) head_->prev = p;
    head_ = p;
  }
  void Remove(Parked* p) {
    std::lock_guard lk(mu_);
    if (p->registry == nullptr) return;
    if (p->prev != nullptr) {
      p->prev->next = p->next;
    } else {
      head_ = p->next;
    }
    if (p->next != nullptr) p->next->prev = p->prev;
    p->prev = p->next = nullptr;
    p->registry = nullptr;
  }

 private:
  void shutdown() override {
    std::vector<Parked::Handler> dropped;
    {
      std::lock_guard lk(mu_);
      for (Parked* p = head_; p != nullptr;) {
        Parked* n = p->next;
        p->prev = p->next = nullptr;
        p->registry = nullptr;
        if (p->handler) dropped.push_back(std::move(*p->handler));
        p->handler.reset();
        p = n;
      }
      head_ = nullptr;
    }
    // Destroying a suspended coroutine's handler unwinds its frames through the context, which
    // drops them unrun.
    dropped.clear();
  }

  static std::atomic<uint64_t>& generation() {
    static std::atomic<uint64_t> g{0};
    return g;
  }

  std::mutex mu_;
  Parked* head_ = nullptr;
};

// The deadlines of the untimed waits of one strand, kept on one timer armed for the earliest of
// them. A wait that is woken before its deadline only leaves the map: the timer is not touched,
// so a wait bounded "just in case" costs no timer operation when it ends the usual way.
class Deadlines {
 public:
  explicit Deadlines(const Executor& strand) : s_(std::make_shared<State>(strand)) {}
  ~Deadlines() {
    for (auto& [t, p] : s_->q) p->deadlines = nullptr;
    s_->timer.cancel();
  }
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  void Add(Parked* p, Clock::time_point t) {
    p->deadline = s_->q.emplace(t, p);
    p->deadlines = this;
    if (!s_->armed || t < s_->armedAt) Arm(s_, t);
  }
  void Remove(Parked* p) {
    if (p->deadlines != this) return;
    s_->q.erase(p->deadline);
    p->deadlines = nullptr;
  }

 private:
  struct State {
    explicit State(const Executor& strand) : timer(strand) {}
    asio::steady_timer timer;
    std::multimap<Clock::time_point, Parked*> q;
    bool armed = false;
    Clock::time_point armedAt;
    uint64_t generation = 0;
  };
  static void Arm(const std::shared_ptr<State>& s, Clock::time_point t) {
    s->armed = true;
    s->armedAt = t;
    const uint64_t gen = ++s->generation;
    s->timer.expires_at(t);
    std::weak_ptr<State> weak = s;
    s->timer.async_wait([weak, gen](ErrorCode) {
      auto s = weak.lock();
      if (!s || s->generation != gen) return;  // re-armed meanwhile, or gone
      s->armed = false;
      const auto now = Clock::now();
      while (!s->q.empty() && s->q.begin()->first <= now) {
        Parked* p = s->q.begin()->second;
        s->q.erase(s->q.begin());
        p->deadlines = nullptr;
        p->Resume();
      }
      if (!s->q.empty()) Arm(s, s->q.begin()->first);
    });
  }

  std::shared_ptr<State> s_;
};

inline void Parked::Resume() {
  if (deadlines != nullptr) deadlines->Remove(this);
  if (!handler) return;
  if (registry != nullptr) registry->Remove(this);
  Handler h = std::move(*handler);
  handler.reset();
  // A continuation of the current handler: on an I/O thread it stays on that thread's queue, so
  // no parked thread is woken for it. It queues behind the I/O completions already waiting there
  // rather than going straight into the strand: jumping ahead of them, a busy session starves the
  // socket reads and writes on the same threads (a fifth less throughput through the program).
  // Onto the strand's own executor: asking properties of the type-erased one would allocate a
  // copy of it for each.
  Executor ex = h.get_executor();
  if (const Strand* strand = ex.target<Strand>()) {
    asio::defer(strand->get_inner_executor(), [h = std::move(h)]() mutable { asio::dispatch(std::move(h)); });
    return;
  }
  asio::defer(std::move(h));
}

// Coroutines parked on one cause of wake-up, in the order they parked. The links live in the
// waits themselves, so parking allocates nothing.
class WaitList {
 public:
  struct Node {
    Parked* p = nullptr;
    WaitList* list = nullptr;
    Node* prev = nullptr;
    Node* next = nullptr;
  };

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    for (Node* n = head_; n != nullptr; n = n->next) n->list = nullptr;
  }

  // The first parked waiter not woken yet, or null.
  Parked* FirstWaiting() {
    for (Node* n = head_; n != nullptr; n = n->next) {
      if (!n->p->woken) return n->p;
    }
    return nullptr;
  }
  // The waiter parked most recently and not woken yet, or null.
  Parked* LastWaiting() {
    for (Node* n = tail_; n != nullptr; n = n->prev) {
      if (!n->p->woken) return n->p;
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
    // Waking only hands coroutines to their strand, so iterating while they are queued is safe.
    for (Node* n = head_; n != nullptr; n = n->next) n->p->Wake();
  }

  void Link(Node& n, Parked* p) {
    n.p = p;
    n.list = this;
    n.next = nullptr;
    n.prev = tail_;
    if (tail_ != nullptr) {
      tail_->next = &n;
    } else {
      head_ = &n;
    }
    tail_ = &n;
  }
  static void Unlink(Node& n) {
    WaitList* l = n.list;
    if (l == nullptr) return;
    if (n.prev != nullptr) {
      n.prev->next = n.next;
    } else {
      l->head_ = n.next;
    }
    if (n.next != nullptr) {
      n.next->prev = n.prev;
    } else {
      l->tail_ = n.prev;
    }
    n.list = nullptr;
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

// One wait of the current coroutine on any number of wait lists and contexts, up to a time point.
// Create a fresh Park for every wait. With deadlines given, a finite time point is kept there
// instead of on a timer of the wait's own (for bounds that are seldom reached).
class Park {
 public:
  explicit Park(const Executor& ex, Deadlines* deadlines = nullptr) : ex_(ex), deadlines_(deadlines) {}
  ~Park() {
    p_.timer = nullptr;
    if (p_.deadlines != nullptr) p_.deadlines->Remove(&p_);
    if (p_.registry != nullptr) p_.registry->Remove(&p_);
    for (size_t i = 0; i < nodeCount_; ++i) WaitList::Unlink(nodes_[i]);
    if (token_) *token_ = nullptr;
    for (auto& [ctx, id] : ctxRegs_) ctx.Unregister(id);
  }
  Park(const Park&) = delete;
  Park& operator=(const Park&) = delete;

  void On(WaitList& l) {
    if (nodeCount_ == kMaxLists) std::abort();  // a wait is on at most a few lists
    l.Link(nodes_[nodeCount_++], &p_);
  }
  // Wakes this wait when ctx ends (the end may come from any thread; it is posted to strand).
  void OnContext(const Context& ctx, const Executor& strand) {
    if (!token_) token_ = std::make_shared<Parked*>(&p_);
    std::weak_ptr<Parked*> weak = token_;
    uint64_t id = ctx.OnDone([weak, strand] {
      asio::post(strand, [weak] {
        if (auto t = weak.lock(); t && *t != nullptr) (*t)->Wake();
      });
    });
    if (id != 0) ctxRegs_.emplace_back(ctx, id);
  }
  Parked& State() { return p_; }

  // True when woken; false on reaching until or when the coroutine is cancelled.
  awaitable<bool> Wait(Clock::time_point until) {
    if (p_.woken) co_return true;
    if (until != Clock::time_point::max() && deadlines_ == nullptr) {
      timer_.emplace(ex_);
      p_.timer = &*timer_;
      timer_->expires_at(until);
      co_await timer_->async_wait(use_tuple);
      p_.timer = nullptr;
      co_return p_.woken;
    }
    if (until != Clock::time_point::max() && until <= Clock::now()) co_return false;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, until](auto handler) { Suspend(std::move(handler), until); }, asio::use_awaitable);
    co_return p_.woken;
  }

 private:
  static constexpr size_t kMaxLists = 4;

  template <typename Handler>
  void Suspend(Handler handler, Clock::time_point until) {
    static_assert(std::is_same_v<Handler, Parked::Handler>, "waits are awaited by coroutines");
    Parked* p = &p_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Cancelled, the wait ends unwoken; the coroutine's resumption clears the slot again.
      slot.assign([p](asio::cancellation_type) { p->Resume(); });
    }
    p->handler.emplace(std::move(handler));
    ParkRegistry::For(ex_).Add(p);
    if (until != Clock::time_point::max()) deadlines_->Add(p, until);
  }

  Executor ex_;
  Deadlines* deadlines_;
  std::optional<asio::steady_timer> timer_;
  Parked p_;
  std::array<WaitList::Node, kMaxLists> nodes_;
  size_t nodeCount_ = 0;
  std::shared_ptr<Parked*> token_;  // lets a context's end find this wait while it exists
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
