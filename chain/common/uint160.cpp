/*
 * Implements the 20-byte hash value and its conversion to and from wallet addresses. ToAddress
 * lays out prefix, hash and checksum in 27 bytes and encodes them as one Base58 number;
 * ToScriptHash decodes the text, has IsValidHexAddr check the layout and cuts the hash out again.
 * The JSON methods wrap these two in quotes.
 */
#include "chain/common/uint160.h"

#include <algorithm>

#include "chain/common/base58.h"
#include "chain/crypto/hash.h"

namespace karvel::chain::common {
namespace {

// The first four bytes of the double SHA-256 over prefix and hash.
std::array<uint8_t, 4> Checksum(ByteSpan first23) {
  auto d = crypto::DoubleSha256(first23);
  return {d[0], d[1], d[2], d[3]};
}

}  // namespace

void Uint160::SetBytes(ByteSpan b) {
  bytes_.fill(0);
  if (b.size() >= Uint160Size) {
    std::copy(b.end() - Uint160Size, b.end(), bytes_.begin());
  } else {
    // Aligned to the right, so 01 02 gives eighteen zero bytes followed by 01 02, the same number
    // in big-endian terms.
    std::copy(b.begin(), b.end(), bytes_.end() - b.size());
  }
}

int Uint160::CompareTo(const Uint160& other) const {
  for (size_t i = 0; i < Uint160Size; ++i) {
    if (bytes_[i] > other.bytes_[i]) return 1;
    if (bytes_[i] < other.bytes_[i]) return -1;
  }
  return 0;
}

Status Uint160::Serialize(serialization::Writer& w) const { return w.Write(bytes_); }

Status Uint160::Deserialize(serialization::Reader& r) {
  // Read into a local first, so a failed read leaves the current hash unchanged.
  std::array<uint8_t, Uint160Size> b;
  if (auto st = serialization::ReadFull(r, b); !st) return st;
  bytes_ = b;
  return {};
}

std::string Uint160::ToHexString() const { return HexEncode(bytes_); }

std::string Uint160::ToAddress() const {
  std::array<uint8_t, AddressBinarySize> bin{};
  bin[0] = static_cast<uint8_t>(AddressPrefix >> 16);
  bin[1] = static_cast<uint8_t>(AddressPrefix >> 8);
  bin[2] = static_cast<uint8_t>(AddressPrefix);
  std::copy(bytes_.begin(), bytes_.end(), bin.begin() + 3);
  // The checksum covers the prefix and the hash, so both must be in place before this call.
  auto sum = Checksum(ByteSpan(bin.data(), 23));
  std::copy(sum.begin(), sum.end(), bin.begin() + 23);
  return Base58EncodeNumber(bin);
}

std::string Uint160::MarshalJSON() const { return "\"" + ToAddress() + "\""; }

Status Uint160::UnmarshalJSON(std::string_view data) {
  // An empty quoted string passes this check and is then refused by ToScriptHash as empty text.
  if (data.size() < 2) return Fail("[Common]: Uint160UnmarshalJSON err, len < 2");
  auto hash = ToScriptHash(data.substr(1, data.size() - 2));
  if (!hash) return Fail(hash.error());
  *this = *hash;
  return {};
}

Uint160 ToCodeHash(ByteSpan code) {
  auto sha = crypto::Sha256(code);
  return Uint160(crypto::Ripemd160(sha));
}

bool IsValidHexAddr(ByteSpan data) {
  // The size has to be checked first, since the lines below index up to byte 26.
  if (data.size() != AddressBinarySize) return false;
  uint32_t prefix = uint32_t{data[0]} << 16 | uint32_t{data[1]} << 8 | data[2];
  if (prefix != AddressPrefix) return false;
  auto sum = Checksum(data.first(23));
  return std::equal(sum.begin(), sum.end(), data.begin() + 23);
}

Result<Uint160> ToScriptHash(std::string_view address) {
  // Only the empty text has no number at all.
  if (address.empty()) return Fail(Errorf("Base58.Decode[{}] {} NOT a decimal number", address, ""));
  // Decoding drops zero bytes at the front, but the prefix starts with 03, so a valid address
  // still comes back with all 27 bytes.
  auto bin = Base58DecodeNumber(address);
  if (!bin) return Fail(bin.error());
  if (!IsValidHexAddr(*bin)) {
    return Fail(Errorf("address[{}] decode {} not a valid address", address, HexEncode(*bin)));
  }
  std::array<uint8_t, Uint160Size> hash;
  // Skips the three prefix bytes and leaves out the four checksum bytes at the end.
  std::copy_n(bin->begin() + 3, Uint160Size, hash.begin());
  return Uint160(hash);
}

Result<Uint160> Uint160ParseFromBytes(ByteSpan b) {
  // With the length fixed here, SetBytes neither pads nor cuts.
  if (b.size() != Uint160Size) return Fail("[Common]: Uint160ParseFromBytes err, len != 20");
  Uint160 u;
  u.SetBytes(b);
  return u;
}

}  // namespace karvel::chain::common
