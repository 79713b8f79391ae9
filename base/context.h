#pragma once
// Cancellation contexts: cancel, deadline, parent to children, and an awaitable end.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/asio.h"
#include "base/error.h"

namespace karvel {

// "context canceled" and "context deadline exceeded" (the latter is a time-out and temporary).
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends; also what a default-made Context is.
  Context() = default;
  static Context Background();

  bool Done() const;
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Completes once the context has ended; cancellable with the awaiting operation.
  awaitable<void> Wait() const;

  // Runs f once when the context ends, at once (on this thread) if it already has. f runs on the
  // thread that ends the context and must not block. Returns an id for Unregister (0: nothing kept).
  uint64_t OnDone(std::function<void()> f) const;
  void Unregister(uint64_t id) const;

  struct State;

 private:
  friend class CancelHandle;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// Sleeps on the caller's executor.
awaitable<void> SleepFor(std::chrono::nanoseconds d);
// Sleeps until d has passed (true) or ctx ended first (false).
awaitable<bool> SleepFor(std::chrono::nanoseconds d, Context ctx);

}  // namespace karvel
