#pragma once
// The overlay client's account, amount and address wrappers and the address helpers.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chain/common/bytes.h"
#include "chain/common/fixed64.h"
#include "chain/vault/account.h"

namespace karvel::client {

// The chain account (64-byte private key, 32-byte public key, program hash) with its wallet
// address. Never changed after it is made.
class Account {
 public:
  Account() = default;
  explicit Account(chain::vault::Account a);

  const chain::vault::Account& VaultAccount() const { return account_; }
  // A fresh copy of the first 32 bytes of the private key.
  chain::common::Bytes Seed() const;
  chain::common::ByteSpan PubKey() const { return account_.PubKey(); }
  chain::common::ByteSpan PrivKey() const { return account_.PrivKey(); }
  const chain::common::Uint160& ProgramHash() const { return account_.ProgramHash; }
  std::string WalletAddress() const { return walletAddress_; }

 private:
  chain::vault::Account account_;
  std::string walletAddress_;
};

// An empty seed makes a random account; otherwise the account of the 32-byte seed (other lengths
// fail with "invalid seed size %d, expecting %d").
Result<Account> NewAccount(chain::common::ByteSpan seed);

class Amount {
 public:
  Amount() = default;
  explicit Amount(chain::common::Fixed64 v) : v_(v) {}

  std::string String() const { return v_.String(); }
  int64_t Int64() const { return v_.GetData(); }
  // The 8-byte little-endian encoding.
  chain::common::Bytes ToBytes() const;
  chain::common::Fixed64 ToFixed64() const { return v_; }

  friend bool operator==(const Amount&, const Amount&) = default;

 private:
  chain::common::Fixed64 v_;
};

// Zero for an absent amount.
inline chain::common::Fixed64 ToFixed64(const Amount* a) { return a ? a->ToFixed64() : chain::common::Fixed64(); }

// An overlay address as a stream-network address.
class ClientAddr {
 public:
  ClientAddr() = default;
  explicit ClientAddr(std::string addr) : addr_(std::move(addr)) {}
  std::string Network() const { return "vyx"; }
  const std::string& String() const { return addr_; }
  friend bool operator==(const ClientAddr&, const ClientAddr&) = default;

 private:
  std::string addr_;
};

// The 32-byte public key of a client address; the parser's error, or
// "invalid public key size %d, expecting %d" for a key of another length.
Result<chain::common::Bytes> ClientAddrToPubKey(std::string_view clientAddr);
Result<std::string> PubKeyToWalletAddr(chain::common::ByteSpan pubKey);
Result<std::string> ClientAddrToWalletAddr(std::string_view clientAddr);

}  // namespace karvel::client
