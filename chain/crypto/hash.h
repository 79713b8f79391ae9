#pragma once
// Digests used by the chain layer.
#include <array>
#include <cstdint>

#include "chain/common/bytes.h"

namespace karvel::chain::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;
using Ripemd160Digest = std::array<uint8_t, 20>;

Sha256Digest Sha256(common::ByteSpan data);
// SHA-256 of SHA-256.
Sha256Digest DoubleSha256(common::ByteSpan data);
Sha512Digest Sha512(common::ByteSpan data);
Ripemd160Digest Ripemd160(common::ByteSpan data);

// A pointer that is never null, for C interfaces that reject null even with a zero length.
inline const uint8_t* NonNull(common::ByteSpan b) {
  static const uint8_t kEmpty = 0;
  return b.empty() ? &kEmpty : b.data();
}

// Initialises libsodium once; every entry point of this folder calls it first.
void EnsureSodium();

// Secure random bytes.
common::Bytes RandomBytes(size_t n);
void RandomFill(std::span<uint8_t> out);

}  // namespace karvel::chain::crypto
