#pragma once
// Ed25519 keys and signatures (pure Ed25519, no context), with the size checks and messages the
// callers rely on.
#include <array>
#include <cstdint>

#include "base/error.h"
#include "chain/common/bytes.h"

namespace karvel::chain::crypto {

inline constexpr size_t PublicKeySize = 32;
inline constexpr size_t PrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t SeedSize = 32;
inline constexpr size_t SignatureSize = 64;

using PublicKey = std::array<uint8_t, PublicKeySize>;
using PrivateKey = std::array<uint8_t, PrivateKeySize>;
using Seed = std::array<uint8_t, SeedSize>;
using Signature = std::array<uint8_t, SignatureSize>;

struct KeyPair {
  PublicKey public_key;
  PrivateKey private_key;
};

// The private key (seed followed by public key) of a 32-byte seed.
PrivateKey NewKeyFromSeed(const Seed& seed);

// The public key derived again from the seed half of a private key. Fails with
// "invalid private key size %d" when the key is shorter than a seed.
Result<PublicKey> GetPublicKeyFromPrivateKey(common::ByteSpan private_key);

// A key pair from a seed drawn from the secure random source.
Result<KeyPair> GenKeyPair();

// Fails with "invalid private key size %d" unless the key is 64 bytes.
Result<Signature> Sign(common::ByteSpan private_key, common::ByteSpan data);

// Fails with "invalid public key size %d" unless the key is 32 bytes, and with "invalid signature"
// when the signature does not verify.
Status Verify(common::ByteSpan public_key, common::ByteSpan data, common::ByteSpan signature);

}  // namespace karvel::chain::crypto
