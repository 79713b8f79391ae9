/*
 * Draws numbers from one shared Mersenne Twister. Both functions reach it through Gen() and hold
 * its mutex while the engine advances, so concurrent callers never touch its state together.
 */
#include "app/util/rand.h"

#include <chrono>
#include <mutex>
#include <random>

namespace karvel::util {
namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count())};
};

Generator& Gen() {
  // Built by the first caller; C++ guarantees that threads arriving together still get a single,
  // fully seeded instance.
  static Generator g;
  return g;
}

}  // namespace

int RandIntn(int n) {
  auto& g = Gen();
  std::lock_guard lock(g.mu);
  // Both bounds are inclusive, hence n - 1: for n = 6 the result is 0 to 5.
  return std::uniform_int_distribution<int>(0, n - 1)(g.engine);
}

uint64_t RandUint64() {
  auto& g = Gen();
  std::lock_guard lock(g.mu);
  return g.engine();
}

}  // namespace karvel::util
