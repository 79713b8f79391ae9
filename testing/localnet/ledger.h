#pragma once
// The chain state and node directory of the local overlay stand-in: balances, block height,
// nonces, subscriptions, name registrations, submitted transactions, and the nodes that
// "getwsaddr" hands out. Thread-safe; shared by every JSON-RPC server of one local network.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/transaction/transaction.h"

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

// Why a submitted transaction was refused: the node error code, its text and the detail.
struct TxRefusal {
  int32_t code = 0;
  std::string message{};
  std::string data{};
};

// Blocks a registered name lasts.
inline constexpr uint32_t kNameLifetimeBlocks = 1000000;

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
  // Checks a submitted transaction as a node would (the transaction rules at the current height
  // with the signatures, a duplicate hash, the sender's next nonce, a balance covering amount and
  // fee, the name and subscription state) and applies it: fee and amounts move, the nonce moves
  // on, names and subscriptions change, a micro-payment moves only what its channel's total adds
  // to the total already claimed. Returns the transaction hash text; nothing changes on refusal.
  std::expected<std::string, TxRefusal> SubmitTransaction(const std::string& hex,
                                                          chain::transaction::Transaction tx);
  // The total claimed so far on the micro-payment channel (sender wallet address, id); 0 if none.
  int64_t ChannelClaimed(const std::string& senderAddr, uint64_t id) const;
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
  std::map<std::pair<std::string, uint64_t>, int64_t> channels_;  // claimed totals
  std::vector<NodeAddr> nodes_;
  std::map<std::string, NodeAddr> wsAddrs_;
};

}  // namespace karvel::localnet
