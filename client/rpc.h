#pragma once
// JSON-RPC over HTTP POST to the seed servers or a node's RPC address. One call goes to a list of
// URLs with a bounded number of parallel workers; the first decodable answer (success or error
// answer) decides the call and the remaining requests are abandoned.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "chain/transaction/transaction.h"
#include "client/account.h"
#include "client/config.h"
#include "client/records.h"

namespace karvel::client {

// The "id" of every request.
inline constexpr const char* kRPCRequestID = "karvel-client";

// Writes the decoded "result" of a success into the caller's target. A failure counts as an
// undecodable answer, and the next server is asked. Called at most once per decodable answer,
// under the call's answer lock.
using RPCResultTarget = std::function<Status(const nlohmann::json& result)>;

// config none: the built-in values with the default seed list. The settings are copied before
// this returns, so the view need not outlive the call. Failures carry a code: the server's, or
// -50001 ("all rpc request failed"), or -50003 (encoding failed, or ctx ended).
awaitable<Status> RPCCall(Context ctx, std::string method, nlohmann::json params, RPCResultTarget target,
                          const RPCConfigInterface* config);

// One POST of body to url (no proxy, only the headers HTTP needs), the whole answer body whatever
// the status. timeoutMs bounds the whole request; 0 means no time-out. dial none: the system's
// TCP dialer.
awaitable<Result<std::string>> httpPost(Context ctx, std::string url, std::string body, int32_t timeoutMs,
                                        DialContextFunc dial);

awaitable<Result<Node>> GetWsAddrContext(Context ctx, std::string clientAddr, const RPCConfigInterface* config);
awaitable<Result<NodeState>> GetNodeStateContext(Context ctx, const RPCConfigInterface* config);
awaitable<Result<Amount>> GetBalanceContext(Context ctx, std::string walletAddr, const RPCConfigInterface* config);
// "nonceInTxPool" when txPool is set and it is larger than "nonce", else "nonce".
awaitable<Result<int64_t>> GetNonceContext(Context ctx, std::string walletAddr, bool txPool,
                                           const RPCConfigInterface* config);
awaitable<Result<int32_t>> GetHeightContext(Context ctx, const RPCConfigInterface* config);
awaitable<Result<Subscribers>> GetSubscribersContext(Context ctx, std::string topic, int offset, int limit,
                                                     bool meta, bool txPool, Bytes subscriberHashPrefix,
                                                     const RPCConfigInterface* config);
awaitable<Result<Subscription>> GetSubscriptionContext(Context ctx, std::string topic, std::string subscriber,
                                                       const RPCConfigInterface* config);
awaitable<Result<int64_t>> GetSubscribersCountContext(Context ctx, std::string topic, Bytes subscriberHashPrefix,
                                                      const RPCConfigInterface* config);
awaitable<Result<Registrant>> GetRegistrantContext(Context ctx, std::string name, const RPCConfigInterface* config);
// "tx": lower-case hex of the transaction's encoding; an encoding error is returned without a call.
awaitable<Result<std::string>> SendRawTransactionContext(Context ctx, const chain::transaction::Transaction& tx,
                                                         const RPCConfigInterface* config);

// The "getsubscribers" result conversion (exact member names); a missing member or one of another
// shape is an error.
Result<Subscribers> ParseSubscribersResult(const nlohmann::json& result, bool meta, bool txPool);

}  // namespace karvel::client
