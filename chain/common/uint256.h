#pragma once
// A 32-byte transaction hash.
#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "chain/common/bytes.h"
#include "chain/common/serialization/serialization.h"

namespace karvel::chain::common {

inline constexpr size_t Uint256Size = 32;

class Uint256 {
 public:
  Uint256() = default;
  explicit Uint256(const std::array<uint8_t, Uint256Size>& bytes) : bytes_(bytes) {}

  // 1, -1 or 0, comparing the bytes as unsigned numbers from the first byte on.
  int CompareTo(const Uint256& other) const;
  // A view of the stored bytes, not a copy.
  ByteSpan ToArray() const { return bytes_; }
  const std::array<uint8_t, Uint256Size>& Data() const { return bytes_; }

  Status Serialize(serialization::Writer& w) const;
  Status Deserialize(serialization::Reader& r);

  // The 32 bytes as 32 raw characters.
  std::string ToString() const { return std::string(bytes_.begin(), bytes_.end()); }
  std::string ToHexString() const { return HexEncode(bytes_); }

  friend bool operator==(const Uint256&, const Uint256&) = default;
  friend auto operator<=>(const Uint256&, const Uint256&) = default;

 private:
  std::array<uint8_t, Uint256Size> bytes_{};
};

}  // namespace karvel::chain::common
