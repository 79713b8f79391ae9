#pragma once
// The process's I/O threads and the worker pool for blocking work.
#include <exception>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/asio.h"

namespace karvel {

namespace detail {
// An io_context whose services can be shut down before it is destroyed, so that several contexts
// can all drop their pending handlers before any of them goes away (a handler destroyed on one
// may still post to another).
class IoContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};
}  // namespace detail

// Single-threaded io_contexts, one thread each, for work that is spread over the cores by
// connection: everything of one connection runs on one context, so none of its completions is
// handed to another thread (no wake-up of a parked thread, no strand lock taken by two threads).
class IoPool {
 public:
  // contexts <= 0: one per core.
  explicit IoPool(int contexts = 0);
  ~IoPool();  // joins, then shuts every context down before destroying any
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  std::size_t Size() const { return ios_.size(); }
  // The contexts' executors in turn.
  Executor Next();
  void Stop();
  void Join();
  void Shutdown();

 private:
  std::vector<std::unique_ptr<detail::IoContext>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

class Runtime {
 public:
  // threads <= 0: one per core, at least two.
  explicit Runtime(int threads = 0);
  ~Runtime();  // stops the threads and joins them, then destroys what still waits on the context
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor GetExecutor() { return io_.get_executor(); }
  Strand MakeStrand() { return asio::make_strand(io_.get_executor()); }
  asio::io_context& Io() { return io_; }
  // The per-core single-threaded contexts for connection-spread work (the proxy core), made on
  // first use; stopped, joined and shut down together with the I/O threads.
  IoPool& Connections();
  void Stop();
  // Stops the threads and waits for them to end. The context, and every handler or coroutine
  // still waiting on it, stays until the Runtime is destroyed, so their owners can be released
  // first while nothing runs.
  void Join();

  // Runs a coroutine to its end from a thread that is not one of the I/O threads; rethrows.
  template <typename T>
  T RunBlocking(awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(MakeStrand(), std::move(a), [&p](std::exception_ptr e) {
        if (e) p.set_exception(e); else p.set_value();
      });
    } else {
      asio::co_spawn(MakeStrand(), Wrap(std::move(a)), [&p](std::exception_ptr e, std::optional<T> v) {
        if (e) p.set_exception(e); else p.set_value(std::move(*v));
      });
    }
    return f.get();
  }

 private:
  template <typename T>
  static awaitable<std::optional<T>> Wrap(awaitable<T> a) {
    co_return std::optional<T>(co_await std::move(a));
  }

  detail::IoContext io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex pool_mu_;
  std::unique_ptr<IoPool> pool_;
  bool stopped_ = false;
};

// The shared pool for blocking calls.
asio::thread_pool& WorkerPool();
// Waits for the blocking calls that were handed to the pool and ends its threads; for the end of
// the process, before the I/O threads' context that their results go back to is destroyed.
void JoinWorkerPool();

namespace detail {
template <typename F>
awaitable<std::optional<std::invoke_result_t<F>>> InvokeOnPool(F f) {
  co_return std::optional<std::invoke_result_t<F>>(f());
}
template <typename F>
awaitable<void> InvokeVoidOnPool(F f) {
  f();
  co_return;
}
}  // namespace detail

// Runs a blocking fn on the worker pool and resumes the caller on its own executor.
template <typename F>
awaitable<std::invoke_result_t<F>> RunInPool(F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(WorkerPool(), detail::InvokeVoidOnPool(std::move(f)), asio::use_awaitable);
  } else {
    auto r = co_await asio::co_spawn(WorkerPool(), detail::InvokeOnPool(std::move(f)), asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace karvel
