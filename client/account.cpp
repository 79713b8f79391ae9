/*
 * Wraps the chain account for the client, encodes amounts as bytes, and converts a client address
 * to a public key and on to a wallet address. Errors from the lower layers are passed on
 * unchanged.
 */
#include "client/account.h"

#include "chain/program/program.h"
#include "chain/util/address/address.h"

namespace karvel::client {

using chain::common::Bytes;
using chain::common::ByteSpan;

Account::Account(chain::vault::Account a) : account_(std::move(a)) {
  // Worked out once and kept. It must read account_, because the parameter has been moved from by
  // now.
  walletAddress_ = account_.ProgramHash.ToAddress();
}

Bytes Account::Seed() const {
  auto s = account_.Seed();
  return Bytes(s.begin(), s.end());
}

Result<Account> NewAccount(ByteSpan seed) {
  // An empty seed must be caught here, since NewAccountWithSeed would refuse its length.
  Result<chain::vault::Account> a =
      seed.empty() ? chain::vault::NewAccount() : chain::vault::NewAccountWithSeed(seed);
  if (!a) return Fail(a.error());
  return Account(std::move(*a));
}

Bytes Amount::ToBytes() const {
  Bytes out(8);
  // Unsigned shifts keep negative amounts well defined: 258 becomes 02 01 followed by six zero
  // bytes, and -1 becomes eight ff bytes.
  auto u = static_cast<uint64_t>(v_.GetData());
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (8 * i));
  return out;
}

Result<Bytes> ClientAddrToPubKey(std::string_view clientAddr) {
  auto parsed = chain::address::ParseClientAddress(clientAddr);
  if (!parsed) return Fail(parsed.error());
  if (parsed->public_key.size() != 32) {
    return Fail(Errorf("invalid public key size {}, expecting {}", parsed->public_key.size(), 32));
  }
  return std::move(parsed->public_key);
}

Result<std::string> PubKeyToWalletAddr(ByteSpan pubKey) {
  return chain::program::CreateProgramHash(pubKey).ToAddress();
}

Result<std::string> ClientAddrToWalletAddr(std::string_view clientAddr) {
  auto pk = ClientAddrToPubKey(clientAddr);
  if (!pk) return Fail(pk.error());
  return PubKeyToWalletAddr(*pk);
}

}  // namespace karvel::client
