/*
 * Turns plain arguments into unsigned transactions. Every public function fills the protobuf
 * message of its kind and hands it to Build, which packs it as the payload and sets nonce, fee and
 * attributes. Signing comes afterwards. The sender, registrant or subscriber stored here decides
 * who must sign, because GetProgramHashes reads that field back from the payload.
 */
#include "chain/transaction/builders.h"

#include "chain/crypto/hash.h"

namespace karvel::chain::transaction {
namespace {

std::string Str(ByteSpan b) { return common::ToString(b); }

// The message must be the one that belongs to the type, since unpacking later picks the message by
// type alone. A packing error is returned before any random bytes are drawn.
Result<Transaction> Build(pb::PayloadType type, const google::protobuf::MessageLite& msg,
                          uint64_t nonce, Fixed64 fee) {
  auto payload = signature::Pack(type, msg);
  if (!payload) return Fail(payload.error());
  pb::Transaction txn;
  auto* utx = txn.mutable_unsigned_tx();
  *utx->mutable_payload() = std::move(*payload);
  utx->set_nonce(nonce);
  utx->set_fee(fee.GetData());
  // These bytes are part of the hashed content, so two calls with equal arguments give
  // transactions with different hashes.
  utx->set_attributes(common::ToString(crypto::RandomBytes(kAttributeSize)));
  return Transaction(std::move(txn));
}

}  // namespace

// The sender is a program hash, not a public key, and must be that of the signing account, or the
// later comparison with the program code fails.
Result<Transaction> NewTransferAssetTransaction(const Uint160& sender, const Uint160& recipient,
                                                uint64_t nonce, Fixed64 amount, Fixed64 fee) {
  pb::TransferAsset p;
  p.set_sender(Str(sender.Span()));
  p.set_recipient(Str(recipient.Span()));
  p.set_amount(amount.GetData());
  return Build(pb::TRANSFER_ASSET_TYPE, p, nonce, fee);
}

// The registration fee travels inside the payload and the other fee beside it. Both are Fixed64,
// so swapped arguments still compile.
Result<Transaction> NewRegisterNameTransaction(ByteSpan registrant, std::string_view name,
                                               uint64_t nonce, Fixed64 registration_fee,
                                               Fixed64 fee) {
  pb::RegisterName p;
  p.set_registrant(Str(registrant));
  p.set_name(std::string(name));
  p.set_registration_fee(registration_fee.GetData());
  return Build(pb::REGISTER_NAME_TYPE, p, nonce, fee);
}

// The registrant is the signer, not the recipient; both are plain byte spans, so their order
// matters.
Result<Transaction> NewTransferNameTransaction(ByteSpan registrant, ByteSpan recipient,
                                               std::string_view name, uint64_t nonce, Fixed64 fee) {
  pb::TransferName p;
  p.set_name(std::string(name));
  p.set_registrant(Str(registrant));
  p.set_recipient(Str(recipient));
  return Build(pb::TRANSFER_NAME_TYPE, p, nonce, fee);
}

Result<Transaction> NewDeleteNameTransaction(ByteSpan registrant, std::string_view name,
                                             uint64_t nonce, Fixed64 fee) {
  pb::DeleteName p;
  p.set_registrant(Str(registrant));
  p.set_name(std::string(name));
  return Build(pb::DELETE_NAME_TYPE, p, nonce, fee);
}

// The message's bucket field is left unset and therefore reads as 0.
Result<Transaction> NewSubscribeTransaction(ByteSpan subscriber, std::string_view identifier,
                                            std::string_view topic, uint32_t duration,
                                            std::string_view meta, uint64_t nonce, Fixed64 fee) {
  pb::Subscribe p;
  p.set_subscriber(Str(subscriber));
  p.set_identifier(std::string(identifier));
  p.set_topic(std::string(topic));
  p.set_duration(duration);
  p.set_meta(std::string(meta));
  return Build(pb::SUBSCRIBE_TYPE, p, nonce, fee);
}

Result<Transaction> NewUnsubscribeTransaction(ByteSpan subscriber, std::string_view identifier,
                                              std::string_view topic, uint64_t nonce, Fixed64 fee) {
  pb::Unsubscribe p;
  p.set_subscriber(Str(subscriber));
  p.set_identifier(std::string(identifier));
  p.set_topic(std::string(topic));
  return Build(pb::UNSUBSCRIBE_TYPE, p, nonce, fee);
}

Result<Transaction> NewTrickletTransaction(const Uint160& sender, const Uint160& recipient,
                                           uint64_t id, Fixed64 amount, uint32_t txn_expiration,
                                           uint32_t tricklet_expiration) {
  pb::Tricklet p;
  p.set_sender(Str(sender.Span()));
  p.set_recipient(Str(recipient.Span()));
  p.set_id(id);
  p.set_amount(amount.GetData());
  p.set_txn_expiration(txn_expiration);
  p.set_tricklet_expiration(tricklet_expiration);
  // Nothing is cached at this point, so the fee can still be changed through Msg before the first
  // Hash or GetSize.
  return Build(pb::TRICKLET_TYPE, p, 0, Fixed64(0));
}

}  // namespace karvel::chain::transaction
