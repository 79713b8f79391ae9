#include "base/context.h"

#include "base/shutdown.h"

#include <map>
#include <mutex>
#include <thread>

namespace karvel {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e =
      Error::New("context deadline exceeded", ErrorOpts{.timeout = true, .temporary = true});
  return e;
}

namespace {

// Deadlines run on one small timer thread of their own, so a context needs no executor.
class DeadlineService {
 public:
  DeadlineService() : guard_(asio::make_work_guard(io_)) {
    std::thread([this] { io_.run(); }).detach();
  }
  asio::io_context& Io() { return io_; }

  static DeadlineService& Get() {
    // Never destroyed: contexts may end during static destruction.
    static DeadlineService* s = new DeadlineService();
    return *s;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<State> parent;
  uint64_t parent_reg = 0;
  std::shared_ptr<asio::steady_timer> timer;

  // A context dropped before it ended takes its registration off the parent, which would
  // otherwise keep one entry per such child until it ends itself.
  ~State() {
    if (parent && parent_reg != 0) parent->Unregister(parent_reg);
  }

  void End(const Error& e) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::shared_ptr<State> p;
    uint64_t reg = 0;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = e;
      cbs.swap(callbacks);
      p = std::move(parent);
      reg = parent_reg;
      t = std::move(timer);
    }
    if (p && reg != 0) p->Unregister(reg);
    if (t) asio::post(DeadlineService::Get().Io(), [t] { t->cancel(); });
    for (auto& [id, f] : cbs) f();
  }

  uint64_t Register(std::function<void()> f) {
    {
      std::lock_guard lk(mu);
      if (!done) {
        uint64_t id = next_id++;
        callbacks.emplace(id, std::move(f));
        return id;
      }
    }
    f();
    return 0;
  }

  void Unregister(uint64_t id) {
    std::function<void()> drop;
    std::lock_guard lk(mu);
    auto it = callbacks.find(id);
    if (it != callbacks.end()) {
      drop = std::move(it->second);
      callbacks.erase(it);
    }
  }
};

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

uint64_t Context::OnDone(std::function<void()> f) const {
  if (!s_) return 0;
  return s_->Register(std::move(f));
}

void Context::Unregister(uint64_t id) const {
  if (s_ && id != 0) s_->Unregister(id);
}

namespace {

// The frame takes the state when called, not when first run: a frame may be started after the
// Context it was called on is gone, and an io_context shutting down destroys waiting frames in
// no set order, the context's owner's before theirs.
awaitable<void> WaitOn(std::shared_ptr<Context::State> s) {
  if (!s) {
    // Never ends: wait until the awaiting operation is cancelled.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
    co_return;
  }
  using Signal = asio::experimental::concurrent_channel<void(ErrorCode)>;
  auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  // Unregisters also when the frame is destroyed without resuming (an io_context shutting down
  // destroys waiting frames): a later end must not complete a receive that no longer exists.
  struct Registration {
    std::shared_ptr<Context::State> s;
    uint64_t id;
    ~Registration() {
      if (id != 0) s->Unregister(id);
    }
  } reg{s, s->Register([sig] {
    // An end that comes from a frame the shutting-down context destroys must not reach a receive
    // the context has already dropped.
    if (!InContextShutdown()) sig->try_send(ErrorCode{});
  })};
  co_await sig->async_receive(use_tuple);
}

}  // namespace

awaitable<void> Context::Wait() const { return WaitOn(s_); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent.s_) {
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
  }
  if (parent.s_) {
    std::weak_ptr<Context::State> weak = s;
    std::shared_ptr<Context::State> ps = parent.s_;
    // The parent runs this as it ends, so it is alive then; holding it here would keep a parent
    // that is dropped without ending alive through its own callbacks.
    std::weak_ptr<Context::State> weakParent = ps;
    uint64_t reg = ps->Register([weak, weakParent] {
      auto c = weak.lock();
      auto p = weakParent.lock();
      if (c && p) {
        std::optional<Error> e;
        {
          std::lock_guard lk(p->mu);
          e = p->err;
        }
        c->End(e.value_or(ErrCanceled()));
      }
    });
    std::lock_guard lk(s->mu);
    if (!s->done && reg != 0) {
      s->parent = ps;
      s->parent_reg = reg;
    }
  }
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->End(ErrCanceled());
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.s_;
  {
    std::lock_guard lk(s->mu);
    if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};  // the parent ends first
    s->deadline = deadline;
  }
  if (Context::Clock::now() >= deadline) {
    s->End(ErrDeadlineExceeded());
    return {ctx, cancel};
  }
  auto t = std::make_shared<asio::steady_timer>(DeadlineService::Get().Io(), deadline);
  {
    std::lock_guard lk(s->mu);
    if (s->done) return {ctx, cancel};
    s->timer = t;
  }
  std::weak_ptr<Context::State> weak = s;
  // The timer is only touched on the service's thread: arm it there.
  asio::post(DeadlineService::Get().Io(), [t, weak] {
    t->async_wait([weak](ErrorCode ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->End(ErrDeadlineExceeded());
    });
  });
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

awaitable<void> SleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  co_await t.async_wait(use_tuple);
}

awaitable<bool> SleepFor(std::chrono::nanoseconds d, Context ctx) {
  if (ctx.Done()) co_return false;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::duration_cast<asio::steady_timer::duration>(d));
  auto sleep = t.async_wait(use_tuple);
  auto end = ctx.Wait();
  auto r = co_await (std::move(sleep) || std::move(end));
  co_return r.index() == 0 && !ctx.Done();
}

}  // namespace karvel
