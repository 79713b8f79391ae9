#pragma once
// The process-wide pseudo-random generator, seeded once from the clock in nanoseconds. For
// identifiers, shuffles and picks only; keys and tokens come from the secure random source.
#include <cstdint>

namespace karvel::util {

// Uniform in [0, n); n must be positive.
int RandIntn(int n);
uint64_t RandUint64();

}  // namespace karvel::util
