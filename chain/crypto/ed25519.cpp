/*
 * Wraps libsodium's Ed25519 calls with size checks and error results. Key generation and public
 * key derivation both go through NewKeyFromSeed and copy the public key from the second half of
 * its result. Seed expansion, signing and verifying each call EnsureSodium before they use the
 * library.
 */
#include "chain/crypto/ed25519.h"

#include <sodium.h>

#include <algorithm>

#include "chain/crypto/hash.h"

namespace karvel::chain::crypto {

PrivateKey NewKeyFromSeed(const Seed& seed) {
  EnsureSodium();
  PublicKey pub;
  PrivateKey priv;
  crypto_sign_seed_keypair(pub.data(), priv.data(), seed.data());
  return priv;
}

Result<PublicKey> GetPublicKeyFromPrivateKey(common::ByteSpan private_key) {
  // Only a lower bound: bytes after the first 32 are ignored, so a bare seed works as well as a
  // full private key.
  if (private_key.size() < SeedSize) return Fail(Errorf("invalid private key size {}", private_key.size()));
  Seed seed;
  std::copy_n(private_key.begin(), SeedSize, seed.begin());
  PrivateKey priv = NewKeyFromSeed(seed);
  // sodium_memzero is used because a plain memset before the end of a lifetime may be optimized
  // away.
  sodium_memzero(seed.data(), seed.size());
  PublicKey pub;
  std::copy(priv.begin() + SeedSize, priv.end(), pub.begin());
  sodium_memzero(priv.data(), priv.size());
  return pub;
}

Result<KeyPair> GenKeyPair() {
  Seed seed;
  RandomFill(seed);
  KeyPair kp;
  kp.private_key = NewKeyFromSeed(seed);
  sodium_memzero(seed.data(), seed.size());
  std::copy(kp.private_key.begin() + SeedSize, kp.private_key.end(), kp.public_key.begin());
  return kp;
}

Result<Signature> Sign(common::ByteSpan private_key, common::ByteSpan data) {
  if (private_key.size() != PrivateKeySize) {
    return Fail(Errorf("invalid private key size {}", private_key.size()));
  }
  EnsureSodium();
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, NonNull(data), data.size(), private_key.data());
  return sig;
}

Status Verify(common::ByteSpan public_key, common::ByteSpan data, common::ByteSpan signature) {
  if (public_key.size() != PublicKeySize) {
    return Fail(Errorf("invalid public key size {}", public_key.size()));
  }
  EnsureSodium();
  // The size test must stay first, since libsodium reads 64 signature bytes without being told a
  // length.
  if (signature.size() != SignatureSize ||
      crypto_sign_verify_detached(signature.data(), NonNull(data), data.size(), public_key.data()) != 0) {
    return Fail("invalid signature");
  }
  return {};
}

}  // namespace karvel::chain::crypto
