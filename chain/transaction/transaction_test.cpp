/*
 * Tests the transaction and its builders together. Transactions are built, sometimes altered
 * through Msg, then encoded, hashed, signed or decoded, and the results are compared with fixed
 * bytes or with values worked out separately. Several tests depend on the caching rule: a change
 * made through Msg leaves the remembered hash, size and signature check in place, while
 * SetPrograms and Unmarshal drop them. The order of steps inside those tests therefore matters.
 */
#include "chain/transaction/transaction.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chain/crypto/hash.h"
#include "chain/transaction/builders.h"
#include "chain/transaction/testutil_test.h"

namespace karvel::chain::transaction {
namespace {

using common::HexEncode;
using testing::NewAcc;
using testing::SignWith;

// Gives an easily recognised 20-byte value, so swapped or shifted fields show up in the
// comparisons.
Uint160 Filled(uint8_t b) {
  std::array<uint8_t, 20> a;
  a.fill(b);
  return Uint160(a);
}

// Fixed attributes 0 to 31 in place of the random ones, without which the expected bytes and
// hashes could not be constants.
std::string Attr32() {
  std::string a;
  for (int i = 0; i < 32; ++i) a.push_back(static_cast<char>(i));
  return a;
}

// Unpacks the stored payload and checks its kind before taking the message out; std::get would
// throw on a different kind.
template <typename M>
M PayloadAs(const Transaction& txn) {
  auto m = signature::Unpack(txn.Msg().unsigned_tx().payload());
  EXPECT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<M>(*m));
  return std::get<M>(*m);
}

TEST(TransactionEncoding, TrickletVector) {
  auto txn = NewTrickletTransaction(Filled(0x11), Filled(0x22), 300, Fixed64(1), 5, 6);
  ASSERT_TRUE(txn);
  // Both changes go in before the first Hash call, so no remembered value hides them.
  txn->Msg().mutable_unsigned_tx()->set_attributes(Attr32());
  txn->Msg().mutable_unsigned_tx()->set_fee(-2);

  // Each address is a tag, the length 0x14 = 20 and twenty bytes. The id 300 becomes the varint ac
  // 02, since 0x2c + 2 * 128 = 300. The total is 22 + 22 + 3 + 2 + 2 + 2 = 53 bytes.
  std::string payload = "0a14" + std::string(40, '1') + "1214" + std::string(40, '2') +
                        "18ac02" "2001" "2805" "3006";
  // The type takes four bytes, low byte first, then comes the payload length 0x35 = 53. After the
  // payload follow nonce 0, fee -2 in two's complement and the attribute length 0x20 = 32.
  std::string want = "09000000" "35" + payload + "0000000000000000" "feffffffffffffff" "20" +
                     HexEncode(common::AsBytes(Attr32()));
  auto bytes = txn->GetMessage();
  EXPECT_EQ(HexEncode(bytes), want);
  // The parts are type, payload length, payload, nonce, fee, attribute length and attributes, 107
  // bytes together.
  EXPECT_EQ(bytes.size(), 4u + 1 + 53 + 8 + 8 + 1 + 32);

  // The transaction hash is the double SHA-256 of these bytes, the signing hash the single one.
  EXPECT_EQ(txn->Hash().Data(), crypto::DoubleSha256(bytes));
  EXPECT_EQ(signature::GetHashForSigning(*txn), crypto::Sha256(bytes));
  EXPECT_NE(txn->Hash().Data(), signature::GetHashForSigning(*txn));
  // The two constants pin the encoding itself: a change in field order or width fails here even if
  // writing and reading still agree with each other.
  EXPECT_EQ(HexEncode(signature::GetHashForSigning(*txn)),
            "62d81f7611cbf14eec7e9b8e07c16fb7e7cefa3f2d96839514ccd9d6d3eb78bd");
  EXPECT_EQ(txn->Hash().ToHexString(),
            "6a9ae0687ca235569e54f6c726373e71f3da7f2549197959e54d00bd21d514ed");
}

// Parsing and writing the payload again could reorder its fields and so change the hash and break
// the signature. The length 4 is passed explicitly because the data ends in a zero byte, which a
// plain C string would lose.
TEST(TransactionEncoding, PayloadDataIsNeverReencoded) {
  Transaction txn;
  auto* p = txn.Msg().mutable_unsigned_tx()->mutable_payload();
  p->set_type(pb::TRICKLET_TYPE);
  // Field 3 then field 1: not canonical order, kept as stored.
  p->set_data("\x18\x01\x0a\x00", 4);
  // After the four payload bytes come nonce 0, fee 0 and a zero length for the empty attributes.
  EXPECT_EQ(HexEncode(txn.GetMessage()), "09000000" "04" "18010a00" "0000000000000000"
                                         "0000000000000000" "00");
}

TEST(TransactionEncoding, UnsignedRoundTripAndMarshal) {
  auto acc = NewAcc();
  auto txn = NewSubscribeTransaction(acc.PubKey(), "id", "topic", 10, "meta", 7, Fixed64(3));
  ASSERT_TRUE(txn);
  ASSERT_TRUE(SignWith(*txn, acc));

  serialization::BufferWriter w;
  ASSERT_TRUE(txn->SerializeUnsigned(w));
  Transaction back;
  serialization::BufferReader r(w.Data());
  ASSERT_TRUE(back.DeserializeUnsigned(r));
  // Comparing the written bytes covers every unsigned field at once, including the random
  // attributes.
  EXPECT_EQ(back.GetMessage(), w.Data());
  EXPECT_EQ(back.Msg().unsigned_tx().nonce(), 7u);
  EXPECT_EQ(back.Msg().unsigned_tx().fee(), 3);

  auto bytes = txn->Marshal();
  ASSERT_TRUE(bytes);
  Transaction decoded;
  ASSERT_TRUE(decoded.Unmarshal(*bytes));
  // Neither the hash nor the size is part of the encoding; the decoded copy works them out anew.
  EXPECT_EQ(decoded.Hash(), txn->Hash());
  EXPECT_EQ(decoded.GetSize(), bytes->size());
  EXPECT_TRUE(decoded.VerifySignature());
  // Two bytes with the continuation bit set form a tag that never ends.
  EXPECT_FALSE(decoded.Unmarshal("\xff\xff"));

  EXPECT_EQ(Transaction().Marshal().value(), "");
  // One byte short: the attribute length still says 32 but only 31 bytes remain, so reading must
  // fail.
  serialization::BufferReader truncated(common::ByteSpan(w.Data().data(), w.Data().size() - 1));
  EXPECT_FALSE(back.DeserializeUnsigned(truncated));
}

TEST(TransactionCache, HashAndSizeAreComputedOnce) {
  auto txn = NewTrickletTransaction(Filled(1), Filled(2), 1, Fixed64(10), 5, 6);
  ASSERT_TRUE(txn);
  // All three values are taken before the fee changes below, to show which of them follow the
  // change.
  auto sign_hash = signature::GetHashForSigning(*txn);
  auto hash = txn->Hash();
  uint32_t size = txn->GetSize();
  EXPECT_EQ(size, txn->Marshal()->size());

  // Going through Msg does not drop the cache, so the old hash and size are expected to stay.
  txn->Msg().mutable_unsigned_tx()->set_fee(99);
  EXPECT_EQ(txn->Hash(), hash);
  EXPECT_EQ(txn->GetSize(), size);
  EXPECT_NE(signature::GetHashForSigning(*txn), sign_hash);  // not cached

  // Programs are outside the hashed bytes.
  Transaction copy(txn->Msg());
  auto before = copy.Hash();
  copy.SetPrograms({pb::Program()});
  // A new object made from the record starts with no remembered hash, so this one is computed from
  // the content with the program attached.
  EXPECT_EQ(Transaction(copy.Msg()).Hash(), before);

  // The first byte is 9 and the other 31 are zero, a value set by hand rather than computed from
  // the record.
  Uint256 custom(std::array<uint8_t, 32>{9});
  copy.SetHash(custom);
  EXPECT_EQ(copy.Hash(), custom);

  auto sh = copy.ShortHash(common::AsBytes("salt"), 8);
  ASSERT_TRUE(sh);
  // Rebuilds the expected input by hand, the 32 hash bytes and then the salt, to show that the
  // short hash starts from the value given to SetHash.
  std::vector<uint8_t> in(custom.Data().begin(), custom.Data().end());
  for (char c : std::string("salt")) in.push_back(static_cast<uint8_t>(c));
  auto full = crypto::Sha256(in);
  EXPECT_EQ(*sh, std::vector<uint8_t>(full.begin(), full.begin() + 8));
  // 33 is the first size above the 32 bytes of a SHA-256 digest.
  EXPECT_FALSE(copy.ShortHash({}, 33));
}

TEST(Builders, PayloadTypesAndFields) {
  auto acc = NewAcc();
  std::string pk = common::ToString(acc.PubKey());
  // A second key, different from the account's, so that registrant and recipient cannot be
  // confused unnoticed.
  std::string pk2(32, '\x05');
  auto s = Filled(0xA1), r = Filled(0xB2);

  // Nonce and fee differ between most rows, so a builder that passes them in the wrong order is
  // caught. The check lambdas capture the keys and addresses above by reference, which works
  // because they run inside this test.
  struct Case {
    const char* name;
    Result<Transaction> txn;
    pb::PayloadType type;
    uint64_t nonce;
    int64_t fee;
    std::function<void(const Transaction&)> check;
  };
  std::vector<Case> cases;
  cases.push_back({"transfer asset", NewTransferAssetTransaction(s, r, 4, Fixed64(500), Fixed64(2)),
                   pb::TRANSFER_ASSET_TYPE, 4, 2, [&](const Transaction& t) {
                     auto p = PayloadAs<pb::TransferAsset>(t);
                     EXPECT_EQ(p.sender(), common::ToString(s.Span()));
                     EXPECT_EQ(p.recipient(), common::ToString(r.Span()));
                     EXPECT_EQ(p.amount(), 500);
                   }});
  cases.push_back({"register name",
                   NewRegisterNameTransaction(acc.PubKey(), "alice", 5, Fixed64(1000000000), Fixed64(1)),
                   pb::REGISTER_NAME_TYPE, 5, 1, [&](const Transaction& t) {
                     auto p = PayloadAs<pb::RegisterName>(t);
                     EXPECT_EQ(p.registrant(), pk);
                     EXPECT_EQ(p.name(), "alice");
                     EXPECT_EQ(p.registration_fee(), 1000000000);
                   }});
  cases.push_back({"transfer name",
                   NewTransferNameTransaction(acc.PubKey(), common::AsBytes(pk2), "bob", 6, Fixed64(0)),
                   pb::TRANSFER_NAME_TYPE, 6, 0, [&](const Transaction& t) {
                     auto p = PayloadAs<pb::TransferName>(t);
                     EXPECT_EQ(p.name(), "bob");
                     EXPECT_EQ(p.registrant(), pk);
                     EXPECT_EQ(p.recipient(), pk2);
                   }});
  cases.push_back({"delete name", NewDeleteNameTransaction(acc.PubKey(), "carol", 7, Fixed64(3)),
                   pb::DELETE_NAME_TYPE, 7, 3, [&](const Transaction& t) {
                     auto p = PayloadAs<pb::DeleteName>(t);
                     EXPECT_EQ(p.registrant(), pk);
                     EXPECT_EQ(p.name(), "carol");
                   }});
  cases.push_back({"subscribe",
                   NewSubscribeTransaction(acc.PubKey(), "ident", "topic1", 100, "meta text", 8, Fixed64(4)),
                   pb::SUBSCRIBE_TYPE, 8, 4, [&](const Transaction& t) {
                     auto p = PayloadAs<pb::Subscribe>(t);
                     EXPECT_EQ(p.subscriber(), pk);
                     EXPECT_EQ(p.identifier(), "ident");
                     EXPECT_EQ(p.topic(), "topic1");
                     // The builder takes no bucket argument, so the field keeps its protobuf
                     // default.
                     EXPECT_EQ(p.bucket(), 0u);
                     EXPECT_EQ(p.duration(), 100u);
                     EXPECT_EQ(p.meta(), "meta text");
                   }});
  cases.push_back({"unsubscribe", NewUnsubscribeTransaction(acc.PubKey(), "ident", "topic1", 9, Fixed64(5)),
                   pb::UNSUBSCRIBE_TYPE, 9, 5, [&](const Transaction& t) {
                     auto p = PayloadAs<pb::Unsubscribe>(t);
                     EXPECT_EQ(p.subscriber(), pk);
                     EXPECT_EQ(p.identifier(), "ident");
                     EXPECT_EQ(p.topic(), "topic1");
                   }});
  // The largest 64-bit id shows that the value is not narrowed on the way. Nonce and fee are
  // expected to be 0 because the builder takes neither.
  cases.push_back({"tricklet",
                   NewTrickletTransaction(s, r, 0xFFFFFFFFFFFFFFFFull, Fixed64(77), 10, 20),
                   pb::TRICKLET_TYPE, 0, 0, [&](const Transaction& t) {
                     auto p = PayloadAs<pb::Tricklet>(t);
                     EXPECT_EQ(p.sender().size(), 20u);
                     EXPECT_EQ(p.recipient().size(), 20u);
                     EXPECT_EQ(p.sender(), common::ToString(s.Span()));
                     EXPECT_EQ(p.recipient(), common::ToString(r.Span()));
                     EXPECT_EQ(p.id(), 0xFFFFFFFFFFFFFFFFull);
                     EXPECT_EQ(p.amount(), 77);
                     EXPECT_EQ(p.txn_expiration(), 10u);
                     EXPECT_EQ(p.tricklet_expiration(), 20u);
                   }});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the whole test, since the lines after it use the transaction.
    ASSERT_TRUE(c.txn);
    const auto& utx = c.txn->Msg().unsigned_tx();
    EXPECT_EQ(utx.payload().type(), c.type);
    EXPECT_EQ(utx.nonce(), c.nonce);
    EXPECT_EQ(utx.fee(), c.fee);
    EXPECT_EQ(utx.attributes().size(), 32u);
    // Builders leave the transaction unsigned.
    EXPECT_EQ(c.txn->Msg().programs_size(), 0);
    c.check(*c.txn);
  }
}

TEST(Builders, EqualArgumentsGiveDifferentTransactions) {
  auto a = NewTrickletTransaction(Filled(1), Filled(2), 3, Fixed64(4), 5, 6);
  auto b = NewTrickletTransaction(Filled(1), Filled(2), 3, Fixed64(4), 5, 6);
  ASSERT_TRUE(a && b);
  // The payloads are equal, so only the random attributes can make the two hashes differ.
  EXPECT_EQ(a->Msg().unsigned_tx().payload().data(), b->Msg().unsigned_tx().payload().data());
  EXPECT_NE(a->Msg().unsigned_tx().attributes(), b->Msg().unsigned_tx().attributes());
  EXPECT_NE(a->Hash(), b->Hash());
}

TEST(ProgramHashes, SignerByPayloadType) {
  auto acc = NewAcc();
  auto key_hash = program::CreateProgramHash(acc.PubKey());
  // Checks that there is exactly one signer and returns its hash, so each line below compares just
  // the value.
  auto one = [](Result<Transaction> t) {
    EXPECT_TRUE(t);
    auto h = t->GetProgramHashes();
    EXPECT_TRUE(h);
    EXPECT_EQ(h->size(), 1u);
    return h->at(0);
  };
  EXPECT_EQ(one(NewSubscribeTransaction(acc.PubKey(), "", "t", 1, "", 0, Fixed64(0))), key_hash);
  // Rules out that the comparisons pass merely because both sides are all zeros.
  EXPECT_NE(key_hash, Uint160());
  EXPECT_EQ(one(NewUnsubscribeTransaction(acc.PubKey(), "", "t", 0, Fixed64(0))), key_hash);
  EXPECT_EQ(one(NewDeleteNameTransaction(acc.PubKey(), "n", 0, Fixed64(0))), key_hash);
  // Here the sender is already a program hash and must come back unchanged, not hashed again.
  EXPECT_EQ(one(NewTrickletTransaction(acc.ProgramHash, Filled(2), 1, Fixed64(1), 1, 1)),
            acc.ProgramHash);

  // Sender bytes taken as a Uint160: the last 20 of a longer string, left-padded when shorter.
  auto raw = [](pb::PayloadType type, const google::protobuf::MessageLite& m) {
    // Packs a message straight into an empty transaction, for kinds that have no builder.
    Transaction t;
    *t.Msg().mutable_unsigned_tx()->mutable_payload() = *signature::Pack(type, m);
    return t;
  };
  pb::SigChainTxn sct;
  // 22 bytes in all: the two leading zeros are cut off and the twenty ones remain.
  sct.set_submitter(std::string(2, '\0') + std::string(20, '\x01'));
  EXPECT_EQ(raw(pb::SIG_CHAIN_TXN_TYPE, sct).GetProgramHashes()->at(0), Filled(1));
  pb::GenerateID gid;
  // With no sender set, the public key decides the signer.
  gid.set_public_key(common::ToString(acc.PubKey()));
  EXPECT_EQ(raw(pb::GENERATE_ID_TYPE, gid).GetProgramHashes()->at(0), key_hash);
  // A sender now wins over the public key, which is still set. Its single byte lands in the last
  // position, index 19.
  gid.set_sender("\x07");
  std::array<uint8_t, 20> padded{};
  padded[19] = 7;
  EXPECT_EQ(raw(pb::GENERATE_ID_TYPE, gid).GetProgramHashes()->at(0), Uint160(padded));

  Transaction bad;
  // The enum has this value but Unpack refuses it, and GetProgramHashes passes that error on
  // unchanged.
  bad.Msg().mutable_unsigned_tx()->mutable_payload()->set_type(pb::GENERATE_ID_2_TYPE);
  auto err = bad.GetProgramHashes();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "invalid payload type");
}

TEST(TransactionSignature, VerifiedOnceAndCoinbaseExempt) {
  Transaction coinbase;
  coinbase.Msg().mutable_unsigned_tx()->mutable_payload()->set_type(pb::COINBASE_TYPE);
  EXPECT_TRUE(coinbase.VerifySignature());  // no programs at all

  auto acc = NewAcc();
  auto txn = NewTrickletTransaction(acc.ProgramHash, Filled(2), 1, Fixed64(5), 10, 20);
  ASSERT_TRUE(txn);
  // This failure must not be remembered, or the check after signing could not succeed.
  auto unsigned_st = txn->VerifySignature();
  ASSERT_FALSE(unsigned_st);
  EXPECT_EQ(unsigned_st.error().Message(),
            "the number of data hashes 1 is different with number of programs 0");

  ASSERT_TRUE(SignWith(*txn, acc));
  ASSERT_TRUE(txn->VerifySignature());
  // Kept as a correctly signed encoding to return to at the end.
  auto good = txn->Marshal().value();

  // Once verified, not checked again (the record reached directly keeps the flag).
  auto good_parameter = txn->Msg().programs(0).parameter();
  // 65 bytes have the right length and first byte, so a check that really ran would get as far as
  // the signature and fail there.
  txn->Msg().mutable_programs(0)->set_parameter(std::string(65, '\x40'));
  EXPECT_TRUE(txn->VerifySignature());
  txn->Msg().mutable_programs(0)->set_parameter(good_parameter);

  // Programs given through the setter are checked afresh: a wrong signer's program fails.
  auto other = NewAcc();
  Transaction resigned(txn->Msg());
  // The new object starts unverified, so this check runs in full and sets its flag. The failure
  // below then shows that SetPrograms cleared it.
  ASSERT_TRUE(resigned.VerifySignature());
  // The signature is valid for the other account, but the hash of its code is not the sender's
  // program hash.
  ASSERT_TRUE(SignWith(resigned, other));
  EXPECT_FALSE(resigned.VerifySignature());
  auto programs = txn->GetPrograms();
  // The same bad parameter that passed above through Msg fails here, because the setter clears the
  // flag.
  programs[0].set_parameter(std::string(65, '\x40'));
  txn->SetPrograms(programs);
  EXPECT_FALSE(txn->VerifySignature());
  programs[0].set_parameter(good_parameter);
  txn->SetPrograms(programs);
  EXPECT_TRUE(txn->VerifySignature());

  // New content from Unmarshal is checked afresh.
  txn->Msg().mutable_programs(0)->set_parameter(std::string(65, '\x40'));
  // The transaction still counts as verified here, so the failure after Unmarshal proves that
  // decoding clears the flag.
  auto forged = txn->Marshal().value();
  ASSERT_TRUE(txn->Unmarshal(forged));
  EXPECT_FALSE(txn->VerifySignature());
  ASSERT_TRUE(txn->Unmarshal(good));
  EXPECT_TRUE(txn->VerifySignature());
}

TEST(TransactionInfo, JsonSummary) {
  auto txn = NewTrickletTransaction(Filled(1), Filled(2), 1, Fixed64(5), 10, 20);
  ASSERT_TRUE(txn);
  // Parsing the text back also proves that the summary is valid JSON.
  auto info = nlohmann::json::parse(txn->GetInfo());
  EXPECT_EQ(info["txType"], "TRICKLET_TYPE");
  EXPECT_EQ(info["payloadData"], HexEncode(common::AsBytes(txn->Msg().unsigned_tx().payload().data())));
  EXPECT_EQ(info["nonce"], 0);
  EXPECT_EQ(info["fee"], 0);
  // 32 random bytes give 64 hex digits; their values differ on each run, so only the length is
  // compared.
  EXPECT_EQ(info["attributes"].get<std::string>().size(), 64u);
  EXPECT_TRUE(info["programs"].is_array());
  EXPECT_EQ(info["hash"], txn->Hash().ToHexString());
  EXPECT_EQ(info["size"], txn->GetSize());
}

}  // namespace
}  // namespace karvel::chain::transaction
