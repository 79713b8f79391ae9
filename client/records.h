#pragma once
// Records of the seed and node JSON-RPC answers. Decoding matches member names without regard to
// letter case; encoding writes the names the servers send.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "client/containers.h"

namespace karvel::client {

// A node as named by "getwsaddr" and by the node's control messages.
struct Node {
  std::string Addr;     // host:port of the node's WebSocket
  std::string RpcAddr;  // host:port of its JSON-RPC server
  std::string PubKey;   // hex public key
  std::string Id;

  friend bool operator==(const Node&, const Node&) = default;
};

// Whether s is a bare host and port: a name or IPv4 address, or an IPv6 address in brackets, a
// colon and a port from 1 to 65535; nothing else (no user, path, query or fragment). A node's
// "addr" and "rpcAddr" become URLs, so nothing else is taken from them.
bool IsBareHostPort(std::string_view s);

struct NodeState {
  std::string Addr;
  int64_t CurrTimeStamp = 0;
  int32_t Height = 0;
  std::string Id;
  int32_t JsonRpcPort = 0;
  int32_t ProposalSubmitted = 0;
  int32_t ProtocolVersion = 0;
  std::string PublicKey;
  int64_t RelayMessageCount = 0;
  std::string SyncState;
  std::string TlsJsonRpcDomain;
  int32_t TlsJsonRpcPort = 0;
  std::string TlsWebsocketDomain;
  int32_t TlsWebsocketPort = 0;
  int64_t Uptime = 0;
  std::string Version;
  int32_t WebsocketPort = 0;

  friend bool operator==(const NodeState&, const NodeState&) = default;
};

struct NonceRecord {
  uint64_t Nonce = 0;
  uint64_t NonceInTxPool = 0;
};

struct BalanceRecord {
  std::string Amount;
};

struct Registrant {
  std::string registrant;  // hex public key of the owner, empty when the name is free
  int32_t ExpiresAt = 0;

  friend bool operator==(const Registrant&, const Registrant&) = default;
};

struct Subscription {
  std::string Meta;
  int32_t ExpiresAt = 0;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// Subscriber address to meta text (empty when no meta was asked for).
struct Subscribers {
  StringMap subscribers;
  StringMap subscribersInTxPool;
};

// Decoders used by the JSON-RPC client (null leaves the zero record).
Status FromJson(const nlohmann::json& j, Node& out);
Status FromJson(const nlohmann::json& j, NodeState& out);
Status FromJson(const nlohmann::json& j, NonceRecord& out);
Status FromJson(const nlohmann::json& j, BalanceRecord& out);
Status FromJson(const nlohmann::json& j, Registrant& out);
Status FromJson(const nlohmann::json& j, Subscription& out);

nlohmann::json ToJson(const Node& n);
nlohmann::json ToJson(const NodeState& s);
nlohmann::json ToJson(const Registrant& r);
nlohmann::json ToJson(const Subscription& s);

}  // namespace karvel::client
