#pragma once
// The chain-query family that Client, MultiClient and Wallet all offer. Each form without a
// context uses a background context without deadline. ChainQueries implements the family once;
// the owner only says which RPC settings to try, in order (QueryRPCConfigs), and what its own
// wallet address is.
#include <cstdint>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "chain/transaction/transaction.h"
#include "client/account.h"
#include "client/config.h"
#include "client/records.h"

namespace karvel::client {

// The query family (what the payment channel holds).
class rpcClient {
 public:
  virtual ~rpcClient() = default;
  virtual awaitable<Result<Amount>> Balance() = 0;
  virtual awaitable<Result<Amount>> BalanceByAddress(std::string address) = 0;
  virtual awaitable<Result<Amount>> BalanceByAddressContext(Context ctx, std::string address) = 0;
  virtual awaitable<Result<Amount>> BalanceContext(Context ctx) = 0;
  virtual awaitable<Result<int32_t>> GetHeight() = 0;
  virtual awaitable<Result<int32_t>> GetHeightContext(Context ctx) = 0;
  virtual awaitable<Result<int64_t>> GetNonce(bool txPool) = 0;
  virtual awaitable<Result<int64_t>> GetNonceByAddress(std::string address, bool txPool) = 0;
  virtual awaitable<Result<int64_t>> GetNonceByAddressContext(Context ctx, std::string address, bool txPool) = 0;
  virtual awaitable<Result<int64_t>> GetNonceContext(Context ctx, bool txPool) = 0;
  virtual awaitable<Result<Registrant>> GetRegistrant(std::string name) = 0;
  virtual awaitable<Result<Registrant>> GetRegistrantContext(Context ctx, std::string name) = 0;
  virtual awaitable<Result<Subscribers>> GetSubscribers(std::string topic, int offset, int limit, bool meta,
                                                        bool txPool, Bytes subscriberHashPrefix) = 0;
  virtual awaitable<Result<Subscribers>> GetSubscribersContext(Context ctx, std::string topic, int offset,
                                                               int limit, bool meta, bool txPool,
                                                               Bytes subscriberHashPrefix) = 0;
  virtual awaitable<Result<int64_t>> GetSubscribersCount(std::string topic, Bytes subscriberHashPrefix) = 0;
  virtual awaitable<Result<int64_t>> GetSubscribersCountContext(Context ctx, std::string topic,
                                                                Bytes subscriberHashPrefix) = 0;
  virtual awaitable<Result<Subscription>> GetSubscription(std::string topic, std::string subscriber) = 0;
  virtual awaitable<Result<Subscription>> GetSubscriptionContext(Context ctx, std::string topic,
                                                                 std::string subscriber) = 0;
  virtual awaitable<Result<std::string>> SendRawTransaction(chain::transaction::Transaction tx) = 0;
  virtual awaitable<Result<std::string>> SendRawTransactionContext(Context ctx,
                                                                   chain::transaction::Transaction tx) = 0;
};

// What the chain-writing wrappers take: the query family plus the signing key. The writers
// themselves (transfer, names, subscriptions) are free functions over it (chain_writers.h), which
// Client, MultiClient and Wallet also offer as methods through ChainWriters.
class signerRPCClient : public virtual rpcClient {
 public:
  virtual chain::common::ByteSpan PubKey() const = 0;
  virtual Status SignTransaction(chain::transaction::Transaction& tx) = 0;
};

class ChainQueries : public virtual rpcClient {
 public:
  // The RPC settings to try, in order: each failure moves on to the next, the first success is
  // the result, and the last one's result is returned whatever it is. Called once per query;
  // implementations take their own locks and return snapshots. A Wallet gives its own settings;
  // a Client its wallet's (its node's RPC address) when that list is not empty, then its own
  // seed list; a MultiClient its sub-clients' wallets' settings, then its own seed list.
  virtual std::vector<RPCConfig> QueryRPCConfigs() const = 0;
  // The wallet address that Balance and GetNonce ask about.
  virtual std::string OwnWalletAddress() const = 0;

  awaitable<Result<Amount>> Balance() override;
  awaitable<Result<Amount>> BalanceByAddress(std::string address) override;
  awaitable<Result<Amount>> BalanceByAddressContext(Context ctx, std::string address) override;
  awaitable<Result<Amount>> BalanceContext(Context ctx) override;
  awaitable<Result<int32_t>> GetHeight() override;
  awaitable<Result<int32_t>> GetHeightContext(Context ctx) override;
  awaitable<Result<int64_t>> GetNonce(bool txPool) override;
  awaitable<Result<int64_t>> GetNonceByAddress(std::string address, bool txPool) override;
  awaitable<Result<int64_t>> GetNonceByAddressContext(Context ctx, std::string address, bool txPool) override;
  awaitable<Result<int64_t>> GetNonceContext(Context ctx, bool txPool) override;
  awaitable<Result<Registrant>> GetRegistrant(std::string name) override;
  awaitable<Result<Registrant>> GetRegistrantContext(Context ctx, std::string name) override;
  awaitable<Result<Subscribers>> GetSubscribers(std::string topic, int offset, int limit, bool meta, bool txPool,
                                                Bytes subscriberHashPrefix) override;
  awaitable<Result<Subscribers>> GetSubscribersContext(Context ctx, std::string topic, int offset, int limit,
                                                       bool meta, bool txPool, Bytes subscriberHashPrefix) override;
  awaitable<Result<int64_t>> GetSubscribersCount(std::string topic, Bytes subscriberHashPrefix) override;
  awaitable<Result<int64_t>> GetSubscribersCountContext(Context ctx, std::string topic,
                                                        Bytes subscriberHashPrefix) override;
  awaitable<Result<Subscription>> GetSubscription(std::string topic, std::string subscriber) override;
  awaitable<Result<Subscription>> GetSubscriptionContext(Context ctx, std::string topic,
                                                         std::string subscriber) override;
  awaitable<Result<std::string>> SendRawTransaction(chain::transaction::Transaction tx) override;
  awaitable<Result<std::string>> SendRawTransactionContext(Context ctx, chain::transaction::Transaction tx) override;
};

class Wallet;

// The endpoint order of a Client's queries: its wallet's settings (its node's RPC address) when
// that seed list is not empty, then its own settings (the seed list).
std::vector<RPCConfig> ClientQueryRPCConfigs(const Wallet& nodeWallet, const ClientConfig& own);
// The endpoint order of a MultiClient's queries: the settings of each sub-client's wallet whose
// seed list is not empty, then its own settings.
std::vector<RPCConfig> MultiClientQueryRPCConfigs(const std::vector<const Wallet*>& subClientWallets,
                                                  const ClientConfig& own);

}  // namespace karvel::client
