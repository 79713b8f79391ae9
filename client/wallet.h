#pragma once
// A wallet: an account with the RPC settings its chain queries use, transaction signing, and the
// password-protected export record made on demand.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "chain/transaction/transaction.h"
#include "chain/vault/wallet_data.h"
#include "client/account.h"
#include "client/chain_queries.h"
#include "client/chain_writers.h"
#include "client/config.h"
#include "client/notify.h"

namespace karvel::client {

class Tricklet;
class TrickletClaimer;

class Wallet : public ChainQueries,
               public signerRPCClient,
               public ChainWriters<Wallet>,
               public std::enable_shared_from_this<Wallet> {
 public:
  // Use NewWallet.
  Wallet(client::Account account, WalletConfig config);

  const client::Account& Account() const { return account_; }
  chain::common::ByteSpan PubKey() const override { return account_.PubKey(); }
  const std::string& Address() const { return address_; }
  const chain::common::Uint160& ProgramHash() const { return account_.ProgramHash(); }
  // A fresh copy of the first 32 bytes of the private key.
  Bytes Seed() const { return account_.Seed(); }

  // Signs with the account and replaces the transaction's programs by exactly one signature
  // program.
  Status SignTransaction(chain::transaction::Transaction& tx) override;
  Status SignTransaction(chain::transaction::Transaction& tx) const;

  // The JSON of the wallet data, made on first use from the current settings.
  Result<std::string> MarshalJSON();
  Result<std::string> ToJSON() { return MarshalJSON(); }
  Status VerifyPassword(const std::string& password);

  // A snapshot of the wallet's own merged settings (password and master key already cleared).
  WalletConfig Config() const;
  // Replaces the seed list its queries use: a Client points it at its node's RPC address, or
  // empties it when that address is not usable.
  void SetSeedRPCServerAddr(StringArray seeds);
  StringArray SeedRPCServerAddr() const;

  std::vector<RPCConfig> QueryRPCConfigs() const override;
  std::string OwnWalletAddress() const override { return address_; }

  // Payment channel (tricklet.cpp), the wallet signing and answering the queries: a sender
  // towards recipientAddress (duration in blocks), and a claimer (an empty recipient: the
  // wallet's own address). Only for a wallet made by NewWallet.
  Result<std::shared_ptr<Tricklet>> NewTricklet(std::string recipientAddress, std::string fee, uint32_t duration);
  awaitable<Result<std::shared_ptr<TrickletClaimer>>> NewTrickletClaimer(
      std::string recipientAddress, int32_t claimIntervalMs, int32_t lingerMs, std::string minFlushAmount,
      std::shared_ptr<client::OnError> onError = nullptr);

  // Used by NewWallet when a password or master key is given.
  void SetWalletData(chain::vault::WalletData data);

 private:
  Result<chain::vault::WalletData> walletDataLocked();

  client::Account account_;
  std::string address_;
  mutable std::mutex configMu_;  // guards config_
  WalletConfig config_;
  std::mutex lock_;  // guards walletData_
  std::optional<chain::vault::WalletData> walletData_;
};

// Merges config over the wallet defaults; a given password or master key makes the wallet data at
// once. The merged record keeps neither afterwards (the caller's record is not touched).
Result<std::shared_ptr<Wallet>> NewWallet(const Account& account, const WalletConfig* config);
inline Result<std::shared_ptr<Wallet>> NewWallet(const Account& account, const WalletConfig& config) {
  return NewWallet(account, &config);
}

}  // namespace karvel::client
