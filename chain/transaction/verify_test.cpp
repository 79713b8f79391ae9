/*
 * Checks VerifyTransaction, CheckTransactionPayload and CheckAmount against exact error messages.
 * The first test builds a signed Tricklet transaction per case, with edits before or after
 * signing, to show which check fires first. The second feeds serialized payloads straight to the
 * payload rules, without signatures, and so reaches types that the first does not build. In both
 * tables an empty expected text means that the case must pass.
 */
#include "chain/transaction/verify.h"

#include <functional>

#include <gtest/gtest.h>

#include "chain/transaction/builders.h"
#include "chain/transaction/testutil_test.h"

namespace karvel::chain::transaction {
namespace {

using testing::NewAcc;
using testing::SignWith;

// Builds a 20-byte hash of one repeated byte, used as a recipient that differs from the signing
// account.
Uint160 Filled(uint8_t b) {
  std::array<uint8_t, 20> a;
  a.fill(b);
  return Uint160(a);
}

// Replaces the transaction's Tricklet payload after editing it.
void EditTricklet(Transaction& txn, const std::function<void(pb::Tricklet&)>& edit) {
  // The payload holds its message in serialized form, so an edit means parsing it, changing it and
  // packing it again under the same type.
  auto* payload = txn.Msg().mutable_unsigned_tx()->mutable_payload();
  pb::Tricklet t;
  // A failed ASSERT leaves just this helper, not the calling test, and requires the function to
  // return void.
  ASSERT_TRUE(t.ParseFromString(payload->data()));
  edit(t);
  *payload = *signature::Pack(pb::TRICKLET_TYPE, t);
}

// Pads the attributes so that the whole encoding is exactly size bytes.
void PadToSize(Transaction& txn, size_t size) {
  auto* utx = txn.Msg().mutable_unsigned_tx();
  // One correction may not be enough, because protobuf stores lengths as varints that grow with
  // the value. Adding the whole difference at once also lengthens the prefixes and overshoots by a
  // few bytes; the next pass then sees a negative diff and trims the padding.
  for (int i = 0; i < 5 && txn.Msg().ByteSizeLong() != size; ++i) {
    // Signed arithmetic is needed, since the encoding can be longer than the target after the
    // first pass.
    int64_t diff = static_cast<int64_t>(size) - static_cast<int64_t>(txn.Msg().ByteSizeLong());
    utx->mutable_attributes()->resize(static_cast<size_t>(static_cast<int64_t>(utx->attributes().size()) + diff), 'a');
  }
  ASSERT_EQ(txn.Msg().ByteSizeLong(), size);
}

// Each row changes one valid transaction in as few places as possible, so the expected message
// identifies the check that stopped it. The row padded to exactly 1048576 bytes ends in the
// attributes error with length 1048405: the remaining 171 bytes are the rest of the encoding, and
// reaching that error proves that the size check let it through.
TEST(VerifyTransaction, Cases) {
  auto acc = NewAcc();
  struct Case {
    const char* name;
    std::function<void(Transaction&)> before_sign;  // edits that the signature covers
    std::function<void(Transaction&)> after_sign;   // edits made after signing
    std::string want;                               // empty: passes
  };
  auto none = [](Transaction&) {};
  std::vector<Case> cases = {
      {"valid, equal expirations", none, none, ""},
      {"fee at max supply", [](Transaction& t) { t.Msg().mutable_unsigned_tx()->set_fee(kMaxSupply); },
       none, ""},
      {"negative fee", [](Transaction& t) { t.Msg().mutable_unsigned_tx()->set_fee(-1); }, none,
       "[VerifyTransaction] fee amount -1 is less than 0"},
      {"fee above max supply",
       [](Transaction& t) { t.Msg().mutable_unsigned_tx()->set_fee(kMaxSupply + 1); }, none,
       "[VerifyTransaction] fee amount 100000000000000001 is greater than max supply"},
      {"100 attribute bytes",
       [](Transaction& t) { t.Msg().mutable_unsigned_tx()->set_attributes(std::string(100, 'x')); },
       none, ""},
      {"101 attribute bytes",
       [](Transaction& t) { t.Msg().mutable_unsigned_tx()->set_attributes(std::string(101, 'x')); },
       none, "[VerifyTransaction] attributes len 101 is greater than 100"},
      {"exactly the maximum size passes the size check", none,
       [](Transaction& t) { PadToSize(t, kMaxTransactionSize); },
       "[VerifyTransaction] attributes len 1048405 is greater than 100"},
      {"one byte over the maximum size, also badly signed",
       none,
       [](Transaction& t) {
         // Without programs the signature check would fail as well, so getting the size message
         // shows that the size is tested earlier.
         t.SetPrograms({});
         PadToSize(t, kMaxTransactionSize + 1);
       },
       "[VerifyTransaction] invalid transaction size: 1048577 bytes"},
      {"amount changed after signing", none,
       [](Transaction& t) { EditTricklet(t, [](pb::Tricklet& p) { p.set_amount(6); }); },
       "[VerifyTransaction] verify signature error: invalid signature"},
      {"unsigned", none, [](Transaction& t) { t.SetPrograms({}); },
       "[VerifyTransaction] the number of data hashes 1 is different with number of programs 0"},
      {"short recipient",
       [](Transaction& t) {
         // One byte short of a full hash. The edit is made before signing, so the signature is
         // good and the payload rule is what fails.
         EditTricklet(t, [](pb::Tricklet& p) { p.set_recipient(std::string(19, '\x02')); });
       },
       none, "[VerifyTransaction] length of programhash error"},
      {"negative amount",
       [](Transaction& t) { EditTricklet(t, [](pb::Tricklet& p) { p.set_amount(-5); }); }, none,
       "[VerifyTransaction] amount -5 is less than 0"},
      {"channel expires before the transaction",
       [](Transaction& t) { EditTricklet(t, [](pb::Tricklet& p) { p.set_tricklet_expiration(99); }); },
       none, "[VerifyTransaction] txn expiration should be no later than tricklet expiration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both expirations are 100, the boundary that still passes, and the amount is 5, which the
    // tampering case changes to 6.
    auto txn = NewTrickletTransaction(acc.ProgramHash, Filled(2), 1, Fixed64(5), 100, 100);
    ASSERT_TRUE(txn);
    // The order of edit, sign, edit matters: the first edit is covered by the signature and can
    // reach the payload rules, while the second leaves the signature out of step with the content.
    c.before_sign(*txn);
    ASSERT_TRUE(SignWith(*txn, acc));
    c.after_sign(*txn);
    auto st = VerifyTransaction(*txn, 50);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // ASSERT, not EXPECT, so that error() is not read from a status that passed.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }

  // A default transaction encodes to 0 bytes and so fails at the very first check, before its fee
  // or signature is looked at.
  Transaction empty;
  auto st = VerifyTransaction(empty, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "[VerifyTransaction] invalid transaction size: 0 bytes");
}

// Payload rules on their own (no signature needed), including the branches that only the chain's
// own transactions reach.
TEST(CheckTransactionPayload, Rules) {
  // Computed by the same call that IsNullSender uses, so the rows below compare against the
  // identical value.
  auto null_hash = common::ToScriptHash(common::NullAddress);
  ASSERT_TRUE(null_hash);
  std::string null_sender = common::ToString(null_hash->Span());
  // Correct lengths with distinct filler bytes: two 20-byte hashes and a 32-byte key.
  std::string s20(20, '\x01'), r20(20, '\x02'), key(32, '\x03');

  struct Case {
    const char* name;
    pb::PayloadType type;
    // Called in the loop below, once the whole table has been built.
    std::function<std::string()> data;
    std::string want;
  };
  // Returns a function that starts from a valid Tricklet and applies f, so each row states just
  // its deviation.
  auto tricklet = [&](std::function<void(pb::Tricklet&)> f) {
    // Captures by value, because the parameter f is gone by the time the loop calls this function.
    return [=]() {
      pb::Tricklet t;
      t.set_sender(s20);
      t.set_recipient(r20);
      t.set_amount(1);
      t.set_txn_expiration(10);
      t.set_tricklet_expiration(10);
      f(t);
      return t.SerializeAsString();
    };
  };
  std::vector<Case> cases = {
      {"tricklet ok", pb::TRICKLET_TYPE, tricklet([](pb::Tricklet&) {}), ""},
      {"tricklet short sender", pb::TRICKLET_TYPE,
       tricklet([](pb::Tricklet& t) { t.set_sender(std::string(21, 'x')); }),
       "length of programhash error"},
      {"tricklet from the null address", pb::TRICKLET_TYPE,
       tricklet([&](pb::Tricklet& t) { t.set_sender(null_sender); }), "illegal transaction sender"},
      {"tricklet amount above max supply", pb::TRICKLET_TYPE,
       tricklet([](pb::Tricklet& t) { t.set_amount(kMaxSupply + 1); }),
       "amount 100000000000000001 is greater than max supply"},
      {"coinbase not from the null address", pb::COINBASE_TYPE,
       [&] {
         // The sender has the right length, so the refusal can come only from its not being the
         // null address.
         pb::Coinbase c;
         c.set_sender(s20);
         c.set_recipient(r20);
         return c.SerializeAsString();
       },
       "invalid sender"},
      {"coinbase from the null address", pb::COINBASE_TYPE,
       [&] {
         // The amount stays unset and reads as 0, which CheckAmount accepts.
         pb::Coinbase c;
         c.set_sender(null_sender);
         c.set_recipient(r20);
         return c.SerializeAsString();
       },
       ""},
      {"transfer name with short registrant", pb::TRANSFER_NAME_TYPE,
       [] {
         pb::TransferName t;
         t.set_registrant("k");
         return t.SerializeAsString();
       },
       "registrant invalid"},
      {"register name below the minimum fee", pb::REGISTER_NAME_TYPE,
       [&] {
         // Key and name are valid, leaving the fee of 150000000 against the minimum of 1000000000
         // as the one broken rule.
         pb::RegisterName r;
         r.set_registrant(key);
         r.set_name("alice");
         r.set_registration_fee(150000000);
         return r.SerializeAsString();
       },
       "registration fee 1.50000000 is lower than MinNameRegistrationFee 1000000000"},
      {"subscribe for zero blocks", pb::SUBSCRIBE_TYPE,
       [&] {
         // The duration is left at its default of 0, which is tested before the topic.
         pb::Subscribe s;
         s.set_subscriber(key);
         s.set_topic("topic");
         return s.SerializeAsString();
       },
       "subscribe duration should be greater than 0"},
      {"unsubscribe from a bad topic", pb::UNSUBSCRIBE_TYPE,
       [&] {
         pb::Unsubscribe u;
         u.set_topic("1x");
         return u.SerializeAsString();
       },
       "topic 1x should match ^[A-Za-z][A-Za-z0-9_.+~%-]{2,254}$"},
      {"issue asset with a bad symbol", pb::ISSUE_ASSET_TYPE,
       [&] {
         // The name passes, and the unset supply of 0 is not reached because the symbol is tested
         // before it.
         pb::IssueAsset a;
         a.set_sender(s20);
         a.set_name("Token");
         a.set_symbol("TK");
         return a.SerializeAsString();
       },
       "symbol TK should start with a letter, contain a-z0-9 and have length 3-9"},
      {"sig chain txn", pb::SIG_CHAIN_TXN_TYPE, [] { return std::string(); }, ""},
      {"unknown type", pb::GENERATE_ID_2_TYPE, [] { return std::string(); }, "invalid payload type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction txn;
    auto* p = txn.Msg().mutable_unsigned_tx()->mutable_payload();
    // Type and data are set directly instead of through Pack, which lets the table include a type
    // that Unpack refuses.
    p->set_type(c.type);
    p->set_data(c.data());
    // Called without VerifyTransaction, so the expected messages carry no "[VerifyTransaction] "
    // prefix.
    auto st = CheckTransactionPayload(txn, 1);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// Tests both limits and the first value beyond each.
TEST(CheckAmount, Bounds) {
  EXPECT_TRUE(CheckAmount(0));
  EXPECT_TRUE(CheckAmount(kMaxSupply));
  EXPECT_EQ(CheckAmount(-1).error().Message(), "amount -1 is less than 0");
  EXPECT_EQ(CheckAmount(kMaxSupply + 1).error().Message(),
            "amount 100000000000000001 is greater than max supply");
}

}  // namespace
}  // namespace karvel::chain::transaction
