#pragma once
// For tests: polls a condition until it holds or the limit passes. Limits are generous because the
// machine running the tests may be busy; a passing test never waits for the limit.
#include <chrono>
#include <thread>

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

}  // namespace karvel
