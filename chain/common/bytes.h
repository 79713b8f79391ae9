#pragma once
// Byte strings of the chain layer and their hex text form.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace karvel::chain::common {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Protocol Buffers keep bytes in std::string; these views let them be passed where bytes are taken.
inline ByteSpan AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(ByteSpan b) { return std::string(b.begin(), b.end()); }

// Lower-case hex.
std::string HexEncode(ByteSpan data);
// Hex of either case. Errors read "encoding/hex: odd length hex string" or
// "encoding/hex: invalid byte: U+007A 'z'", naming the first offending byte.
Result<Bytes> HexDecode(std::string_view text);

}  // namespace karvel::chain::common
