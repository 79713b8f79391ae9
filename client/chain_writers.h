/*
 * Gives a client class chain-writing methods without requiring it to derive from signerRPCClient.
 * A call enters through ChainWriters, which wraps the derived object in a SignerRPCClientOf and
 * passes that to the free writer of the same name. The writer comes back through the wrapper to
 * the same object for the key, the nonce, the signature and the submission. Wrapper and merged
 * config live in the calling coroutine's frame and so last for the whole write. The wrapper refers
 * to the client without owning it, so the client must outlive the awaitable.
 */
#pragma once
// Chain-writing transactions: transfer tokens, register, transfer or delete a name, subscribe to a
// topic or unsubscribe. Each writer merges its settings, picks the nonce, builds the transaction,
// signs it with the signer client and submits it through that client's chain queries; the result
// is the hash text the node answers. Any failing step ends the writer with its error unchanged.
#include <cstdint>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "client/chain_queries.h"
#include "client/config.h"

namespace karvel::client {

// The fee every name registration carries besides the transaction fee: 10 tokens.
inline constexpr int64_t kNameRegistrationFee = 1000000000;

// A null config takes the defaults (fee "0", the pool-aware nonce of the signer, random attributes).
// The config is read before the writer first waits.
awaitable<Result<std::string>> TransferContext(Context ctx, signerRPCClient& signer, std::string address,
                                               std::string amount, const TransactionConfig* config);
// The signer's public key becomes the registrant. The registration fee is added by the writer and
// cannot be set through the config.
awaitable<Result<std::string>> RegisterNameContext(Context ctx, signerRPCClient& signer, std::string name,
                                                   const TransactionConfig* config);
// The signer must be the current registrant; recipientPubKey is the raw public key of the new one,
// not a wallet address.
awaitable<Result<std::string>> TransferNameContext(Context ctx, signerRPCClient& signer, std::string name,
                                                   Bytes recipientPubKey, const TransactionConfig* config);
// The signer must be the name's registrant, otherwise the node refuses the transaction and its
// error is the result.
awaitable<Result<std::string>> DeleteNameContext(Context ctx, signerRPCClient& signer, std::string name,
                                                 const TransactionConfig* config);
// duration in blocks.
awaitable<Result<std::string>> SubscribeContext(Context ctx, signerRPCClient& signer, std::string identifier,
                                                std::string topic, uint32_t duration, std::string meta,
                                                const TransactionConfig* config);
// Ends the one subscription made with this identifier; others by the same key on the same topic
// stay.
awaitable<Result<std::string>> UnsubscribeContext(Context ctx, signerRPCClient& signer, std::string identifier,
                                                  std::string topic, const TransactionConfig* config);

// Any type with the query family, PubKey and SignTransaction seen as a signer client.
template <typename T>
class SignerRPCClientOf final : public signerRPCClient {
 public:
  // Copies the key once, through a local, so that begin and end come from the same object even if
  // T returns its key by value.
  explicit SignerRPCClientOf(T& t) : t_(t) {
    auto pk = t.PubKey();
    pubKey_.assign(pk.begin(), pk.end());
  }

  // The view points into pubKey_ and stays valid as long as this object, so writers may call it
  // repeatedly and combine the results.
  chain::common::ByteSpan PubKey() const override { return pubKey_; }
  // Signs in place, changing the caller's transaction. Nothing may alter the signed part
  // afterwards.
  Status SignTransaction(chain::transaction::Transaction& tx) override { return t_.SignTransaction(tx); }

  // This and the forwards below return T's own awaitable, so no extra coroutine is created and
  // results and errors pass through untouched. The writers need just GetNonceContext and
  // SendRawTransactionContext; the others exist because the interface declares them pure virtual.
  awaitable<Result<Amount>> Balance() override { return t_.Balance(); }
  awaitable<Result<Amount>> BalanceByAddress(std::string a) override { return t_.BalanceByAddress(std::move(a)); }
  awaitable<Result<Amount>> BalanceByAddressContext(Context ctx, std::string a) override {
    return t_.BalanceByAddressContext(std::move(ctx), std::move(a));
  }
  awaitable<Result<Amount>> BalanceContext(Context ctx) override { return t_.BalanceContext(std::move(ctx)); }
  awaitable<Result<int32_t>> GetHeight() override { return t_.GetHeight(); }
  awaitable<Result<int32_t>> GetHeightContext(Context ctx) override { return t_.GetHeightContext(std::move(ctx)); }
  awaitable<Result<int64_t>> GetNonce(bool txPool) override { return t_.GetNonce(txPool); }
  awaitable<Result<int64_t>> GetNonceByAddress(std::string a, bool txPool) override {
    return t_.GetNonceByAddress(std::move(a), txPool);
  }
  awaitable<Result<int64_t>> GetNonceByAddressContext(Context ctx, std::string a, bool txPool) override {
    return t_.GetNonceByAddressContext(std::move(ctx), std::move(a), txPool);
  }
  // Supplies the nonce when the config leaves it open. The account asked about is the one T
  // regards as its own, which has to belong to the key in pubKey_.
  awaitable<Result<int64_t>> GetNonceContext(Context ctx, bool txPool) override {
    return t_.GetNonceContext(std::move(ctx), txPool);
  }
  awaitable<Result<Registrant>> GetRegistrant(std::string name) override { return t_.GetRegistrant(std::move(name)); }
  awaitable<Result<Registrant>> GetRegistrantContext(Context ctx, std::string name) override {
    return t_.GetRegistrantContext(std::move(ctx), std::move(name));
  }
  awaitable<Result<Subscribers>> GetSubscribers(std::string topic, int offset, int limit, bool meta, bool txPool,
                                                Bytes prefix) override {
    return t_.GetSubscribers(std::move(topic), offset, limit, meta, txPool, std::move(prefix));
  }
  awaitable<Result<Subscribers>> GetSubscribersContext(Context ctx, std::string topic, int offset, int limit,
                                                       bool meta, bool txPool, Bytes prefix) override {
    return t_.GetSubscribersContext(std::move(ctx), std::move(topic), offset, limit, meta, txPool, std::move(prefix));
  }
  awaitable<Result<int64_t>> GetSubscribersCount(std::string topic, Bytes prefix) override {
    return t_.GetSubscribersCount(std::move(topic), std::move(prefix));
  }
  awaitable<Result<int64_t>> GetSubscribersCountContext(Context ctx, std::string topic, Bytes prefix) override {
    return t_.GetSubscribersCountContext(std::move(ctx), std::move(topic), std::move(prefix));
  }
  awaitable<Result<Subscription>> GetSubscription(std::string topic, std::string subscriber) override {
    return t_.GetSubscription(std::move(topic), std::move(subscriber));
  }
  awaitable<Result<Subscription>> GetSubscriptionContext(Context ctx, std::string topic,
                                                         std::string subscriber) override {
    return t_.GetSubscriptionContext(std::move(ctx), std::move(topic), std::move(subscriber));
  }
  awaitable<Result<std::string>> SendRawTransaction(chain::transaction::Transaction tx) override {
    return t_.SendRawTransaction(std::move(tx));
  }
  // Last step of a write; the transaction arrives already signed and is moved on to T.
  awaitable<Result<std::string>> SendRawTransactionContext(Context ctx, chain::transaction::Transaction tx) override {
    return t_.SendRawTransactionContext(std::move(ctx), std::move(tx));
  }

 private:
  // Not owned; it must stay alive until the awaitables obtained through this object have finished.
  T& t_;
  // Fixed at construction, so one write uses the same key throughout.
  Bytes pubKey_;
};

// The writers as methods of Client, MultiClient and Wallet, each passing itself as the signer
// client; the forms without a context use a background context.
template <typename Derived>
class ChainWriters {
 public:
  // A plain function, not a coroutine: it passes the config pointer on unread. The pointer must
  // stay valid until the returned awaitable has started to run, since that is when the config is
  // read.
  awaitable<Result<std::string>> Transfer(std::string address, std::string amount,
                                          const TransactionConfig* config = nullptr) {
    return TransferContext(Context::Background(), std::move(address), std::move(amount), config);
  }
  // Has to be a coroutine, because the wrapper and the merged config must live until the free
  // writer is done with them.
  awaitable<Result<std::string>> TransferContext(Context ctx, std::string address, std::string amount,
                                                 const TransactionConfig* config = nullptr) {
    // Merging comes before any wait, so later steps depend on this copy and no longer on the
    // caller's object. The free writer merges again, starting from this result.
    auto merged = MergeTransactionConfig(config);
    SignerRPCClientOf<Derived> s(self());
    if (!merged) co_return Fail(merged.error());
    // The client:: qualifier is needed: inside the class the unqualified name finds this member
    // and hides the free function.
    co_return co_await client::TransferContext(std::move(ctx), s, std::move(address), std::move(amount), &*merged);
  }
  awaitable<Result<std::string>> RegisterName(std::string name, const TransactionConfig* config = nullptr) {
    return RegisterNameContext(Context::Background(), std::move(name), config);
  }
  // Same frame rule as TransferContext: s and merged are passed by reference and by pointer, so
  // the call must be awaited here, not returned.
  awaitable<Result<std::string>> RegisterNameContext(Context ctx, std::string name,
                                                     const TransactionConfig* config = nullptr) {
    auto merged = MergeTransactionConfig(config);
    SignerRPCClientOf<Derived> s(self());
    if (!merged) co_return Fail(merged.error());
    co_return co_await client::RegisterNameContext(std::move(ctx), s, std::move(name), &*merged);
  }
  // The recipient key is taken by value and moved along, so the caller's buffer may go away once
  // the call returns; the config may not.
  awaitable<Result<std::string>> TransferName(std::string name, Bytes recipientPubKey,
                                              const TransactionConfig* config = nullptr) {
    return TransferNameContext(Context::Background(), std::move(name), std::move(recipientPubKey), config);
  }
  // A failed merge ends the call before the free writer starts, so nothing is requested from the
  // node.
  awaitable<Result<std::string>> TransferNameContext(Context ctx, std::string name, Bytes recipientPubKey,
                                                     const TransactionConfig* config = nullptr) {
    auto merged = MergeTransactionConfig(config);
    SignerRPCClientOf<Derived> s(self());
    if (!merged) co_return Fail(merged.error());
    co_return co_await client::TransferNameContext(std::move(ctx), s, std::move(name), std::move(recipientPubKey),
                                                   &*merged);
  }
  // Without a config the fee is "0" and the nonce is asked for, as with the other writers.
  awaitable<Result<std::string>> DeleteName(std::string name, const TransactionConfig* config = nullptr) {
    return DeleteNameContext(Context::Background(), std::move(name), config);
  }
  awaitable<Result<std::string>> DeleteNameContext(Context ctx, std::string name,
                                                   const TransactionConfig* config = nullptr) {
    auto merged = MergeTransactionConfig(config);
    SignerRPCClientOf<Derived> s(self());
    if (!merged) co_return Fail(merged.error());
    co_return co_await client::DeleteNameContext(std::move(ctx), s, std::move(name), &*merged);
  }
  // Identifier may be empty, which subscribes the bare public key. A duration of 400 sent at
  // height 100 runs to height 500.
  awaitable<Result<std::string>> Subscribe(std::string identifier, std::string topic, uint32_t duration,
                                           std::string meta, const TransactionConfig* config = nullptr) {
    return SubscribeContext(Context::Background(), std::move(identifier), std::move(topic), duration,
                            std::move(meta), config);
  }
  // The three texts share one type, so their order matters: identifier, topic, then meta after the
  // duration.
  awaitable<Result<std::string>> SubscribeContext(Context ctx, std::string identifier, std::string topic,
                                                  uint32_t duration, std::string meta,
                                                  const TransactionConfig* config = nullptr) {
    auto merged = MergeTransactionConfig(config);
    SignerRPCClientOf<Derived> s(self());
    if (!merged) co_return Fail(merged.error());
    co_return co_await client::SubscribeContext(std::move(ctx), s, std::move(identifier), std::move(topic), duration,
                                                std::move(meta), &*merged);
  }
  awaitable<Result<std::string>> Unsubscribe(std::string identifier, std::string topic,
                                             const TransactionConfig* config = nullptr) {
    return UnsubscribeContext(Context::Background(), std::move(identifier), std::move(topic), config);
  }
  // Takes the same identifier and topic as the matching SubscribeContext call; no duration or meta
  // is needed to find the subscription.
  awaitable<Result<std::string>> UnsubscribeContext(Context ctx, std::string identifier, std::string topic,
                                                    const TransactionConfig* config = nullptr) {
    auto merged = MergeTransactionConfig(config);
    SignerRPCClientOf<Derived> s(self());
    if (!merged) co_return Fail(merged.error());
    co_return co_await client::UnsubscribeContext(std::move(ctx), s, std::move(identifier), std::move(topic),
                                                  &*merged);
  }

 private:
  // Valid only if Derived inherits from ChainWriters<Derived>; the cast is resolved at compile
  // time and not checked at run time.
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace karvel::client
