#pragma once
// Ed25519 keys in their Curve25519 (Montgomery) form, for X25519 key agreement with the same key
// pair that signs.
#include <array>
#include <cstdint>

namespace karvel::chain::crypto {

// The clamped X25519 scalar of an Ed25519 private key (seed followed by public key): the secret
// scalar Ed25519 itself derives from the seed.
void PrivateKeyToCurve25519(std::array<uint8_t, 32>& curve25519_private,
                            const std::array<uint8_t, 64>& ed25519_private);

// The Montgomery u coordinate of an Ed25519 public key. Returns false, leaving the output
// untouched, when the bytes do not encode a curve point. The sign bit of x does not matter, and
// the neutral point maps to u = 0.
bool PublicKeyToCurve25519(std::array<uint8_t, 32>& curve25519_public,
                           const std::array<uint8_t, 32>& ed25519_public);

}  // namespace karvel::chain::crypto
