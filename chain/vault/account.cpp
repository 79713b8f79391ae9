/*
 * Builds accounts from a random key pair or from a given seed. Both ways fill in the private key,
 * the public key and then the program hash computed from that public key, so the three fields
 * agree.
 */
#include "chain/vault/account.h"

#include <algorithm>

#include "chain/program/program.h"

namespace karvel::chain::vault {

Result<Account> NewAccount() {
  auto kp = crypto::GenKeyPair();
  if (!kp) return Fail(kp.error());
  Account a;
  a.PrivateKey = kp->private_key;
  a.PublicKey = kp->public_key;
  a.ProgramHash = program::CreateProgramHash(a.PublicKey);
  return a;
}

Result<Account> NewAccountWithSeed(common::ByteSpan seed) {
  if (seed.size() != crypto::SeedSize) {
    return Fail(Errorf("invalid seed size {}, expecting {}", seed.size(), crypto::SeedSize));
  }
  crypto::Seed s;
  // The copy has no bound of its own; the size check above keeps it inside the fixed seed array.
  std::copy(seed.begin(), seed.end(), s.begin());
  Account a;
  a.PrivateKey = crypto::NewKeyFromSeed(s);
  auto pub = crypto::GetPublicKeyFromPrivateKey(a.PrivateKey);
  if (!pub) return Fail(pub.error());
  a.PublicKey = *pub;
  a.ProgramHash = program::CreateProgramHash(a.PublicKey);
  return a;
}

}  // namespace karvel::chain::vault
