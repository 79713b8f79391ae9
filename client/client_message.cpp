// The end-to-end message path of a Client: payloads, sealing, routing signatures, batching,
// receiving, replies and receipts.
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "chain/crypto/ed25519.h"
#include "chain/crypto/extra25519.h"
#include "chain/crypto/hash.h"
#include "chain/pb/clientmessage.pb.h"
#include "chain/pb/sigchain.pb.h"
#include "chain/pb/sigchain_encoding.h"
#include "chain/util/address/address.h"
#include "chain/util/log/log.h"
#include "client/client.h"
#include "client/errors.h"
#include "client/rand.h"
#include "client/resolver.h"
#include "client/rpc.h"

namespace karvel::client {

namespace pb = chain::pb;

namespace {

// Envelopes for several recipients carry two nonces back to back, so this size is also the offset
// at which decryptPayload splits them.
constexpr size_t kNonceSize = crypto_secretbox_NONCEBYTES;  // 24
// Flat allowance that sendTimeout adds to the length of each destination string when it sizes a
// message. An envelope of 1000 bytes to a 70-character address counts as 1000 + 70 + 64 = 1134
// bytes.
constexpr size_t kAddrCost = 64;                            // per destination in the size rule

std::string ToStr(chain::common::ByteSpan b) { return std::string(b.begin(), b.end()); }
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The result holds raw random bytes, not printable text. It supplies message ids, nonces and
// per-message keys, so a failure of the random source must reach the caller.
Result<std::string> RandomString(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return Fail(b.error());
  return ToStr(*b);
}

Result<std::string> Deflate(const std::string& in) {
  // compressBound gives the worst-case size, so compress2 cannot run out of room. The same
  // variable then returns the real compressed length, which is why the string is cut to it
  // afterwards.
  uLongf bound = compressBound(static_cast<uLong>(in.size()));
  std::string out(bound, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                     reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()),
                     Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return Fail(Errorf("zlib: compression failed ({})", rc));
  out.resize(bound);
  return out;
}

// Returns the raw 32-byte digest, not hex, because the signing code joins it to other bytes and
// hashes the result again.
std::string Sha256Str(const std::string& s) {
  auto d = chain::crypto::Sha256(chain::common::AsBytes(s));
  return std::string(d.begin(), d.end());
}

// Sets the payload's data from a value; false for no value.
bool FillData(payloads::Payload& p, const PayloadValue& value) {
  // Text is wrapped in a serialized TextData message, while bytes are stored as they are.
  // handleBinaryMessage undoes exactly this wrapping for TEXT, so the two must change together.
  if (auto* text = std::get_if<std::string>(&value)) {
    payloads::TextData td;
    td.set_text(*text);
    p.set_type(payloads::TEXT);
    p.set_data(td.SerializeAsString());
    return true;
  }
  if (auto* bytes = std::get_if<Bytes>(&value)) {
    p.set_type(payloads::BINARY);
    p.set_data(std::string(bytes->begin(), bytes->end()));
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Payloads and sealing

Result<payloads::Payload> newMessagePayload(const PayloadValue& value, const Bytes& messageID, bool noReply) {
  payloads::Payload p;
  if (!FillData(p, value)) return Fail(ErrInvalidPayloadType);
  std::string id(messageID.begin(), messageID.end());
  // The id links a reply to its message: the peer returns it as reply_to_id and the response
  // channels are looked up by it. An id given by the caller is used unchanged; only an empty one
  // is replaced by 8 random bytes.
  if (id.empty()) {
    auto r = RandomString(8);
    if (!r) return Fail(r.error());
    id = *r;
  }
  p.set_message_id(id);
  p.set_no_reply(noReply);
  return p;
}

Result<payloads::Payload> NewReplyPayload(const PayloadValue& value, const Bytes& replyToID) {
  payloads::Payload p;
  // No value means a bare acknowledgement, with a reply id but no data and no message id. This
  // case must come before FillData, which reports false for it and would turn it into
  // ErrInvalidPayloadType.
  if (std::holds_alternative<std::monostate>(value)) {
    p.set_type(payloads::ACK);
    p.set_reply_to_id(std::string(replyToID.begin(), replyToID.end()));
    return p;
  }
  if (!FillData(p, value)) return Fail(ErrInvalidPayloadType);
  p.set_reply_to_id(std::string(replyToID.begin(), replyToID.end()));
  // A payload that answers something is identified by reply_to_id alone. Only with an empty reply
  // id does it get its own random message id, like a new message.
  if (replyToID.empty()) {
    auto r = RandomString(8);
    if (!r) return Fail(r.error());
    p.set_message_id(*r);
  }
  return p;
}

Result<std::pair<std::string, std::string>> encrypt(const std::string& plain, const SharedKey& key) {
  // Each call needs a fresh nonce because the key shared with a peer is reused for all messages to
  // it. Repeating a nonce under one key would expose the relation between two plaintexts and allow
  // forgeries.
  auto nonce = RandomString(kNonceSize);
  if (!nonce) return Fail(nonce.error());
  // The sealed text is longer than the plain text by the 16-byte authentication tag, so 100 bytes
  // become 116.
  std::string sealed(plain.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        reinterpret_cast<const unsigned char*>(nonce->data()), key.data());
  return std::make_pair(std::move(sealed), std::move(*nonce));
}

Result<std::string> decrypt(const std::string& sealed, const SharedKey& key, const std::string& nonce) {
  // Without this check the unsigned subtraction that sizes the plain text would wrap round to a
  // huge allocation.
  if (sealed.size() < crypto_secretbox_MACBYTES) return Fail(ErrDecryptFailed);
  // The library reads a full 24 bytes whatever the envelope supplied. A shorter nonce is filled up
  // with zeros and a longer one is cut, so neither reads nor writes out of bounds.
  std::array<unsigned char, kNonceSize> n{};
  std::copy_n(nonce.begin(), std::min(nonce.size(), kNonceSize), n.begin());
  std::string plain(sealed.size() - crypto_secretbox_MACBYTES, '\0');
  // The tag is verified as part of opening, so a wrong key, a wrong nonce and altered data all end
  // in the same error and no plain text is returned.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                                 n.data(), key.data()) != 0) {
    return Fail(ErrDecryptFailed);
  }
  return plain;
}

awaitable<Status> Message::Reply(PayloadValue value) {
  // A message without a reply function reports success and sends nothing. This applies to messages
  // delivered as replies, since handleBinaryMessage hands those over before it sets the function.
  if (!reply) co_return Status{};
  co_return co_await reply(std::move(value));
}
awaitable<Status> Message::ReplyBinary(Bytes data) { co_return co_await Reply(PayloadValue(std::move(data))); }
awaitable<Status> Message::ReplyText(std::string text) { co_return co_await Reply(PayloadValue(std::move(text))); }

Result<SharedKey> Client::getOrComputeSharedKey(const Bytes& peerPubkey, bool remember) {
  // A cache hit skips the size check and the curve arithmetic. That holds because keys are stored
  // under a peer key only after both have succeeded for it.
  if (auto hit = sharedKeys_.Get(peerPubkey)) return *hit;
  if (peerPubkey.size() != 32) return Fail(ErrInvalidPubkeySize);
  std::array<uint8_t, 32> edPub{};
  std::copy(peerPubkey.begin(), peerPubkey.end(), edPub.begin());
  std::array<uint8_t, 32> curvePub{};
  // Addresses carry Ed25519 signing keys, but the key agreement works on Curve25519, so the peer
  // key is converted first. The conversion can fail, since not every 32-byte string is a usable
  // point.
  if (!chain::crypto::PublicKeyToCurve25519(curvePub, edPub)) return Fail(ErrInvalidPubkey);
  SharedKey key{};
  // libsodium refuses a peer key of small order (the agreement would be all zeros).
  if (crypto_box_beforenm(key.data(), curvePub.data(), curveSecretKey_.data()) != 0) return Fail(ErrInvalidPubkey);
  if (remember) sharedKeys_.Put(peerPubkey, key);
  return key;
}

namespace {
// The public key of an address, as ParseClientAddress reads it, without the client id (a SHA-256
// of the address) that sealing and opening do not use.
Result<Bytes> DestPubkey(const std::string& dest) {
  // The key is the part after the last dot, so "a.b.<hex>" yields <hex>, and a string without a
  // dot is taken whole. The decoded length is not checked here; getOrComputeSharedKey insists on
  // 32 bytes.
  auto dot = dest.rfind('.');
  std::string_view hex = dot == std::string::npos ? std::string_view(dest) : std::string_view(dest).substr(dot + 1);
  auto key = chain::common::HexDecode(hex);
  if (!key) {
    (void)chain::log::Error("Invalid public key string converting to hex");
    return Fail(key.error());
  }
  return std::move(*key);
}
}  // namespace

Result<std::vector<std::string>> Client::encryptPayload(const payloads::Payload& payload,
                                                        const std::vector<std::string>& dests) {
  std::string plain = payload.SerializeAsString();
  std::vector<std::string> out;
  // With one recipient the payload is sealed directly under the shared key. encrypted_key stays
  // empty, and that is how decryptPayload recognises this form.
  if (dests.size() == 1) {
    auto pk = DestPubkey(dests[0]);
    if (!pk) return Fail(pk.error());
    auto key = getOrComputeSharedKey(*pk);
    if (!key) return Fail(key.error());
    auto sealed = encrypt(plain, *key);
    if (!sealed) return Fail(sealed.error());
    payloads::Message env;
    env.set_payload(std::move(sealed->first));
    env.set_encrypted(true);
    env.set_nonce(std::move(sealed->second));
    out.push_back(env.SerializeAsString());
    return out;
  }
  // For several recipients the payload is sealed once under a random 32-byte message key, and only
  // that key is sealed again for each of them. Each envelope therefore repeats the same sealed
  // payload and adds a sealed key of 32 + 16 = 48 bytes.
  auto msgKeyRaw = RandomString(32);
  if (!msgKeyRaw) return Fail(msgKeyRaw.error());
  SharedKey msgKey{};
  std::copy(msgKeyRaw->begin(), msgKeyRaw->end(), msgKey.begin());
  auto sealedPayload = encrypt(plain, msgKey);
  // This copy is finished with once the payload is sealed. msgKeyRaw must survive until the loop
  // below has sealed it for the last recipient.
  sodium_memzero(msgKey.data(), msgKey.size());
  if (!sealedPayload) return Fail(sealedPayload.error());
  for (const auto& dest : dests) {
    auto pk = DestPubkey(dest);
    if (!pk) return Fail(pk.error());
    auto key = getOrComputeSharedKey(*pk);
    if (!key) return Fail(key.error());
    auto sealedKey = encrypt(*msgKeyRaw, *key);
    if (!sealedKey) return Fail(sealedKey.error());
    payloads::Message env;
    // Copied, not moved, because the next recipient's envelope needs the same sealed payload.
    env.set_payload(sealedPayload->first);
    env.set_encrypted(true);
    // The order is part of the format: first the 24-byte nonce of the sealed key, then the 24-byte
    // nonce of the payload, 48 bytes in all. decryptPayload splits at byte 24.
    env.set_nonce(sealedKey->second + sealedPayload->second);
    env.set_encrypted_key(std::move(sealedKey->first));
    out.push_back(env.SerializeAsString());
  }
  sodium_memzero(msgKeyRaw->data(), msgKeyRaw->size());
  return out;
}

Result<std::string> Client::decryptPayload(const payloads::Message& envelope, const std::string& src) {
  auto pk = DestPubkey(src);
  if (!pk) return Fail(pk.error());
  // Anyone can send from a new key: only a key whose message opened is remembered.
  auto key = getOrComputeSharedKey(*pk, false);
  if (!key) return Fail(key.error());
  const std::string& nonce = envelope.nonce();
  Result<std::string> plain;
  if (!envelope.encrypted_key().empty()) {
    // substr throws when its start lies beyond the end of the string, so a nonce of fewer than 24
    // bytes has to be refused before the split below.
    if (nonce.size() < kNonceSize) return Fail(ErrDecryptFailed);
    std::string keyNonce = nonce.substr(0, kNonceSize);
    std::string payloadNonce = nonce.substr(kNonceSize, kNonceSize);
    auto msgKeyRaw = decrypt(envelope.encrypted_key(), *key, keyNonce);
    if (!msgKeyRaw) return Fail(msgKeyRaw.error());
    SharedKey msgKey{};
    std::copy_n(msgKeyRaw->begin(), std::min<size_t>(32, msgKeyRaw->size()), msgKey.begin());
    plain = decrypt(envelope.payload(), msgKey, payloadNonce);
    sodium_memzero(msgKey.data(), msgKey.size());
  } else {
    plain = decrypt(envelope.payload(), *key, nonce.substr(0, std::min(nonce.size(), kNonceSize)));
  }
  if (plain) sharedKeys_.Put(*pk, *key);
  return plain;
}

// ---------------------------------------------------------------------------------------------
// Destinations

awaitable<Result<std::string>> Client::lookupRegistrant(Context ctx, std::string name) {
  // A configured lookup function replaces the chain query completely: if it fails, its error is
  // returned and the chain is not asked.
  if (registrantLookup_) co_return co_await registrantLookup_(ctx, name);
  // The node's own RPC server first, then the seed list.
  auto r = co_await ChainQueries::GetRegistrantContext(ctx, std::move(name));
  if (!r) co_return Fail(r.error());
  co_return r->registrant;
}

namespace {
// Whether processDest looks dest up: its last part is shorter than a public key.
bool NamesRegistrant(const std::string& dest) {
  if (dest.empty()) return false;
  auto dot = dest.rfind('.');
  std::size_t last = dot == std::string::npos ? dest.size() : dest.size() - dot - 1;
  // A 32-byte public key takes 64 hex characters. For "alice.bob" the last part has 3 characters,
  // so it counts as a name. The threshold must match the one in processDest, or a lookup could run
  // without the time limit that sendTimeout sets up.
  return last < 64;
}
}  // namespace

awaitable<Result<std::string>> Client::processDest(std::string dest, Context ctx) {
  if (dest.empty()) co_return Fail(ErrNoDestination);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // Splits on each dot: "a.b.name" gives "a", "b" and "name". A dot at the end leaves an empty
    // last part, which then goes to the lookup as a name.
    auto dot = dest.find('.', start);
    parts.push_back(dest.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Only the length is tested here. Whether the part is valid hex comes out later, when the
  // address is parsed or its key decoded.
  if (parts.back().size() >= 64) co_return dest;
  auto reg = co_await lookupRegistrant(ctx, parts.back());
  if (!reg) co_return Fail(reg.error());
  if (reg->empty()) co_return Fail(ErrInvalidPubkeyOrName);
  // Only the name is replaced and the identifier before it is kept, so "a.b.name" becomes "a.b."
  // followed by the registrant's key.
  parts.back() = *reg;
  std::string joined;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) joined += ".";
    joined += parts[i];
  }
  co_return joined;
}

awaitable<Result<std::vector<std::string>>> Client::processDests(std::vector<std::string> dests, Context ctx) {
  std::vector<std::string> out;
  // An empty list succeeds with an empty result, unlike a list whose entries all fail, which ends
  // in ErrInvalidDestination.
  if (dests.empty()) co_return out;
  for (auto& d : dests) {
    auto r = co_await processDest(d, ctx);
    if (!r) {
      // One bad destination does not stop the others. The result can therefore be shorter than the
      // input, and positions in the two lists need not match.
      log::Printf("Processing destination {} error: {}", EscapeForLog(d), EscapeForLog(r.error().Message()));
      continue;
    }
    out.push_back(std::move(*r));
  }
  if (out.empty()) co_return Fail(ErrInvalidDestination);
  co_return out;
}

// ---------------------------------------------------------------------------------------------
// Outbound messages

Result<std::shared_ptr<const Client::ParsedDest>> Client::parseDest(const std::string& dest) {
  {
    // A cache of one entry, which serves repeated sends to the same peer. The lock is not held
    // while parsing, so two callers may parse at once and the later one stays cached. Each keeps a
    // valid object, because a replaced entry lives on through its shared pointer.
    std::lock_guard lk(signingMu_);
    if (lastDest_ && lastDest_->dest == dest) return lastDest_;
  }
  auto parsed = chain::address::ParseClientAddress(dest);
  if (!parsed) return Fail(parsed.error());
  auto fresh = std::make_shared<ParsedDest>();
  fresh->dest = dest;
  fresh->id.assign(parsed->client_id.begin(), parsed->client_id.end());
  fresh->pubkey = ToStr(parsed->public_key);
  std::lock_guard lk(signingMu_);
  lastDest_ = fresh;
  return std::shared_ptr<const ParsedDest>(std::move(fresh));
}

Result<std::string> Client::newOutboundMessage(const std::vector<std::string>& dests,
                                               std::vector<std::string> envelopes, uint32_t maxHoldingSeconds) {
  std::string nodePubkeyHex;
  std::string blockHashHex;
  {
    // Both values are copied under one lock so that they belong together, and the lock is released
    // before the decoding and signing below.
    std::shared_lock lk(lock_);
    if (!node_) return Fail(ErrNilWebsocketConn);
    nodePubkeyHex = node_->PubKey;
    blockHashHex = sigChainBlockHash_;
  }
  // What every message to this node shares is decoded once per node and block hash.
  std::shared_ptr<const SigningInputs> in;
  {
    std::lock_guard lk(signingMu_);
    if (signing_ && signing_->nodePubkeyHex == nodePubkeyHex && signing_->blockHashHex == blockHashHex) in = signing_;
  }
  if (!in) {
    // The new inputs are filled in completely before they are published under signingMu_, and
    // published objects are not changed afterwards. If a decode fails, the previous cache entry
    // stays in place.
    auto fresh = std::make_shared<SigningInputs>();
    fresh->nodePubkeyHex = nodePubkeyHex;
    fresh->blockHashHex = blockHashHex;
    auto nodePubkey = chain::common::HexDecode(nodePubkeyHex);
    if (!nodePubkey) return Fail(nodePubkey.error());
    fresh->nodePubkey = ToStr(*nodePubkey);
    // The chain's first element names the connected node as the next hop. Its unsigned encoding
    // goes into the digest of each signature, so it is worth keeping with the node's key.
    pb::SigChainElem elem;
    elem.set_next_pubkey(fresh->nodePubkey);
    chain::serialization::BufferWriter ew;
    if (auto st = pb::SerializationUnsigned(elem, ew); !st) return Fail(st.error());
    fresh->elemUnsigned = ToStr(ew.Data());
    if (!blockHashHex.empty()) {
      auto bh = chain::common::HexDecode(blockHashHex);
      if (!bh) return Fail(bh.error());
      fresh->blockHash = ToStr(*bh);
    }
    std::lock_guard lk(signingMu_);
    signing_ = fresh;
    in = std::move(fresh);
  }
  pb::SigChainElem elem;
  elem.set_next_pubkey(in->nodePubkey);
  const std::string& elemUnsigned = in->elemUnsigned;
  const std::string& blockHash = in->blockHash;

  // One nonce serves all destinations of this message. The signed metadata covers it together with
  // the block hash, so the outer message must carry the same two values.
  uint32_t nonce = randUint32();

  pb::OutboundMessage out;
  for (size_t i = 0; i < dests.size(); i++) {
    auto parsed = parseDest(dests[i]);
    if (!parsed) return Fail(parsed.error());
    const ParsedDest& dest = **parsed;
    // Callers pass either one envelope that all destinations share or exactly one per destination
    // in the same order. Any other count would index past the end or pair a destination with
    // someone else's envelope.
    const std::string& env = envelopes.size() == 1 ? envelopes[0] : envelopes[i];
    pb::SigChain sc;
    sc.set_nonce(nonce);
    sc.set_data_size(static_cast<uint32_t>(env.size()));
    sc.set_block_hash(blockHash);
    sc.set_src_id(addressID_);
    sc.set_src_pubkey(ToStr(publicKey_));
    sc.set_dest_id(dest.id);
    sc.set_dest_pubkey(dest.pubkey);
    *sc.add_elems() = elem;
    chain::serialization::BufferWriter mw;
    if (auto st = pb::SerializationMetadata(sc, mw); !st) return Fail(st.error());
    // The signed value is SHA-256(SHA-256(metadata) + element). The metadata includes the
    // destination and the envelope size, so each destination needs its own signature even when the
    // envelope is shared.
    std::string digestInput = Sha256Str(ToStr(mw.Data())) + elemUnsigned;
    auto sig = chain::crypto::Sign(account_.PrivKey(), chain::common::AsBytes(Sha256Str(digestInput)));
    if (!sig) return Fail(sig.error());
    out.add_dests(dests[i]);
    out.add_signatures(ToStr(*sig));
  }
  // Several envelopes repeat the same sealed payload, which zlib can shrink. A single sealed
  // envelope looks like random data and would gain nothing.
  const bool compress = envelopes.size() > 1;
  for (auto& env : envelopes) out.add_payloads(std::move(env));
  out.set_max_holding_seconds(maxHoldingSeconds);
  out.set_nonce(nonce);
  out.set_block_hash(blockHash);
  return newClientMessage(out.SerializeAsString(), compress);
}

Result<std::string> Client::newClientMessage(std::string outbound, bool compress) {
  pb::ClientMessage cm;
  cm.set_message_type(pb::OUTBOUND_MESSAGE);
  if (compress) {
    auto z = Deflate(outbound);
    if (!z) return Fail(z.error());
    cm.set_message(std::move(*z));
    cm.set_compression_type(pb::COMPRESSION_ZLIB);
  } else {
    cm.set_message(std::move(outbound));
    cm.set_compression_type(pb::COMPRESSION_NONE);
  }
  return cm.SerializeAsString();
}

awaitable<Status> Client::sendTimeout(std::vector<std::string> dests, payloads::Payload payload, bool encrypted,
                                      int32_t maxHoldingSeconds, std::chrono::milliseconds writeTimeout) {
  // Only a destination that names a registrant is looked up, and only its lookup needs the time
  // limit: a deadline costs its timer thread two wake-ups, which every message paid before.
  Context ctx = Context::Background();
  // Does nothing by default, so that cancel can be called below whether or not a deadline was set.
  CancelFunc cancel = [] {};
  if (std::any_of(dests.begin(), dests.end(), NamesRegistrant)) {
    std::tie(ctx, cancel) = WithTimeout(Context::Background(), std::chrono::milliseconds(config_.RPCTimeout));
  }
  auto processed = co_await processDests(std::move(dests), ctx);
  cancel();
  if (!processed) co_return Fail(processed.error());
  // Having nobody to send to is a success, so publishing to a topic without subscribers returns no
  // error.
  if (processed->empty()) co_return Status{};
  const auto& to = *processed;
  // A reply to this message is heard only from these destinations.
  if (!payload.message_id().empty()) responseChannels_->AllowSources(payload.message_id(), to);

  std::vector<std::string> envelopes;
  if (encrypted) {
    auto e = encryptPayload(payload, to);
    if (!e) co_return Fail(e.error());
    envelopes = std::move(*e);
  } else {
    payloads::Message env;
    // Without encryption the bytes are the same for everyone, so a single envelope is built
    // however many destinations there are.
    env.set_payload(payload.SerializeAsString());
    env.set_encrypted(false);
    envelopes.push_back(env.SerializeAsString());
  }
  // A plain cast would turn -1 into 4294967295 seconds, so negative values are raised to 0 first.
  uint32_t hold = maxHoldingSeconds < 0 ? 0 : static_cast<uint32_t>(maxHoldingSeconds);

  struct Batch {
    std::vector<std::string> dests;
    std::vector<std::string> envelopes;
  };
  std::vector<Batch> batches;
  const size_t limit = kMaxClientMessageSize;
  if (envelopes.size() == 1) {
    // A shared envelope counts once and each address counts separately: 2000 bytes to three
    // 70-character addresses make 2000 + 3 * (70 + 64) = 2402. This form is never split, so
    // exceeding the limit is an error.
    size_t size = envelopes[0].size();
    for (const auto& d : to) size += d.size() + kAddrCost;
    if (size > limit) co_return Fail(ErrMessageOversize);
    batches.push_back(Batch{to, std::move(envelopes)});
  } else {
    Batch cur;
    size_t running = 0;
    for (size_t i = 0; i < to.size(); i++) {
      size_t item = envelopes[i].size() + to[i].size() + kAddrCost;
      if (item > limit) co_return Fail(ErrMessageOversize);
      // Batches are filled greedily in order. With a limit of 100, items of 40, 50 and 30 give 40,
      // then 90, then 120, so the first two form a batch and the third starts another with 30.
      // Since no single item exceeds the limit, the first one cannot push an empty batch.
      if (running + item > limit) {
        batches.push_back(std::move(cur));
        // The moved-from batch has no dependable content, so it is replaced before it is filled
        // again.
        cur = Batch{};
        running = 0;
      }
      cur.dests.push_back(to[i]);
      cur.envelopes.push_back(std::move(envelopes[i]));
      running += item;
    }
    batches.push_back(std::move(cur));
  }

  std::vector<std::string> frames;
  // All frames are built and signed before the first one is written, so a bad address or a signing
  // error sends nothing at all.
  for (auto& b : batches) {
    auto m = newOutboundMessage(b.dests, std::move(b.envelopes), hold);
    if (!m) co_return Fail(m.error());
    frames.push_back(std::move(*m));
  }
  if (batches.size() > 1) {
    log::Printf("Client message size is greater than {} bytes, split into {} batches.", kMaxClientMessageSize,
                batches.size());
  }
  for (auto& f : frames) {
    // Frames go out one after another and the first failure ends the loop. Destinations in earlier
    // batches may then already have been served although the caller gets an error.
    auto w = co_await writeMessage(std::move(f), writeTimeout);
    if (!w) co_return Fail(w.error());
  }
  co_return Status{};
}

awaitable<Status> Client::send(std::vector<std::string> dests, payloads::Payload payload, bool encrypted,
                               int32_t maxHoldingSeconds) {
  co_return co_await sendTimeout(std::move(dests), std::move(payload), encrypted, maxHoldingSeconds,
                                 std::chrono::milliseconds(config_.WsWriteTimeout));
}

awaitable<Result<std::shared_ptr<client::OnMessage>>> Client::SendPayload(StringArray dests, payloads::Payload payload,
                                                                          const MessageConfig* config) {
  auto conf = MergeMessageConfig(config_.MessageConfig, config);
  if (!conf) co_return Fail(conf.error());
  // Resolving has its own time limit, which is released before sending starts, so a slow resolver
  // does not use up the time allowed for the write.
  auto [rctx, rcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(config_.ResolverTimeout));
  auto resolved = co_await ResolveDests(rctx, dests.Elems(), resolvers_, config_.ResolverDepth);
  rcancel();
  if (!resolved) co_return Fail(resolved.error());
  auto holder = std::make_shared<client::OnMessage>(ex_, 1);
  // Registered before sending, so that a fast reply cannot arrive before its entry.
  bool added = false;
  if (!conf->NoReply) added = responseChannels_->Add(payload.message_id(), holder);
  // The payload is passed as a copy because its message id is still needed below if the send
  // fails.
  auto st = co_await sendTimeout(std::move(*resolved), payload, !conf->Unencrypted, conf->MaxHoldingSeconds,
                                 std::chrono::milliseconds(config_.WsWriteTimeout));
  if (!st) {
    // The entry is withdrawn only if this call added it. Otherwise a failed send could remove an
    // entry registered by another call with the same id.
    if (added) responseChannels_->Take(payload.message_id());
    co_return Fail(st.error());
  }
  co_return holder;
}

awaitable<Result<std::shared_ptr<client::OnMessage>>> Client::Send(StringArray dests, PayloadValue value,
                                                                   const MessageConfig* config) {
  auto conf = MergeMessageConfig(config_.MessageConfig, config);
  if (!conf) co_return Fail(conf.error());
  auto payload = newMessagePayload(value, conf->MessageID, conf->NoReply);
  if (!payload) co_return Fail(payload.error());
  // The merged settings are passed on as the override, so SendPayload merges them with the
  // client's defaults a second time. The message id is already fixed in the payload by then.
  co_return co_await SendPayload(std::move(dests), std::move(*payload), &*conf);
}

awaitable<Result<std::shared_ptr<client::OnMessage>>> Client::SendBinary(StringArray dests, Bytes data,
                                                                         const MessageConfig* config) {
  co_return co_await Send(std::move(dests), PayloadValue(std::move(data)), config);
}

awaitable<Result<std::shared_ptr<client::OnMessage>>> Client::SendText(StringArray dests, std::string text,
                                                                       const MessageConfig* config) {
  co_return co_await Send(std::move(dests), PayloadValue(std::move(text)), config);
}

awaitable<Status> Client::Publish(std::string topic, PayloadValue value, const MessageConfig* config) {
  auto conf = MergeMessageConfig(config_.MessageConfig, config);
  if (!conf) co_return Fail(conf.error());
  // Published messages are always marked as needing no reply, whatever the configuration says, and
  // no response channel is registered for them.
  auto payload = newMessagePayload(value, conf->MessageID, true);
  if (!payload) co_return Fail(payload.error());
  int offset = conf->Offset;
  int limit = conf->Limit;
  std::vector<std::string> dests;
  bool first = true;
  for (;;) {
    // With a limit of 1000 and 2300 subscribers, the offsets are 0, 1000 and 2000 and the last
    // page holds 300. Exactly 2000 subscribers also take a third, empty page. The transaction pool
    // is requested with the first page only, so its entries are not added again for each page.
    auto page = co_await GetSubscribers(topic, offset, limit, false, first && conf->TxPool, Bytes{});
    if (!page) co_return Fail(page.error());
    for (const auto& [addr, meta] : page->subscribers.Map()) dests.push_back(addr);
    if (first && conf->TxPool) {
      for (const auto& [addr, meta] : page->subscribersInTxPool.Map()) dests.push_back(addr);
    }
    first = false;
    // A page shorter than the limit is the last one (a limit of 0 would never end).
    if (limit <= 0 || static_cast<int>(page->subscribers.Len()) < limit) break;
    offset += limit;
  }
  co_return co_await send(std::move(dests), std::move(*payload), !conf->Unencrypted, conf->MaxHoldingSeconds);
}

awaitable<Status> Client::PublishBinary(std::string topic, Bytes data, const MessageConfig* config) {
  co_return co_await Publish(std::move(topic), PayloadValue(std::move(data)), config);
}

awaitable<Status> Client::PublishText(std::string topic, std::string text, const MessageConfig* config) {
  co_return co_await Publish(std::move(topic), PayloadValue(std::move(text)), config);
}

// ---------------------------------------------------------------------------------------------
// Writing

Error Client::writeFailed(const std::shared_ptr<WsConn>& conn, const Error& e) {
  // Only a failure on the current connection asks for a reconnect. A late failure from a
  // connection that has already been replaced must not bring down its successor.
  if (!IsClosed() && GetConn() == conn) signalReconnect(std::nullopt);
  // Until the reconnect replaces it, every write on this connection fails the same way: one
  // line for the connection, and the callers (a session logs each failed packet) stay quiet.
  if (conn->FirstWriteFailure() && !IsClosed()) {
    log::Printf("Write to node {} failed: {}", EscapeForLog(conn->Addr()), EscapeForLog(e.Message()));
  }
  // The wrapper marks the error as already logged but keeps its message and its timeout and
  // temporary flags, so callers can still tell the kinds of failure apart.
  return Error::Wrap(ErrAlreadyLogged(), e.Message(), ErrorOpts{.timeout = e.Timeout(), .temporary = e.Temporary()});
}

awaitable<Status> Client::writeMessage(std::string data, std::chrono::milliseconds writeTimeout) {
  // The connection is fetched once and kept for the whole write. writeFailed needs this same
  // pointer to see whether the connection is still the current one.
  auto conn = GetConn();
  if (!conn) co_return Fail(ErrNilWebsocketConn);
  // The time-out runs from the write's turn on the connection, not from now: under load writes
  // queue behind each other, and a deadline taken here would pass while this one waits.
  std::optional<Clock::duration> timeout;
  // A time-out of zero or less leaves the optional empty, which means a write without a time
  // limit.
  if (writeTimeout.count() > 0) timeout = writeTimeout;
  auto st = co_await conn->Write(WsConn::FrameKind::Binary, std::move(data), timeout);
  if (!st) co_return Fail(writeFailed(conn, st.error()));
  co_return Status{};
}

// ---------------------------------------------------------------------------------------------
// Receiving

namespace {

// The parameters are taken by value because this coroutine can outlive the message and the
// function object that started it. The weak pointer lets an application keep a message without
// keeping the client alive.
awaitable<Status> ReplyTo(std::weak_ptr<Client> weak, std::string src, Bytes messageID, bool encrypted,
                          PayloadValue value) {
  // The strong pointer is held until the send has finished, so the client cannot be destroyed in
  // the middle of a reply.
  auto c = weak.lock();
  if (!c) co_return Fail("client is closed");
  auto payload = NewReplyPayload(value, messageID);
  if (!payload) co_return Fail(payload.error());
  std::vector<std::string> dests{std::move(src)};
  co_return co_await c->sendTimeout(std::move(dests), std::move(*payload), encrypted, 0,
                                    std::chrono::milliseconds(c->getConfig().WsWriteTimeout));
}

}  // namespace

void Client::sendReceipt(const std::string& prevHash) {
  // The unsigned encoding of an empty element is the same for every receipt.
  static const Result<std::string> emptyElem = []() -> Result<std::string> {
    pb::SigChainElem empty;
    chain::serialization::BufferWriter ew;
    if (auto st = pb::SerializationUnsigned(empty, ew); !st) return Fail(st.error());
    return ToStr(ew.Data());
  }();
  // The static is computed once, so a failure there would be permanent: each later receipt would
  // log it and send nothing.
  if (!emptyElem) {
    log::Println(EscapeForLog(emptyElem.error().Message()));
    return;
  }
  // Built like the digest in newOutboundMessage, except that the previous hash takes the place of
  // the metadata and the element is empty.
  std::string digest = Sha256Str(Sha256Str(prevHash) + *emptyElem);
  auto sig = chain::crypto::Sign(account_.PrivKey(), chain::common::AsBytes(digest));
  if (!sig) {
    log::Println(EscapeForLog(sig.error().Message()));
    return;
  }
  pb::Receipt receipt;
  receipt.set_prev_hash(prevHash);
  receipt.set_signature(ToStr(*sig));
  pb::ClientMessage cm;
  cm.set_message_type(pb::RECEIPT);
  cm.set_message(receipt.SerializeAsString());
  cm.set_compression_type(pb::COMPRESSION_NONE);
  auto conn = GetConn();
  if (!conn) {
    if (!IsClosed()) log::Println(EscapeForLog(ErrNilWebsocketConn.Message()));
    return;
  }
  std::optional<Clock::duration> timeout;
  if (config_.WsWriteTimeout > 0) timeout = std::chrono::milliseconds(config_.WsWriteTimeout);
  // Queued behind the connection's other frames without waiting here: the read loop goes on.
  conn->WriteThen(WsConn::FrameKind::Binary, cm.SerializeAsString(), timeout,
                  [weak = weak_from_this(), weakConn = std::weak_ptr<WsConn>(conn)](Status w) {
                    // Both pointers are weak so that a callback waiting in the queue does not keep
                    // the client or its connection alive. If either is gone, or the write
                    // succeeded, there is nothing to report.
                    auto self = weak.lock();
                    auto conn = weakConn.lock();
                    if (!self || !conn || w) return;
                    // A receipt goes out for every message received: a dropped connection is
                    // reported once, by writeFailed.
                    auto e = self->writeFailed(conn, w.error());
                    if (!self->IsClosed() && !AlreadyLogged(e)) log::Println(EscapeForLog(e.Message()));
                  });
}

awaitable<Status> Client::handleBinaryMessage(std::string data) {
  pb::ClientMessage cm;
  if (!cm.ParseFromString(data)) co_return Fail("proto: cannot parse client message");
  // Other message types are ignored without an error.
  if (cm.message_type() != pb::INBOUND_MESSAGE) co_return Status{};
  pb::InboundMessage in;
  if (!in.ParseFromString(cm.message())) co_return Fail("proto: cannot parse inbound message");
  // The receipt goes out before the envelope is parsed or opened, so it confirms arrival only. A
  // message that fails to decrypt afterwards has still been acknowledged.
  if (!in.prev_hash().empty()) sendReceipt(in.prev_hash());
  payloads::Message env;
  if (!env.ParseFromString(in.payload())) co_return Fail("proto: cannot parse payload envelope");
  std::string plain;
  if (env.encrypted()) {
    // The key is derived from the public key in the source address, so a message sealed with a
    // different sender's key does not open under this source.
    auto p = decryptPayload(env, in.src());
    if (!p) co_return Fail(p.error());
    plain = std::move(*p);
  } else {
    if (!config_.AllowUnencrypted) co_return Fail(ErrUnencrypted);
    plain = env.payload();
  }
  payloads::Payload payload;
  if (!payload.ParseFromString(plain)) co_return Fail("proto: cannot parse payload");
  auto msg = std::make_shared<Message>();
  msg->Src = in.src();
  // TEXT is unwrapped from TextData, ACK leaves the data empty, and other types pass their bytes
  // through unchanged. A type unknown here therefore still reaches the application with its number
  // in Type.
  switch (payload.type()) {
    case payloads::TEXT: {
      payloads::TextData td;
      if (!td.ParseFromString(payload.data())) co_return Fail("proto: cannot parse text data");
      msg->Data = ToBytes(td.text());
      break;
    }
    case payloads::ACK:
      break;
    default:
      msg->Data = ToBytes(payload.data());
  }
  msg->Type = static_cast<int32_t>(payload.type());
  msg->Encrypted = env.encrypted();
  msg->MessageID = ToBytes(payload.message_id());
  msg->NoReply = payload.no_reply();

  // Replies end here: they go to the waiting holder and not to the general OnMessage queue.
  if (!payload.reply_to_id().empty()) {
    // A reply goes only to whoever waits for it; nobody waiting means it is dropped.
    if (auto holder = responseChannels_->TakeReply(payload.reply_to_id(), msg->Src)) holder->receive(msg, false);
    co_return Status{};
  }
  if (msg->NoReply) {
    msg->reply = [](PayloadValue) -> awaitable<Status> { co_return Status{}; };
  } else {
    // The function captures copies of the few fields it needs instead of the message itself. A
    // message whose own reply function held a shared pointer to it would never be freed.
    std::weak_ptr<Client> weak = weak_from_this();
    std::string src = msg->Src;
    Bytes id = msg->MessageID;
    // A reply uses the same mode as the message it answers, so a plain message gets a plain reply.
    bool encryptedReply = msg->Encrypted;
    msg->reply = [weak, src, id, encryptedReply](PayloadValue v) {
      return ReplyTo(weak, src, id, encryptedReply, std::move(v));
    };
  }
  // The lock is held across both the test and the delivery, so code that sets isClosed_ under the
  // exclusive lock cannot run between them.
  std::shared_lock lk(lock_);
  if (!isClosed_) OnMessage->receive(std::move(msg), true);
  co_return Status{};
}

}  // namespace karvel::client
