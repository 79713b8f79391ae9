#pragma once
// Program hashes (the 20-byte owner of a balance on the chain) and their wallet-address text:
// Base58 of prefix 03 A4 27 || hash || 4 checksum bytes, always 36 characters beginning "VYX".
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chain/common/bytes.h"
#include "chain/common/serialization/serialization.h"

namespace karvel::chain::common {

inline constexpr size_t Uint160Size = 20;
inline constexpr size_t AddressBinarySize = 27;
inline constexpr uint32_t AddressPrefix = 238631;  // 03 A4 27, big endian

class Uint160 {
 public:
  // The zero hash.
  Uint160() = default;
  explicit Uint160(const std::array<uint8_t, Uint160Size>& bytes) : bytes_(bytes) {}

  // Longer input keeps its last 20 bytes; shorter input is left-padded with zeros.
  void SetBytes(ByteSpan b);
  // 1, -1 or 0, comparing the bytes as unsigned numbers from the first byte on.
  int CompareTo(const Uint160& other) const;
  // A fresh copy of the 20 bytes.
  std::array<uint8_t, Uint160Size> ToArray() const { return bytes_; }
  const std::array<uint8_t, Uint160Size>& Data() const { return bytes_; }
  ByteSpan Span() const { return bytes_; }

  // The 20 bytes as they are, no length prefix.
  Status Serialize(serialization::Writer& w) const;
  Status Deserialize(serialization::Reader& r);

  std::string ToHexString() const;
  // The wallet address.
  std::string ToAddress() const;
  // The wallet address in double quotes.
  std::string MarshalJSON() const;
  // Drops the first and last byte unseen and decodes the rest as a wallet address.
  Status UnmarshalJSON(std::string_view data);

  friend bool operator==(const Uint160&, const Uint160&) = default;
  friend auto operator<=>(const Uint160&, const Uint160&) = default;

 private:
  std::array<uint8_t, Uint160Size> bytes_{};
};

// RIPEMD-160 of SHA-256 of the code.
Uint160 ToCodeHash(ByteSpan code);

// The program hash of a wallet address; the zero hash beside any error.
Result<Uint160> ToScriptHash(std::string_view address);

// True only for the 27-byte binary address with the right prefix and checksum.
bool IsValidHexAddr(ByteSpan data);

// Exactly 20 bytes, else "[Common]: Uint160ParseFromBytes err, len != 20".
Result<Uint160> Uint160ParseFromBytes(ByteSpan b);

// Wallet address of the program hash fd53fc1110ecbb94217ae51528912b0dfd9d9955.
inline constexpr std::string_view NullAddress = "VYXX1i1DRDnBCyW4LXJ6g8VwSEsxrPo6CH7p";

// A byte string whose JSON form is its lower-case hex in double quotes.
struct HexStr {
  common::Bytes data;
  std::string MarshalJSON() const { return "\"" + HexEncode(data) + "\""; }
};

}  // namespace karvel::chain::common

template <>
struct std::hash<karvel::chain::common::Uint160> {
  size_t operator()(const karvel::chain::common::Uint160& u) const noexcept {
    size_t h = 0;
    for (uint8_t b : u.Data()) h = h * 131 + b;
    return h;
  }
};
