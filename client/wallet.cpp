/*
 * Implements a wallet that signs transactions with its account's key and keeps encrypted wallet
 * data, built at creation when a password or master key is given and otherwise on first use. Two
 * mutexes split the state: lock_ guards the wallet data and configMu_ the settings. Building the
 * data on first use takes configMu_ while lock_ is held, so code must never take them in the
 * opposite order.
 */
#include "client/wallet.h"

#include "chain/program/program.h"
#include "chain/signature/signature.h"

namespace karvel::client {

namespace {

Result<chain::vault::WalletData> MakeWalletData(const Account& account, const WalletConfig& c) {
  return chain::vault::NewWalletData(account.VaultAccount(), chain::common::AsBytes(c.Password), c.MasterKey, c.IV,
                                     c.ScryptConfig.Salt, c.ScryptConfig.N, c.ScryptConfig.R, c.ScryptConfig.P);
}

}  // namespace

Wallet::Wallet(client::Account account, WalletConfig config)
    : account_(std::move(account)), address_(account_.WalletAddress()), config_(std::move(config)) {}

Status Wallet::SignTransaction(chain::transaction::Transaction& tx) const {
  auto ctx = chain::program::CreateSignatureProgramContext(account_.PubKey());
  auto sig = chain::signature::SignBySigner(tx, account_.VaultAccount());
  if (!sig) return Fail(sig.error());
  Bytes parameter;
  // The parameter is one length byte followed by the signature, so a 64-byte signature gives 65
  // bytes starting with 0x40.
  parameter.reserve(1 + sig->size());
  parameter.push_back(static_cast<uint8_t>(sig->size()));
  parameter.insert(parameter.end(), sig->begin(), sig->end());
  chain::pb::Program program;
  program.set_code(chain::common::ToString(ctx.Code));
  program.set_parameter(chain::common::ToString(parameter));
  tx.SetPrograms({std::move(program)});
  return {};
}

Status Wallet::SignTransaction(chain::transaction::Transaction& tx) {
  // The cast selects the const overload; without it this method would call itself forever.
  return static_cast<const Wallet*>(this)->SignTransaction(tx);
}

// The caller must hold lock_. A failed build stores nothing, so the next call tries again. The
// result is a copy of the stored data.
Result<chain::vault::WalletData> Wallet::walletDataLocked() {
  if (!walletData_) {
    auto data = MakeWalletData(account_, Config());
    if (!data) return Fail(data.error());
    walletData_ = std::move(*data);
  }
  return *walletData_;
}

Result<std::string> Wallet::MarshalJSON() {
  std::lock_guard lk(lock_);
  auto data = walletDataLocked();
  if (!data) return Fail(data.error());
  return data->ToJSON();
}

Status Wallet::VerifyPassword(const std::string& password) {
  std::lock_guard lk(lock_);
  auto data = walletDataLocked();
  if (!data) return Fail(data.error());
  return data->VerifyPassword(chain::common::AsBytes(password));
}

void Wallet::SetWalletData(chain::vault::WalletData data) {
  std::lock_guard lk(lock_);
  walletData_ = std::move(data);
}

// Returns a copy, so callers can use the settings without holding the mutex.
WalletConfig Wallet::Config() const {
  std::lock_guard lk(configMu_);
  return config_;
}

void Wallet::SetSeedRPCServerAddr(StringArray seeds) {
  std::lock_guard lk(configMu_);
  config_.SeedRPCServerAddr = std::move(seeds);
}

StringArray Wallet::SeedRPCServerAddr() const {
  std::lock_guard lk(configMu_);
  return config_.SeedRPCServerAddr;
}

std::vector<RPCConfig> Wallet::QueryRPCConfigs() const {
  std::lock_guard lk(configMu_);
  return {RPCConfigOf(config_)};
}

Result<std::shared_ptr<Wallet>> NewWallet(const Account& account, const WalletConfig* config) {
  auto merged = MergeWalletConfig(config);
  if (!merged) return Fail(merged.error());
  std::optional<chain::vault::WalletData> data;
  // A failure is kept here rather than returned at once, so the plain password and master key are
  // cleared on that path too.
  Status made;
  if (!merged->Password.empty() || !merged->MasterKey.empty()) {
    auto d = MakeWalletData(account, *merged);
    if (d) {
      data = std::move(*d);
    } else {
      made = Fail(d.error());
    }
  }
  // The secrets are not kept in the settings once the wallet data holds them in encrypted form.
  merged->Password.clear();
  merged->MasterKey.clear();
  if (!made) return Fail(made.error());
  auto w = std::make_shared<Wallet>(account, std::move(*merged));
  if (data) w->SetWalletData(std::move(*data));
  return w;
}

}  // namespace karvel::client
