#pragma once
// The signing-key interface that transaction signing takes; Account implements it.
#include "chain/common/bytes.h"

namespace karvel::chain::vault {

class Signer {
 public:
  virtual ~Signer() = default;
  // The 64-byte Ed25519 private key (seed followed by public key).
  virtual common::ByteSpan PrivKey() const = 0;
  // The 32-byte public key.
  virtual common::ByteSpan PubKey() const = 0;
};

}  // namespace karvel::chain::vault
