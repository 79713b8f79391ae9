/*
 * Orders 32-byte hashes and moves them to and from a stream as raw bytes.
 */
#include "chain/common/uint256.h"

namespace karvel::chain::common {

int Uint256::CompareTo(const Uint256& other) const {
  for (size_t i = 0; i < Uint256Size; ++i) {
    if (bytes_[i] > other.bytes_[i]) return 1;
    if (bytes_[i] < other.bytes_[i]) return -1;
  }
  return 0;
}

Status Uint256::Serialize(serialization::Writer& w) const { return w.Write(bytes_); }

Status Uint256::Deserialize(serialization::Reader& r) {
  // Reads into a local array first, so a failed read leaves the old hash unchanged.
  std::array<uint8_t, Uint256Size> b;
  if (auto st = serialization::ReadFull(r, b); !st) return st;
  bytes_ = b;
  return {};
}

}  // namespace karvel::chain::common
