#pragma once
// The chain state and node directory of the local overlay stand-in: balances, block height,
// nonces, subscriptions, name registrations, submitted transactions, and the nodes that
// "getwsaddr" hands out. Thread-safe; shared by every JSON-RPC server of one local network.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace karvel::localnet {

// A node as "getwsaddr" names it.
struct NodeAddr {
  std::string addr;     // host:port of its WebSocket
  std::string rpcAddr;  // host:port of its JSON-RPC server, empty when none
  std::string pubkey;   // hex public key
  std::string id;
  nlohmann::json ToJson() const;
  friend bool operator==(const NodeAddr&, const NodeAddr&) = default;
};

struct SubscriberInfo {
  std::string meta{};
  int32_t expiresAt = 0;
  bool inTxPool = false;  // still in the transaction pool, not yet on the chain
};

struct RegistrantInfo {
  std::string registrant{};  // hex public key of the owner
  int32_t expiresAt = 0;
};

struct NonceInfo {
  uint64_t nonce = 0;
  uint64_t nonceInTxPool = 0;
};

struct SubmittedTx {
  std::string hex{};   // as received
  std::string hash{};  // hex of the transaction hash returned to the sender
};

class Ledger {
 public:
  // Amounts are decimal token texts, stored as given ("0" when unknown).
  void SetBalance(const std::string& walletAddr, std::string amount);
  std::string Balance(const std::string& walletAddr) const;

  void SetHeight(uint32_t height);
  uint32_t Height() const;

  void SetNonce(const std::string& walletAddr, uint64_t nonce, uint64_t nonceInTxPool);
  NonceInfo Nonce(const std::string& walletAddr) const;

  void Subscribe(const std::string& topic, const std::string& subscriber, SubscriberInfo info);
  void Unsubscribe(const std::string& topic, const std::string& subscriber);
  // Ordered by subscriber address.
  std::map<std::string, SubscriberInfo> Subscribers(const std::string& topic) const;

  void SetRegistrant(const std::string& name, RegistrantInfo info);
  void DeleteRegistrant(const std::string& name);
  std::optional<RegistrantInfo> Registrant(const std::string& name) const;

  void AddTransaction(SubmittedTx tx);
  std::vector<SubmittedTx> Transactions() const;

  // Nodes for "getwsaddr": a client address with its own entry gets that node; any other gets one
  // of the listed nodes, always the same one for the same address.
  void AddNode(NodeAddr node);
  void SetNodes(std::vector<NodeAddr> nodes);
  std::vector<NodeAddr> Nodes() const;
  void SetWsAddr(const std::string& clientAddr, NodeAddr node);
  void ClearWsAddr(const std::string& clientAddr);
  std::optional<NodeAddr> NodeFor(const std::string& clientAddr) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> balances_;
  uint32_t height_ = 0;
  std::map<std::string, NonceInfo> nonces_;
  std::map<std::string, std::map<std::string, SubscriberInfo>> topics_;
  std::map<std::string, RegistrantInfo> names_;
  std::vector<SubmittedTx> txs_;
  std::vector<NodeAddr> nodes_;
  std::map<std::string, NodeAddr> wsAddrs_;
};

}  // namespace karvel::localnet
