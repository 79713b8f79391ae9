#pragma once
// Program hashes as integers; kept apart so that only the code that needs a big integer pays for
// its header.
#include <boost/multiprecision/cpp_int.hpp>

#include "chain/common/uint160.h"

namespace karvel::chain::common {

// The 20 bytes as a non-negative big-endian integer.
inline boost::multiprecision::cpp_int Big(const Uint160& u) {
  boost::multiprecision::cpp_int n;
  for (uint8_t b : u.Data()) n = (n << 8) | b;
  return n;
}

}  // namespace karvel::chain::common
