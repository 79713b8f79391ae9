#include "testing/localnet/ledger.h"

#include <functional>

namespace karvel::localnet {

nlohmann::json NodeAddr::ToJson() const {
  return nlohmann::json{{"addr", addr}, {"rpcAddr", rpcAddr}, {"pubkey", pubkey}, {"id", id}};
}

void Ledger::SetBalance(const std::string& walletAddr, std::string amount) {
  std::lock_guard lk(mu_);
  balances_[walletAddr] = std::move(amount);
}

std::string Ledger::Balance(const std::string& walletAddr) const {
  std::lock_guard lk(mu_);
  auto it = balances_.find(walletAddr);
  return it == balances_.end() ? "0" : it->second;
}

void Ledger::SetHeight(uint32_t height) {
  std::lock_guard lk(mu_);
  height_ = height;
}

uint32_t Ledger::Height() const {
  std::lock_guard lk(mu_);
  return height_;
}

void Ledger::SetNonce(const std::string& walletAddr, uint64_t nonce, uint64_t nonceInTxPool) {
  std::lock_guard lk(mu_);
  nonces_[walletAddr] = NonceInfo{nonce, nonceInTxPool};
}

NonceInfo Ledger::Nonce(const std::string& walletAddr) const {
  std::lock_guard lk(mu_);
  auto it = nonces_.find(walletAddr);
  return it == nonces_.end() ? NonceInfo{} : it->second;
}

void Ledger::Subscribe(const std::string& topic, const std::string& subscriber, SubscriberInfo info) {
  std::lock_guard lk(mu_);
  topics_[topic][subscriber] = std::move(info);
}

void Ledger::Unsubscribe(const std::string& topic, const std::string& subscriber) {
  std::lock_guard lk(mu_);
  auto it = topics_.find(topic);
  if (it != topics_.end()) it->second.erase(subscriber);
}

std::map<std::string, SubscriberInfo> Ledger::Subscribers(const std::string& topic) const {
  std::lock_guard lk(mu_);
  auto it = topics_.find(topic);
  return it == topics_.end() ? std::map<std::string, SubscriberInfo>{} : it->second;
}

void Ledger::SetRegistrant(const std::string& name, RegistrantInfo info) {
  std::lock_guard lk(mu_);
  names_[name] = std::move(info);
}

void Ledger::DeleteRegistrant(const std::string& name) {
  std::lock_guard lk(mu_);
  names_.erase(name);
}

std::optional<RegistrantInfo> Ledger::Registrant(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void Ledger::AddTransaction(SubmittedTx tx) {
  std::lock_guard lk(mu_);
  txs_.push_back(std::move(tx));
}

std::vector<SubmittedTx> Ledger::Transactions() const {
  std::lock_guard lk(mu_);
  return txs_;
}

void Ledger::AddNode(NodeAddr node) {
  std::lock_guard lk(mu_);
  nodes_.push_back(std::move(node));
}

void Ledger::SetNodes(std::vector<NodeAddr> nodes) {
  std::lock_guard lk(mu_);
  nodes_ = std::move(nodes);
}

std::vector<NodeAddr> Ledger::Nodes() const {
  std::lock_guard lk(mu_);
  return nodes_;
}

void Ledger::SetWsAddr(const std::string& clientAddr, NodeAddr node) {
  std::lock_guard lk(mu_);
  wsAddrs_[clientAddr] = std::move(node);
}

void Ledger::ClearWsAddr(const std::string& clientAddr) {
  std::lock_guard lk(mu_);
  wsAddrs_.erase(clientAddr);
}

std::optional<NodeAddr> Ledger::NodeFor(const std::string& clientAddr) const {
  std::lock_guard lk(mu_);
  if (auto it = wsAddrs_.find(clientAddr); it != wsAddrs_.end()) return it->second;
  if (nodes_.empty()) return std::nullopt;
  return nodes_[std::hash<std::string>{}(clientAddr) % nodes_.size()];
}

}  // namespace karvel::localnet
