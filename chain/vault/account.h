#pragma once
// An endpoint's identity: one Ed25519 key pair and the program hash of its public key. Never
// changed after it is made; share it read-only.
#include "base/error.h"
#include "chain/common/bytes.h"
#include "chain/common/uint160.h"
#include "chain/crypto/ed25519.h"
#include "chain/vault/signer.h"

namespace karvel::chain::vault {

class Account final : public Signer {
 public:
  crypto::PrivateKey PrivateKey{};  // seed followed by PublicKey
  crypto::PublicKey PublicKey{};
  common::Uint160 ProgramHash;

  // The stored keys, not copies.
  common::ByteSpan PrivKey() const override { return PrivateKey; }
  common::ByteSpan PubKey() const override { return PublicKey; }
  // The first 32 bytes of the private key.
  common::ByteSpan Seed() const { return common::ByteSpan(PrivateKey.data(), crypto::SeedSize); }
};

// A new account from the secure random source.
Result<Account> NewAccount();
// The account of a 32-byte seed; other lengths fail with "invalid seed size %d, expecting %d".
Result<Account> NewAccountWithSeed(common::ByteSpan seed);

}  // namespace karvel::chain::vault
