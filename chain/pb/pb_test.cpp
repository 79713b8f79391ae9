/*
 * Pins the bytes of the protobuf messages and of the hand-written encodings for payloads and
 * signature chains. The expected values are literal hex, so a renumbered field or a reordered
 * write fails even when encoding and decoding still agree with each other. Encode collects a
 * successful encoding in memory, while FailingWriter makes one chosen write fail to show that an
 * encoder stops there.
 */
#include <gtest/gtest.h>

#include "chain/common/bytes.h"
#include "chain/pb/clientmessage.pb.h"
#include "chain/pb/nodemessage.pb.h"
#include "chain/pb/payload_encoding.h"
#include "chain/pb/sigchain_encoding.h"
#include "chain/pb/transaction.pb.h"

namespace karvel::chain::pb {
namespace {

using common::HexEncode;

std::string Hex(const std::string& s) { return HexEncode(common::AsBytes(s)); }

// Runs f on a fresh in-memory writer and returns the written bytes as hex. f has to return
// something EXPECT_TRUE accepts, so the callers below turn the Status into a bool. A failure is
// recorded without ending the test, and whatever was written by then is still returned.
template <typename F>
std::string Encode(F&& f) {
  serialization::BufferWriter w;
  EXPECT_TRUE(f(w));
  return HexEncode(w.Data());
}

// Fails the n-th write (0-based) and counts the attempts.
class FailingWriter final : public serialization::Writer {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  Status Write(common::ByteSpan) override {
    // The count is compared before it is raised: with fail_at 2 the third call fails and calls_ is
    // then 3. Later calls would succeed, so a calls_ above fail_at + 1 means the encoder carried
    // on after the error.
    if (calls_++ == fail_at_) return Fail(err_);
    return {};
  }
  int calls_ = 0;
  int fail_at_;
  // Kept as a member so that a test can compare the error it gets back with this very one.
  Error err_ = Error::New("sink full");
};

TEST(ProtoWire, ZeroFieldsAreLeftOut) {
  ClientMessage cm;
  cm.set_message_type(OUTBOUND_MESSAGE);
  cm.set_compression_type(COMPRESSION_NONE);
  cm.set_message("ab");
  // 12 is field 2 with wire type 2 (2 * 8 + 2), 02 the length, 61 62 the text. Both enums hold
  // their zero value and so add no bytes.
  EXPECT_EQ(Hex(cm.SerializeAsString()), "12026162");  // only field 2

  Payload p;
  p.set_type(COINBASE_TYPE);
  p.set_data("x");
  EXPECT_EQ(Hex(p.SerializeAsString()), "120178");
  Payload back;
  ASSERT_TRUE(back.ParseFromString(p.SerializeAsString()));
  // The type was never on the wire; it reads back as COINBASE_TYPE because that is the enum's zero
  // value.
  EXPECT_EQ(back.type(), COINBASE_TYPE);

  Transaction txn;
  txn.mutable_unsigned_tx()->set_attributes("a");
  // unsigned_tx carries only attributes (field 4): no nonce, no fee.
  EXPECT_EQ(Hex(txn.SerializeAsString()), "0a03220161");
}

TEST(ProtoWire, AbsentUnsignedTxReadsAsZero) {
  Transaction txn;
  Program* prog = txn.add_programs();
  prog->set_code("c");
  Transaction back;
  ASSERT_TRUE(back.ParseFromString(txn.SerializeAsString()));
  // Only has_unsigned_tx tells an absent record from one full of zeros: the getters below read a
  // default instance and return zeros either way.
  EXPECT_FALSE(back.has_unsigned_tx());
  EXPECT_EQ(back.unsigned_tx().nonce(), 0u);
  EXPECT_EQ(back.unsigned_tx().fee(), 0);
  EXPECT_FALSE(back.unsigned_tx().has_payload());
  EXPECT_EQ(back.unsigned_tx().payload().type(), COINBASE_TYPE);
  ASSERT_EQ(back.programs_size(), 1);
  EXPECT_EQ(back.programs(0).code(), "c");
}

TEST(ProtoWire, MessagesRoundTrip) {
  Tricklet t;
  t.set_sender(std::string(20, '\x01'));
  t.set_recipient(std::string(20, '\x02'));
  // The top bit is set, so an id squeezed through a signed or narrower type would not compare
  // equal below. The negative amount and the largest 32-bit expiration probe the same kind of
  // loss.
  t.set_id(0x8000000000000001ull);
  t.set_amount(-5);
  t.set_txn_expiration(100);
  t.set_tricklet_expiration(0xFFFFFFFFu);
  Tricklet tb;
  ASSERT_TRUE(tb.ParseFromString(t.SerializeAsString()));
  EXPECT_EQ(tb.sender(), t.sender());
  EXPECT_EQ(tb.recipient(), t.recipient());
  EXPECT_EQ(tb.id(), 0x8000000000000001ull);
  EXPECT_EQ(tb.amount(), -5);
  EXPECT_EQ(tb.txn_expiration(), 100u);
  EXPECT_EQ(tb.tricklet_expiration(), 0xFFFFFFFFu);

  OutboundMessage om;
  for (const char* d : {"a.pk1", "b.pk2", "c.pk3"}) om.add_dests(d);
  om.add_payloads("one for all");
  om.set_max_holding_seconds(30);
  om.set_nonce(7);
  om.set_block_hash("bh");
  // The signatures are 64 times 's', 't' and 'u', so index 1 has to come back as all 't', which
  // also proves that order is kept.
  for (int i = 0; i < 3; ++i) om.add_signatures(std::string(64, char('s' + i)));
  OutboundMessage ob;
  ASSERT_TRUE(ob.ParseFromString(om.SerializeAsString()));
  ASSERT_EQ(ob.dests_size(), 3);
  EXPECT_EQ(ob.dests(2), "c.pk3");
  ASSERT_EQ(ob.payloads_size(), 1);
  EXPECT_EQ(ob.signatures(1), std::string(64, 't'));
  EXPECT_EQ(ob.max_holding_seconds(), 30u);

  // Unknown fields are skipped: an InboundMessage read as a Receipt keeps only prev_hash (3 is
  // not a Receipt field; 1 is a string in one and bytes in the other).
  InboundMessage im;
  im.set_src("src");
  im.set_payload("p");
  im.set_prev_hash("h");
  Receipt r;
  ASSERT_TRUE(r.ParseFromString(im.SerializeAsString()));
  // Parsing matches field numbers and wire types, not names: what was set as src comes back as
  // prev_hash, and payload as signature. The parse reports success, so reading bytes as the wrong
  // message type can go unnoticed.
  EXPECT_EQ(r.prev_hash(), "src");
  EXPECT_EQ(r.signature(), "p");
}

TEST(ProtoEnums, NamesAndValues) {
  EXPECT_EQ(PayloadType_Name(TRICKLET_TYPE), "TRICKLET_TYPE");
  EXPECT_EQ(PayloadType_Name(GENERATE_ID_2_TYPE), "GENERATE_ID_2_TYPE");
  PayloadType t;
  ASSERT_TRUE(PayloadType_Parse("ISSUE_ASSET_TYPE", &t));
  EXPECT_EQ(t, 10);
  EXPECT_FALSE(PayloadType_Parse("NO_SUCH_TYPE", &t));
  EXPECT_EQ(SyncState_Name(PERSIST_FINISHED), "PERSIST_FINISHED");
  EXPECT_EQ(static_cast<int>(RECEIPT), 2);
  EXPECT_EQ(static_cast<int>(COMPRESSION_ZLIB), 1);
  EXPECT_EQ(static_cast<int>(HASH), 1);
}

TEST(SigChainEncoding, Vectors) {
  SigChain chain;
  chain.set_nonce(1);
  chain.set_data_size(2);
  // 4 bytes of nonce, 4 of data_size, then one zero length byte for each of the five empty fields:
  // 13 bytes.
  EXPECT_EQ(Encode([&](auto& w) { return SerializationMetadata(chain, w).has_value(); }),
            "01000000020000000000000000");

  chain.set_block_hash("\xAA");
  chain.set_src_id("s");
  chain.set_src_pubkey(std::string(32, '\x01'));
  chain.set_dest_id("d");
  chain.set_dest_pubkey("k");
  // An element is added only to show that it leaves the metadata bytes unchanged.
  chain.add_elems()->set_id("ignored");
  EXPECT_EQ(Encode([&](auto& w) { return SerializationMetadata(chain, w).has_value(); }),
            "0100000002000000" "01aa" "0173" "20" + Hex(std::string(32, '\x01')) + "0164" "016b");

  SigChainElem elem;
  // An empty element still takes three bytes: a zero length for id, a zero length for next_pubkey
  // and the mining byte. The empty vrf adds none.
  EXPECT_EQ(Encode([&](auto& w) { return SerializationUnsigned(elem, w).has_value(); }), "000000");

  elem.set_next_pubkey(std::string(32, '\x07'));
  // 1 byte for the empty id, 1 for the length 0x20, 32 for the key and 1 for mining make the 35
  // bytes checked below.
  std::string want = "0020" + Hex(std::string(32, '\x07')) + "00";
  EXPECT_EQ(Encode([&](auto& w) { return SerializationUnsigned(elem, w).has_value(); }), want);
  EXPECT_EQ(want.size() / 2, 35u);

  // signature, sig_algo and proof never change it; vrf is appended raw; mining is one byte.
  elem.set_signature("sig");
  elem.set_sig_algo(HASH);
  elem.set_proof("proof");
  EXPECT_EQ(Encode([&](auto& w) { return SerializationUnsigned(elem, w).has_value(); }), want);
  elem.set_vrf("12345");
  elem.set_mining(true);
  elem.set_id("i");
  EXPECT_EQ(Encode([&](auto& w) { return SerializationUnsigned(elem, w).has_value(); }),
            "0169" "20" + Hex(std::string(32, '\x07')) + "01" + Hex("12345"));
}

TEST(SigChainEncoding, StopsAtFailingField) {
  SigChain chain;
  SigChainElem elem;
  elem.set_id("i");
  elem.set_next_pubkey("k");
  elem.set_vrf("v");
  // Metadata takes 2 integer writes and 2 writes per byte string: fail the block_hash length.
  FailingWriter w(2);
  auto st = SerializationMetadata(chain, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), w.err_);
  // Writes 0 and 1 are the two integers and write 2 is the failing length; a count of 3 shows that
  // nothing was tried after it.
  EXPECT_EQ(w.calls_, 3);

  FailingWriter w2(4);  // id len, id, next_pubkey len, next_pubkey, mining, vrf: fail at mining
  st = SerializationUnsigned(elem, w2);
  ASSERT_FALSE(st);
  EXPECT_EQ(w2.calls_, 5);
}

TEST(PayloadEncoding, RoundTripAndVector) {
  Payload p;
  p.set_type(TRICKLET_TYPE);
  // 253 bytes need the three-byte form of the length prefix: the marker fd, then 253 as fd 00 in
  // little endian. With type 9 as 09000000 in front, the first 7 bytes are the 14 hex digits
  // compared below.
  p.set_data(std::string(253, 'x'));
  serialization::BufferWriter w;
  ASSERT_TRUE(SerializePayload(p, w));
  std::string hex = HexEncode(w.Data());
  EXPECT_EQ(hex.substr(0, 14), "09000000fdfd00");
  EXPECT_EQ(w.Data().size(), 4u + 3u + 253u);

  serialization::BufferReader r(w.Data());
  Payload back;
  ASSERT_TRUE(DeserializePayload(back, r));
  EXPECT_EQ(back.type(), TRICKLET_TYPE);
  EXPECT_EQ(back.data(), p.data());

  // Ten bytes hold the type, the length prefix and only 3 of the 253 data bytes, so it is the data
  // read that fails, not the type read.
  serialization::BufferReader shortr(common::ByteSpan(w.Data().data(), 10));
  EXPECT_FALSE(DeserializePayload(back, shortr));
}

}  // namespace
}  // namespace karvel::chain::pb
