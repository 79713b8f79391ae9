#pragma once
// For tests: polls a condition until it holds or the limit passes. Limits are generous because the
// machine running the tests may be busy; a passing test never waits for the limit.
#include <chrono>
#include <thread>

#include "base/asio.h"
#include "base/context.h"

namespace karvel {

template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The same from inside a coroutine, sleeping on its executor instead of blocking a thread.
template <typename F>
awaitable<bool> EventuallyCo(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) co_return true;
    co_await SleepFor(std::chrono::milliseconds(10));
  }
  co_return cond();
}

}  // namespace karvel
