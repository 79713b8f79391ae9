/*
 * Keeps a simulated chain's state in memory and decides whether submitted transactions may change
 * it. Setters write state directly without checks, while SubmitTransaction is the checked path: it
 * verifies, collects the state change as a closure, and runs it once nothing can refuse any more.
 * Each public Ledger method locks the one non-recursive mutex itself, so none of them may call
 * another; code already holding the lock reads the maps directly. Getters return copies, which
 * callers can use after the lock is gone.
 */
#include "testing/localnet/ledger.h"

#include <functional>
#include <type_traits>

#include <fmt/format.h>

#include "chain/common/fixed64.h"
#include "chain/common/uint160.h"
#include "chain/errcode/errcode.h"
#include "chain/signature/signature.h"
#include "chain/transaction/verify.h"

namespace karvel::localnet {

nlohmann::json NodeAddr::ToJson() const {
  return nlohmann::json{{"addr", addr}, {"rpcAddr", rpcAddr}, {"pubkey", pubkey}, {"id", id}};
}

// The text is not parsed here. A malformed amount shows up later, when SubmitTransaction needs
// this wallet as sender or recipient and refuses with a balance error.
void Ledger::SetBalance(const std::string& walletAddr, std::string amount) {
  std::lock_guard lk(mu_);
  balances_[walletAddr] = std::move(amount);
}

std::string Ledger::Balance(const std::string& walletAddr) const {
  std::lock_guard lk(mu_);
  auto it = balances_.find(walletAddr);
  return it == balances_.end() ? "0" : it->second;
}

// Moving the height removes nothing: names and subscriptions past their expiresAt stay stored. The
// height matters when a transaction is verified, a micro-payment's expiration is tested or a name
// is registered.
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

// The topic entry stays behind with an empty map, which Subscribers reports just like an unknown
// topic.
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

// Records a transaction without checking or applying it. Its hash still counts for the duplicate
// check in SubmitTransaction.
void Ledger::AddTransaction(SubmittedTx tx) {
  std::lock_guard lk(mu_);
  txs_.push_back(std::move(tx));
}

namespace {

namespace pb = chain::pb;
using chain::common::Fixed64;

TxRefusal Refuse(chain::errcode::ErrCode code, std::string data) {
  return TxRefusal{static_cast<int32_t>(code), std::string(chain::errcode::ErrCodeText(code)), std::move(data)};
}

std::string Hex(const std::string& bytes) { return chain::common::HexEncode(chain::common::AsBytes(bytes)); }

// Payloads carry the recipient as raw bytes, while balances_ is keyed by wallet address text, so
// the bytes must be converted before any lookup.
std::string WalletAddrOfBytes(const std::string& programHash) {
  chain::common::Uint160 u;
  u.SetBytes(chain::common::AsBytes(programHash));
  return u.ToAddress();
}

// Builds the key used inside a topic. Key bytes ab cd with identifier "alice" give "alice.abcd";
// without an identifier they give "abcd", with no leading dot.
std::string SubscriberAddr(const std::string& identifier, const std::string& pubkey) {
  return identifier.empty() ? Hex(pubkey) : identifier + "." + Hex(pubkey);
}

}  // namespace

std::expected<std::string, TxRefusal> Ledger::SubmitTransaction(const std::string& hex,
                                                                 chain::transaction::Transaction tx) {
  using chain::errcode::ErrAppendTxnPool;
  using chain::errcode::ErrTransactionBalance;
  using chain::errcode::ErrTransactionPayload;
  using chain::errcode::ErrTxHashDuplicate;

  std::lock_guard lk(mu_);
  if (auto st = chain::transaction::VerifyTransaction(tx, height_); !st) {
    return std::unexpected(Refuse(ErrAppendTxnPool, st.error().Message()));
  }
  std::string hash = tx.Hash().ToHexString();
  // Runs before the nonce check, so that sending an accepted transaction again is reported as a
  // duplicate and not as a nonce that is too low.
  for (const auto& t : txs_) {
    if (t.hash == hash) return std::unexpected(Refuse(ErrTxHashDuplicate, "duplicate transaction " + hash));
  }
  auto payload = chain::signature::Unpack(tx.Msg().unsigned_tx().payload());
  auto signers = tx.GetProgramHashes();
  // Exactly one signer is required, because the balance, nonce and channel lookups below all hang
  // on a single sender address.
  if (!payload || !signers || signers->size() != 1) {
    return std::unexpected(Refuse(ErrTransactionPayload, "undecodable payload"));
  }
  const std::string sender = signers->front().ToAddress();
  const auto& unsignedTx = tx.Msg().unsigned_tx();
  const bool isTricklet = std::holds_alternative<pb::Tricklet>(*payload);

  // Every transaction but a micro-payment takes the sender's next nonce.
  NonceInfo& nonce = nonces_[sender];
  // The higher counter wins: with nonce 5 and nonceInTxPool 7, only 7 is accepted. An unknown
  // sender gets a zero entry here, which reads the same as having none, so a later refusal leaves
  // no visible change.
  const uint64_t expected = std::max(nonce.nonce, nonce.nonceInTxPool);
  if (!isTricklet && unsignedTx.nonce() != expected) {
    return std::unexpected(Refuse(
        ErrAppendTxnPool, fmt::format("nonce {} is {}, expecting {}", unsignedTx.nonce(),
                                      unsignedTx.nonce() < expected ? "too low" : "not continuous", expected)));
  }

  // Reads balances_ directly because mu_ is already held and Balance would lock it again. An
  // unknown address counts as zero; nullopt means that the stored text does not parse.
  auto balanceOf = [this](const std::string& addr) -> std::optional<Fixed64> {
    auto it = balances_.find(addr);
    if (it == balances_.end()) return Fixed64();
    auto v = chain::common::StringToFixed64(it->second);
    if (!v) return std::nullopt;
    return *v;
  };
  auto senderBalance = balanceOf(sender);
  if (!senderBalance) return std::unexpected(Refuse(ErrTransactionBalance, "sender balance does not parse"));

  // What the transaction moves beside the fee, and to whom; the state change runs once every check passed.
  Fixed64 amount;
  std::string recipient;
  // Each branch below only reads state and leaves its write in this closure. The balance is
  // checked after the visit, so a write made inside a branch would survive a refusal.
  std::function<void()> apply;
  std::optional<TxRefusal> refusal;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, pb::TransferAsset>) {
          amount = Fixed64(p.amount());
          recipient = WalletAddrOfBytes(p.recipient());
        } else if constexpr (std::is_same_v<T, pb::Tricklet>) {
          // Channels are kept per sender and id, so two senders may use the same id. The count
          // test keeps operator[] from inserting an entry for a payment that may still be refused.
          auto key = std::make_pair(sender, p.id());
          int64_t claimed = channels_.count(key) ? channels_[key] : 0;
          // The expiration height itself is already too late: at height 100, an expiration of 100
          // is refused and 101 passes.
          if (p.txn_expiration() <= height_) {
            refusal = Refuse(ErrAppendTxnPool, fmt::format("micro-payment expired at height {}", p.txn_expiration()));
          } else if (p.amount() <= claimed) {
            refusal = Refuse(ErrAppendTxnPool,
                             fmt::format("micro-payment total {} is not above the claimed {}",
                                         Fixed64(p.amount()).String(), Fixed64(claimed).String()));
          }
          // The payment states the channel's running total, so only the increase moves. With 30
          // claimed and a new total of 50, the recipient gets 20 and the closure stores 50.
          amount = Fixed64(p.amount() - claimed);
          recipient = WalletAddrOfBytes(p.recipient());
          apply = [this, key, total = p.amount()] { channels_[key] = total; };
        } else if constexpr (std::is_same_v<T, pb::RegisterName>) {
          auto it = names_.find(p.name());
          // A live name blocks registration whoever asks, its present owner included. A name with
          // expiresAt 100 is free again from height 100 on.
          if (it != names_.end() && it->second.expiresAt > static_cast<int32_t>(height_)) {
            refusal = Refuse(ErrTransactionPayload, fmt::format("name {} is registered already", p.name()));
          }
          amount = Fixed64(p.registration_fee());
          apply = [this, p] {
            names_[p.name()] = RegistrantInfo{Hex(p.registrant()), static_cast<int32_t>(height_ + kNameLifetimeBlocks)};
          };
        } else if constexpr (std::is_same_v<T, pb::TransferName> || std::is_same_v<T, pb::DeleteName>) {
          auto it = names_.find(p.name());
          // Owners are compared as hex text, so an owner put in through SetRegistrant must be
          // spelled the way Hex spells it.
          if (it == names_.end() || it->second.registrant != Hex(p.registrant())) {
            refusal = Refuse(ErrTransactionPayload, fmt::format("name {} does not belong to the sender", p.name()));
          }
          if constexpr (std::is_same_v<T, pb::TransferName>) {
            if (p.recipient().size() != 32) refusal = Refuse(ErrTransactionPayload, "invalid name recipient");
            apply = [this, p] { names_[p.name()].registrant = Hex(p.recipient()); };
          } else {
            apply = [this, p] { names_.erase(p.name()); };
          }
        } else if constexpr (std::is_same_v<T, pb::Subscribe>) {
          // Subscribing again under the same identifier and key overwrites the entry, which renews
          // its expiry and replaces its meta. The entry counts as on the chain at once, as there
          // is no pool stage here.
          apply = [this, p] {
            topics_[p.topic()][SubscriberAddr(p.identifier(), p.subscriber())] =
                SubscriberInfo{p.meta(), static_cast<int32_t>(height_ + p.duration()), false};
          };
        } else if constexpr (std::is_same_v<T, pb::Unsubscribe>) {
          std::string who = SubscriberAddr(p.identifier(), p.subscriber());
          auto t = topics_.find(p.topic());
          if (t == topics_.end() || !t->second.count(who)) {
            refusal = Refuse(ErrTransactionPayload, fmt::format("no subscription of {} to {}", who, p.topic()));
          }
          apply = [this, p, who] { topics_[p.topic()].erase(who); };
        } else {
          refusal = Refuse(ErrTransactionPayload, "transaction type not accepted here");
        }
      },
      *payload);
  if (refusal) return std::unexpected(*refusal);

  const Fixed64 fee(unsignedTx.fee());
  const Fixed64 cost = amount + fee;
  // A negative fee makes cost smaller than amount, so the middle test refuses it; without that
  // test a sender could gain balance by paying.
  if (amount.GetData() < 0 || cost < amount || *senderBalance < cost) {
    return std::unexpected(Refuse(ErrTransactionBalance,
                                  fmt::format("balance {} of {} does not cover {}", senderBalance->String(), sender,
                                              cost.String())));
  }
  // The recipient's text is parsed before the first write. Finding it malformed after the sender
  // was charged would leave half a transfer behind.
  std::optional<Fixed64> recipientBalance;
  if (!recipient.empty()) {
    recipientBalance = balanceOf(recipient);
    if (!recipientBalance) return std::unexpected(Refuse(ErrTransactionBalance, "recipient balance does not parse"));
  }

  // The fee is credited to nobody, and neither is a name's registration fee, since that branch
  // sets no recipient. A sender with 10 who pays himself 3 with a fee of 1 is first written as 6,
  // then read again and written as 9.
  balances_[sender] = (*senderBalance - cost).String();
  if (!recipient.empty()) {
    // Read again: the recipient may be the sender.
    balances_[recipient] = (*balanceOf(recipient) + amount).String();
  }
  // Both counters move together, so after accepting nonce 7 the next one expected is 8.
  // Micro-payments leave them alone and are kept from replay by the rising channel total.
  if (!isTricklet) nonce = NonceInfo{expected + 1, expected + 1};
  if (apply) apply();
  txs_.push_back(SubmittedTx{hex, hash});
  return hash;
}

int64_t Ledger::ChannelClaimed(const std::string& senderAddr, uint64_t id) const {
  std::lock_guard lk(mu_);
  auto it = channels_.find({senderAddr, id});
  return it == channels_.end() ? 0 : it->second;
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
  // An address with its own entry is served even when the node list is empty.
  if (auto it = wsAddrs_.find(clientAddr); it != wsAddrs_.end()) return it->second;
  if (nodes_.empty()) return std::nullopt;
  // The choice holds only while the list keeps its size and order: a hash of 7 picks index 1 of
  // three nodes, but index 3 of four. The empty test above also keeps the modulo from dividing by
  // zero.
  return nodes_[std::hash<std::string>{}(clientAddr) % nodes_.size()];
}

}  // namespace karvel::localnet
