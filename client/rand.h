#pragma once
// Randomness of the client package: the process-wide pseudo-random generator (seeded from the clock
// at start) for choices such as shuffles and picks, and the secure source for keys and nonces.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace karvel::client {

// A pseudo-random value in [0, n); 0 when n is 0. Thread-safe.
std::size_t PseudoRandIndex(std::size_t n);
// A pseudo-random 64-bit value. Thread-safe.
uint64_t PseudoRandUint64();

// n bytes from the secure random source.
Result<std::vector<uint8_t>> RandomBytes(std::size_t n);
// Uniform values from the secure random source; a failed draw is repeated until one succeeds.
uint32_t randUint32();
uint64_t randUint64();

}  // namespace karvel::client
