/*
 * Answers chain queries by trying a list of RPC settings one after another until one succeeds.
 * Methods without a context call their Context twin with the background context, and those that
 * default to the client's own wallet fill in its address. What remains is a small lambda around
 * the free function of the client namespace, which WithEndpoints runs for each setting from
 * QueryRPCConfigs. The two functions at the end build such lists from wallets and a client
 * configuration.
 */
#include "client/chain_queries.h"

#include <functional>

#include "client/rpc.h"
#include "client/wallet.h"

namespace karvel::client {

namespace {

// Runs call with each of the settings in turn until one succeeds; the last result stands.
template <typename T>
awaitable<Result<T>> WithEndpoints(std::vector<RPCConfig> configs,
                                   std::function<awaitable<Result<T>>(const RPCConfig&)> call) {
  // Both parameters are taken by value so that they live in the coroutine frame. The reference
  // conf and the pointers the callers make from it therefore stay valid across each co_await.
  if (configs.empty()) configs.push_back(DefaultRPCConfig());
  // A placeholder to give last a value; the list is not empty here, so the first call replaces it.
  Result<T> last = Fail("no rpc settings");
  for (const auto& conf : configs) {
    // Settings are tried strictly in turn, never in parallel, so a slow one delays those after it.
    // If all fail, the caller sees only the error of the last one.
    last = co_await call(conf);
    if (last) co_return last;
  }
  co_return last;
}

}  // namespace

awaitable<Result<Amount>> ChainQueries::Balance() { return BalanceContext(Context::Background()); }

awaitable<Result<Amount>> ChainQueries::BalanceContext(Context ctx) {
  // The address is read when the method is called, not when the result is awaited.
  return BalanceByAddressContext(std::move(ctx), OwnWalletAddress());
}

awaitable<Result<Amount>> ChainQueries::BalanceByAddress(std::string address) {
  return BalanceByAddressContext(Context::Background(), std::move(address));
}

awaitable<Result<Amount>> ChainQueries::BalanceByAddressContext(Context ctx, std::string address) {
  // Captures are by value because this method returns while the query may still be pending;
  // references to its parameters would dangle. QueryRPCConfigs also runs now, so later changes to
  // the settings don't affect this query.
  return WithEndpoints<Amount>(QueryRPCConfigs(), [ctx, address](const RPCConfig& c) {
    return client::GetBalanceContext(ctx, address, &c);
  });
}

awaitable<Result<int32_t>> ChainQueries::GetHeight() { return GetHeightContext(Context::Background()); }

awaitable<Result<int32_t>> ChainQueries::GetHeightContext(Context ctx) {
  // The client:: prefix is needed: without it the name would find this class's own method, which
  // takes no RPC settings.
  return WithEndpoints<int32_t>(QueryRPCConfigs(),
                                [ctx](const RPCConfig& c) { return client::GetHeightContext(ctx, &c); });
}

awaitable<Result<int64_t>> ChainQueries::GetNonce(bool txPool) {
  return GetNonceContext(Context::Background(), txPool);
}

awaitable<Result<int64_t>> ChainQueries::GetNonceContext(Context ctx, bool txPool) {
  return GetNonceByAddressContext(std::move(ctx), OwnWalletAddress(), txPool);
}

awaitable<Result<int64_t>> ChainQueries::GetNonceByAddress(std::string address, bool txPool) {
  return GetNonceByAddressContext(Context::Background(), std::move(address), txPool);
}

awaitable<Result<int64_t>> ChainQueries::GetNonceByAddressContext(Context ctx, std::string address, bool txPool) {
  // The lambda may run once per setting, so it passes its captures on without moving from them; a
  // second attempt needs the same values.
  return WithEndpoints<int64_t>(QueryRPCConfigs(), [ctx, address, txPool](const RPCConfig& c) {
    return client::GetNonceContext(ctx, address, txPool, &c);
  });
}

awaitable<Result<Registrant>> ChainQueries::GetRegistrant(std::string name) {
  return GetRegistrantContext(Context::Background(), std::move(name));
}

awaitable<Result<Registrant>> ChainQueries::GetRegistrantContext(Context ctx, std::string name) {
  return WithEndpoints<Registrant>(QueryRPCConfigs(), [ctx, name](const RPCConfig& c) {
    return client::GetRegistrantContext(ctx, name, &c);
  });
}

awaitable<Result<Subscribers>> ChainQueries::GetSubscribers(std::string topic, int offset, int limit, bool meta,
                                                            bool txPool, Bytes subscriberHashPrefix) {
  return GetSubscribersContext(Context::Background(), std::move(topic), offset, limit, meta, txPool,
                               std::move(subscriberHashPrefix));
}

awaitable<Result<Subscribers>> ChainQueries::GetSubscribersContext(Context ctx, std::string topic, int offset,
                                                                   int limit, bool meta, bool txPool,
                                                                   Bytes subscriberHashPrefix) {
  // An empty or failed page is not merged with results from other settings: the answer comes whole
  // from a single one.
  return WithEndpoints<Subscribers>(
      QueryRPCConfigs(), [ctx, topic, offset, limit, meta, txPool, subscriberHashPrefix](const RPCConfig& c) {
        return client::GetSubscribersContext(ctx, topic, offset, limit, meta, txPool, subscriberHashPrefix, &c);
      });
}

awaitable<Result<int64_t>> ChainQueries::GetSubscribersCount(std::string topic, Bytes subscriberHashPrefix) {
  return GetSubscribersCountContext(Context::Background(), std::move(topic), std::move(subscriberHashPrefix));
}

awaitable<Result<int64_t>> ChainQueries::GetSubscribersCountContext(Context ctx, std::string topic,
                                                                    Bytes subscriberHashPrefix) {
  return WithEndpoints<int64_t>(QueryRPCConfigs(), [ctx, topic, subscriberHashPrefix](const RPCConfig& c) {
    return client::GetSubscribersCountContext(ctx, topic, subscriberHashPrefix, &c);
  });
}

awaitable<Result<Subscription>> ChainQueries::GetSubscription(std::string topic, std::string subscriber) {
  return GetSubscriptionContext(Context::Background(), std::move(topic), std::move(subscriber));
}

awaitable<Result<Subscription>> ChainQueries::GetSubscriptionContext(Context ctx, std::string topic,
                                                                     std::string subscriber) {
  return WithEndpoints<Subscription>(QueryRPCConfigs(), [ctx, topic, subscriber](const RPCConfig& c) {
    return client::GetSubscriptionContext(ctx, topic, subscriber, &c);
  });
}

awaitable<Result<std::string>> ChainQueries::SendRawTransaction(chain::transaction::Transaction tx) {
  return SendRawTransactionContext(Context::Background(), std::move(tx));
}

awaitable<Result<std::string>> ChainQueries::SendRawTransactionContext(Context ctx,
                                                                       chain::transaction::Transaction tx) {
  // The closure is stored in a std::function, which copies it when it is itself copied. Sharing
  // the transaction keeps such copies cheap, and each attempt sends the same object.
  auto shared = std::make_shared<chain::transaction::Transaction>(std::move(tx));
  return WithEndpoints<std::string>(QueryRPCConfigs(), [ctx, shared](const RPCConfig& c) {
    return client::SendRawTransactionContext(ctx, *shared, &c);
  });
}

// The single-wallet case of the function below, so both follow the same filtering and order.
std::vector<RPCConfig> ClientQueryRPCConfigs(const Wallet& nodeWallet, const ClientConfig& own) {
  return MultiClientQueryRPCConfigs({&nodeWallet}, own);
}

// Collects the wallets' settings in the order given and puts the client's own last. For example, a
// wallet with two usable settings, a null pointer, and a wallet with one usable setting and one
// without servers give 2 + 0 + 1 + 1 = 4 entries.
std::vector<RPCConfig> MultiClientQueryRPCConfigs(const std::vector<const Wallet*>& subClientWallets,
                                                  const ClientConfig& own) {
  std::vector<RPCConfig> out;
  for (const Wallet* w : subClientWallets) {
    if (w == nullptr) continue;
    for (auto& c : w->QueryRPCConfigs()) {
      // A setting without any server address is left out, so no attempt is spent on it.
      if (c.SeedRPCServerAddr.Len() > 0) out.push_back(std::move(c));
    }
  }
  // Added without the server check, so the list is never empty and WithEndpoints won't fall back
  // to the default settings when given it.
  out.push_back(RPCConfigOf(own));
  return out;
}

}  // namespace karvel::client
