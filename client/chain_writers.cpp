/*
 * Turns a request to change the chain into a signed and submitted transaction. The public
 * coroutines share one shape: merge the config, prepare their own arguments, then hand Write a
 * callback that still lacks the nonce and the fee. Write settles those two, calls the callback,
 * signs the result and sends it through the same signer. A malformed amount, address or fee
 * therefore ends the call before any request goes out. No state is kept between calls.
 */
#include "client/chain_writers.h"

#include <functional>

#include "chain/common/fixed64.h"
#include "chain/common/uint160.h"
#include "chain/program/program.h"
#include "chain/transaction/builders.h"

namespace karvel::client {

namespace {

using chain::common::Fixed64;
using chain::transaction::Transaction;
using Builder = std::function<Result<Transaction>(uint64_t nonce, Fixed64 fee)>;

// Steps shared by every writer once its own arguments are decoded: fee, nonce, build, attributes,
// signature, submission.
awaitable<Result<std::string>> Write(Context ctx, signerRPCClient& signer, TransactionConfig conf, Builder build) {
  // The text becomes a whole number of units, 100000000 to the token, so "0.25" gives 25000000.
  auto fee = chain::common::StringToFixed64(conf.Fee);
  if (!fee) co_return Fail(fee.error());
  int64_t nonce = conf.Nonce;
  // Zero means "not chosen" unless FixNonce is set, which is the way to really send nonce 0. Any
  // other value is used without asking the signer.
  if (nonce == 0 && !conf.FixNonce) {
    // Passing true takes pooled transactions into account. The context is copied here because the
    // submission below still needs it.
    auto n = co_await signer.GetNonceContext(ctx, true);
    if (!n) co_return Fail(n.error());
    nonce = *n;
  }
  auto tx = build(static_cast<uint64_t>(nonce), *fee);
  if (!tx) co_return Fail(tx.error());
  // Configured bytes replace the attributes the builder put in; an empty setting leaves the
  // builder's own in place. This has to come before signing, as the signature covers the
  // attributes.
  if (!conf.Attributes.empty()) {
    tx->Msg().mutable_unsigned_tx()->set_attributes(chain::common::ToString(conf.Attributes));
  }
  if (auto st = signer.SignTransaction(*tx); !st) co_return Fail(st.error());
  co_return co_await signer.SendRawTransactionContext(std::move(ctx), std::move(*tx));
}

}  // namespace

awaitable<Result<std::string>> TransferContext(Context ctx, signerRPCClient& signer, std::string address,
                                               std::string amount, const TransactionConfig* config) {
  auto conf = MergeTransactionConfig(config);
  if (!conf) co_return Fail(conf.error());
  // The sender is derived from the signing key, so tokens leave the signer's own account.
  auto sender = chain::program::CreateProgramHash(signer.PubKey());
  auto value = chain::common::StringToFixed64(amount);
  if (!value) co_return Fail(value.error());
  auto recipient = chain::common::ToScriptHash(address);
  if (!recipient) co_return Fail(recipient.error());
  // The callback may capture locals by reference because this coroutine's frame stays alive,
  // suspended, until Write has finished. Returning Write's awaitable without waiting for it would
  // leave those references dangling.
  co_return co_await Write(std::move(ctx), signer, std::move(*conf),
                           [&](uint64_t nonce, Fixed64 fee) {
                             return chain::transaction::NewTransferAssetTransaction(sender, *recipient, nonce,
                                                                                    *value, fee);
                           });
}

awaitable<Result<std::string>> RegisterNameContext(Context ctx, signerRPCClient& signer, std::string name,
                                                   const TransactionConfig* config) {
  auto conf = MergeTransactionConfig(config);
  if (!conf) co_return Fail(conf.error());
  // The two PubKey calls must give views of the same storage, or begin and end would not form a
  // range.
  Bytes registrant(signer.PubKey().begin(), signer.PubKey().end());
  co_return co_await Write(std::move(ctx), signer, std::move(*conf), [&](uint64_t nonce, Fixed64 fee) {
    // The registration fee is a separate argument from the transaction fee, so conf.Fee does not
    // alter it.
    return chain::transaction::NewRegisterNameTransaction(registrant, name, nonce, Fixed64(kNameRegistrationFee),
                                                          fee);
  });
}

awaitable<Result<std::string>> TransferNameContext(Context ctx, signerRPCClient& signer, std::string name,
                                                   Bytes recipientPubKey, const TransactionConfig* config) {
  auto conf = MergeTransactionConfig(config);
  if (!conf) co_return Fail(conf.error());
  Bytes registrant(signer.PubKey().begin(), signer.PubKey().end());
  co_return co_await Write(std::move(ctx), signer, std::move(*conf), [&](uint64_t nonce, Fixed64 fee) {
    // Both keys are Bytes, so the compiler would not notice if they were swapped: current
    // registrant first, new one second.
    return chain::transaction::NewTransferNameTransaction(registrant, recipientPubKey, name, nonce, fee);
  });
}

awaitable<Result<std::string>> DeleteNameContext(Context ctx, signerRPCClient& signer, std::string name,
                                                 const TransactionConfig* config) {
  auto conf = MergeTransactionConfig(config);
  if (!conf) co_return Fail(conf.error());
  Bytes registrant(signer.PubKey().begin(), signer.PubKey().end());
  co_return co_await Write(std::move(ctx), signer, std::move(*conf), [&](uint64_t nonce, Fixed64 fee) {
    // Whether the signer really holds the name is not checked here; the node decides.
    return chain::transaction::NewDeleteNameTransaction(registrant, name, nonce, fee);
  });
}

awaitable<Result<std::string>> SubscribeContext(Context ctx, signerRPCClient& signer, std::string identifier,
                                                std::string topic, uint32_t duration, std::string meta,
                                                const TransactionConfig* config) {
  auto conf = MergeTransactionConfig(config);
  if (!conf) co_return Fail(conf.error());
  Bytes subscriber(signer.PubKey().begin(), signer.PubKey().end());
  co_return co_await Write(std::move(ctx), signer, std::move(*conf), [&](uint64_t nonce, Fixed64 fee) {
    // An empty identifier is passed on as it is and stands for a subscription under the bare
    // public key.
    return chain::transaction::NewSubscribeTransaction(subscriber, identifier, topic, duration, meta, nonce, fee);
  });
}

awaitable<Result<std::string>> UnsubscribeContext(Context ctx, signerRPCClient& signer, std::string identifier,
                                                  std::string topic, const TransactionConfig* config) {
  auto conf = MergeTransactionConfig(config);
  if (!conf) co_return Fail(conf.error());
  Bytes subscriber(signer.PubKey().begin(), signer.PubKey().end());
  co_return co_await Write(std::move(ctx), signer, std::move(*conf), [&](uint64_t nonce, Fixed64 fee) {
    // The subscription is picked by signer key, identifier and topic together, so the identifier
    // must be the one used to subscribe.
    return chain::transaction::NewUnsubscribeTransaction(subscriber, identifier, topic, nonce, fee);
  });
}

}  // namespace karvel::client
