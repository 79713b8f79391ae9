#pragma once
// Settings records of the overlay client. A record a caller builds starts all-empty (zero numbers,
// false, empty texts and lists, no hooks); the Merge functions lay its non-empty fields over the
// built-in defaults, and nested settings records are merged field by field by the same rule. So a
// caller cannot set a field to its empty value. Every merge returns a new record that shares nothing
// with the defaults or with the caller's record.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "chain/common/bytes.h"
#include "client/containers.h"
#include "session/config.h"

namespace karvel::client {

using Bytes = chain::common::Bytes;

// Dial hook (context, network, address) -> connected stream. The socket may live on any executor
// of the caller's io_context.
using DialContextFunc =
    std::function<awaitable<Result<tcp::socket>>(Context ctx, std::string network, std::string address)>;

// The RPC settings view that every JSON-RPC call takes.
class RPCConfigInterface {
 public:
  virtual ~RPCConfigInterface() = default;
  virtual int32_t RPCGetConcurrency() const = 0;
  virtual int32_t RPCGetRPCTimeout() const = 0;
  virtual StringArray RPCGetSeedRPCServerAddr() const = 0;
};

class dialConfigInterface {
 public:
  virtual ~dialConfigInterface() = default;
  virtual DialContextFunc RPCGetHttpDialContext() const = 0;
};

// Per-send options.
struct MessageConfig {
  bool Unencrypted = false;
  bool NoReply = false;
  int32_t MaxHoldingSeconds = 0;  // seconds; negative values are sent as 0
  Bytes MessageID;                // empty: 8 fresh random bytes per send
  bool TxPool = false;
  int32_t Offset = 0;
  int32_t Limit = 0;
};

// Times in milliseconds unless said otherwise.
struct ClientConfig : RPCConfigInterface, dialConfigInterface {
  StringArray SeedRPCServerAddr;
  int32_t RPCTimeout = 0;
  int32_t RPCConcurrency = 0;
  int32_t MsgChanLen = 0;
  int32_t ConnectRetries = 0;  // negative: without end
  int32_t MsgCacheExpiration = 0;
  int32_t MsgCacheCleanupInterval = 0;
  int32_t WsHandshakeTimeout = 0;
  int32_t WsWriteTimeout = 0;
  int32_t MinReconnectInterval = 0;
  int32_t MaxReconnectInterval = 0;
  bool AllowUnencrypted = false;
  client::MessageConfig MessageConfig;  // merged field by field
  zeq::Config SessionConfig;             // merged field by field
  DialContextFunc HttpDialContext;
  DialContextFunc WsDialContext;
  ResolverArray Resolvers;
  int32_t ResolverDepth = 0;
  int32_t ResolverTimeout = 0;

  int32_t RPCGetConcurrency() const override { return RPCConcurrency; }
  int32_t RPCGetRPCTimeout() const override { return RPCTimeout; }
  StringArray RPCGetSeedRPCServerAddr() const override { return SeedRPCServerAddr; }
  DialContextFunc RPCGetHttpDialContext() const override { return HttpDialContext; }
};

// Settings of one session dial.
struct DialConfig {
  int32_t DialTimeout = 0;                   // ms; 0 = no time-out
  std::optional<zeq::Config> SessionConfig;  // none: the client's SessionConfig
};

// Zero fields take the key-derivation defaults of the wallet data.
struct ScryptConfig {
  Bytes Salt;
  int N = 0;
  int R = 0;
  int P = 0;
};

struct WalletConfig : RPCConfigInterface, dialConfigInterface {
  StringArray SeedRPCServerAddr;
  int32_t RPCTimeout = 0;
  int32_t RPCConcurrency = 0;
  std::string Password;
  Bytes IV;
  Bytes MasterKey;
  client::ScryptConfig ScryptConfig;  // merged field by field
  DialContextFunc HttpDialContext;

  int32_t RPCGetConcurrency() const override { return RPCConcurrency; }
  int32_t RPCGetRPCTimeout() const override { return RPCTimeout; }
  StringArray RPCGetSeedRPCServerAddr() const override { return SeedRPCServerAddr; }
  DialContextFunc RPCGetHttpDialContext() const override { return HttpDialContext; }
};

struct TransactionConfig {
  std::string Fee;  // decimal amount text
  int64_t Nonce = 0;
  bool FixNonce = false;
  Bytes Attributes;
};

// Used unchanged, without a merge: a 0 RPCConcurrency means one worker per seed address.
struct RPCConfig : RPCConfigInterface, dialConfigInterface {
  StringArray SeedRPCServerAddr;
  int32_t RPCTimeout = 0;
  int32_t RPCConcurrency = 0;
  DialContextFunc HttpDialContext;

  RPCConfig() = default;
  RPCConfig(StringArray seeds, int32_t timeout, int32_t concurrency, DialContextFunc dial = {})
      : SeedRPCServerAddr(std::move(seeds)),
        RPCTimeout(timeout),
        RPCConcurrency(concurrency),
        HttpDialContext(std::move(dial)) {}

  int32_t RPCGetConcurrency() const override { return RPCConcurrency; }
  int32_t RPCGetRPCTimeout() const override { return RPCTimeout; }
  StringArray RPCGetSeedRPCServerAddr() const override { return SeedRPCServerAddr; }
  DialContextFunc RPCGetHttpDialContext() const override { return HttpDialContext; }
};

// A snapshot of any RPC settings view as a plain RPCConfig.
RPCConfig RPCConfigOf(const RPCConfigInterface& conf);

// The nine default seed URLs, "http://" host ":30003"; the host names come from the build setting
// KARVEL_SEED_HOSTS. A fresh copy each call.
StringArray DefaultSeedRPCServerAddr();

MessageConfig DefaultMessageConfig();
// MTU 1024, every other field 0 (0 takes the session protocol's own default).
zeq::Config DefaultClientSessionConfig();
ClientConfig GetDefaultClientConfig();
WalletConfig DefaultWalletConfig();
TransactionConfig DefaultTransactionConfig();
// RPCTimeout 10000, RPCConcurrency 1 and the default seed list: what a call given no settings uses.
RPCConfig DefaultRPCConfig();

Result<ClientConfig> MergeClientConfig(const ClientConfig* conf);
inline Result<ClientConfig> MergeClientConfig(const ClientConfig& conf) { return MergeClientConfig(&conf); }

Result<MessageConfig> MergeMessageConfig(const MessageConfig& base, const MessageConfig* conf);
inline Result<MessageConfig> MergeMessageConfig(const MessageConfig& base, const MessageConfig& conf) {
  return MergeMessageConfig(base, &conf);
}

Result<DialConfig> MergeDialConfig(const zeq::Config& baseSessionConfig, const DialConfig* conf);
inline Result<DialConfig> MergeDialConfig(const zeq::Config& baseSessionConfig, const DialConfig& conf) {
  return MergeDialConfig(baseSessionConfig, &conf);
}

Result<WalletConfig> MergeWalletConfig(const WalletConfig* conf);
inline Result<WalletConfig> MergeWalletConfig(const WalletConfig& conf) { return MergeWalletConfig(&conf); }

Result<TransactionConfig> MergeTransactionConfig(const TransactionConfig* conf);
inline Result<TransactionConfig> MergeTransactionConfig(const TransactionConfig& conf) {
  return MergeTransactionConfig(&conf);
}

// Session settings merged field by field: non-zero fields of over replace those of base.
zeq::Config MergeSessionConfigOver(const zeq::Config& base, const zeq::Config& over);

}  // namespace karvel::client
