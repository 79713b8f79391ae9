/*
 * Checks the signing layer: hashing the unsigned bytes, signing and verifying with an account,
 * checking a record against its programs, and packing payload messages. The signing tests sign a
 * hand-made record, wrap the signature and the account's key in a program, attach it and verify.
 * Failure cases compare the error text, which shows which check reports first. Packing is tested
 * apart, with no keys involved.
 */
#include "chain/signature/signature.h"

#include <gtest/gtest.h>

#include "chain/program/program.h"
#include "chain/transaction/builders.h"
#include "chain/vault/account.h"

namespace karvel::chain::signature {
namespace {

using common::Fixed64;

// A record with freely chosen signers, to reach the checks a transaction cannot (it always has
// exactly one signer).
class Record final : public SignableData {
 public:
  std::vector<Uint160> hashes;
  std::vector<pb::Program> programs;
  std::string body = "record body";

  Result<std::vector<Uint160>> GetProgramHashes() const override { return hashes; }
  std::vector<pb::Program> GetPrograms() const override { return programs; }
  Status SerializeUnsigned(serialization::Writer& w) const override {
    return w.Write(common::AsBytes(body));
  }
  void SetPrograms(std::vector<pb::Program> p) override { programs = std::move(p); }
};

// The parameter is one length byte, 0x40 = 64, followed by the 64 signature bytes, 65 in total.
// The code must come from the same account, because its hash is compared with the record's signer.
pb::Program MakeProgram(const vault::Account& acc, const crypto::Signature& sig) {
  pb::Program p;
  p.set_code(common::ToString(program::CreateSignatureProgramCode(acc.PubKey())));
  std::string param(1, '\x40');
  param.append(sig.begin(), sig.end());
  p.set_parameter(param);
  return p;
}

vault::Account NewAcc() {
  auto acc = vault::NewAccount();
  EXPECT_TRUE(acc);
  return *acc;
}

TEST(Signing, HashIsSingleSha256OfUnsignedBytes) {
  Record r;
  auto want = crypto::Sha256(common::AsBytes(r.body));
  EXPECT_EQ(GetHashForSigning(r), want);
  // The double hash is the transaction hash; signing must not use it.
  EXPECT_NE(GetHashForSigning(r), crypto::DoubleSha256(common::AsBytes(r.body)));
  r.programs.push_back(pb::Program());
  EXPECT_EQ(GetHashForSigning(r), want);  // programs are not signed
}

TEST(Signing, SignVerifyRoundTripAndTampering) {
  auto acc = NewAcc();
  Record r;
  r.hashes = {acc.ProgramHash};
  auto sig = SignBySigner(r, acc);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_TRUE(VerifySignature(r, acc.PubKey(), *sig));
  r.SetPrograms({MakeProgram(acc, *sig)});
  EXPECT_TRUE(VerifySignableData(r));

  auto direct = Sign(r, acc.PrivKey());
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, *sig);  // Ed25519 is deterministic

  // The copy keeps the program made for the old body, so the hash still matches the code and only
  // the signature itself can fail.
  Record tampered = r;
  tampered.body += "!";
  auto st = VerifySignableData(tampered);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "verify signature error: invalid signature");

  auto other = NewAcc();
  // VerifySignature reports the bare error, while VerifySignableData puts its own prefix before
  // it.
  auto st2 = VerifySignature(r, other.PubKey(), *sig);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "invalid signature");
}

// Returns 32 bytes for both keys, which is too short for a private key, so signing stops at the
// size check.
class ShortKeySigner final : public Signer {
 public:
  common::ByteSpan PrivKey() const override { return key_; }
  common::ByteSpan PubKey() const override { return key_; }
  std::array<uint8_t, 32> key_{};
};

TEST(Signing, BadKeysAreWrapped) {
  Record r;
  ShortKeySigner s;
  auto sig = SignBySigner(r, s);
  ASSERT_FALSE(sig);
  // Each layer adds its prefix, so the text shows the path from SignBySigner through Sign to the
  // size check.
  EXPECT_EQ(sig.error().Message(),
            "[Signature],SignBySigner failed:[Signature],Sign failed:invalid private key size 32");

  std::array<uint8_t, 64> long_pub{};
  crypto::Signature zero{};
  auto st = VerifySignature(r, long_pub, zero);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid public key size 64");
}

TEST(VerifySignableData, Failures) {
  auto acc = NewAcc();
  Record base;
  base.hashes = {acc.ProgramHash};
  auto sig = SignBySigner(base, acc);
  ASSERT_TRUE(sig);
  pb::Program good = MakeProgram(acc, *sig);

  Uint160 h1;
  h1.SetBytes(std::vector<uint8_t>{1, 2, 3});  // left-padded: seventeen zeros, then 1 2 3

  struct Case {
    const char* name;
    std::vector<Uint160> hashes;
    std::vector<pb::Program> programs;
    std::string want;
  };
  // Each variant changes one field of the good program, so a case can be tied to one check.
  pb::Program bad_code = good;
  bad_code.set_code("\x01\xAC");
  pb::Program bad_param = good;
  bad_param.set_parameter(good.parameter().substr(0, 10));
  pb::Program zero_sig = good;
  zero_sig.set_parameter(std::string(1, '\x40') + std::string(64, '\0'));

  // The account differs from run to run, so the expected text is built here in the error's format:
  // decimal bytes, spaces between them, square brackets around.
  std::string code_hash_text = "[";
  for (size_t i = 0; i < 20; ++i) {
    code_hash_text += std::to_string(acc.ProgramHash.Data()[i]) + (i < 19 ? " " : "]");
  }
  // The hash is compared before the code length, so the record must carry the hash of the bad
  // two-byte code to get past that comparison.
  Uint160 bad_code_hash = common::ToCodeHash(common::AsBytes(bad_code.code()));

  // The first case also has a wrong signature, yet expects the count error: the counts are
  // compared before the signature is checked.
  std::vector<Case> cases = {
      {"two hashes one program", {acc.ProgramHash, acc.ProgramHash}, {zero_sig},
       "the number of data hashes 2 is different with number of programs 1"},
      {"no programs", {acc.ProgramHash}, {},
       "the number of data hashes 1 is different with number of programs 0"},
      {"hash differs from code", {h1}, {good},
       "the data hashes [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 2 3] is different with corresponding "
       "program code " + code_hash_text},
      {"bad code", {bad_code_hash}, {bad_code}, "code length error, need 34, but got 2"},
      {"bad parameter", {acc.ProgramHash}, {bad_param}, "parameter length error, need 65,but got 10"},
      {"wrong signature", {acc.ProgramHash}, {zero_sig}, "verify signature error: invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.hashes = c.hashes;
    r.programs = c.programs;
    auto st = VerifySignableData(r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(PackUnpack, EveryTypeRoundTrips) {
  pb::Tricklet t;
  t.set_id(42);
  t.set_sender("s");
  auto packed = Pack(pb::TRICKLET_TYPE, t);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->type(), pb::TRICKLET_TYPE);
  EXPECT_EQ(packed->data(), t.SerializeAsString());
  auto back = Unpack(*packed);
  ASSERT_TRUE(back);
  ASSERT_TRUE(std::holds_alternative<pb::Tricklet>(*back));
  EXPECT_EQ(std::get<pb::Tricklet>(*back).id(), 42u);

  // Each known type decodes into its own message; an empty encoding gives an empty data.
  for (int type = 0; type <= 10; ++type) {
    SCOPED_TRACE(type);
    pb::Payload p;
    p.set_type(static_cast<pb::PayloadType>(type));
    auto m = Unpack(p);
    ASSERT_TRUE(m);
    // The variant's alternatives follow the enum numbers 0 to 10, so reordering either one breaks
    // this match.
    EXPECT_EQ(m->index(), static_cast<size_t>(type));
  }
  auto empty = Pack(pb::COINBASE_TYPE, pb::Coinbase());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data().empty());
}

TEST(PackUnpack, Rejections) {
  pb::Tricklet t;
  t.set_id(1);
  // The data is a valid Tricklet encoding, which leaves the type as the only reason to refuse.
  for (int type : {11, 12, -1}) {
    pb::Payload p;
    p.set_type(static_cast<pb::PayloadType>(type));
    p.set_data(t.SerializeAsString());
    auto m = Unpack(p);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "invalid payload type");
  }
  pb::Payload garbage;
  garbage.set_type(pb::TRICKLET_TYPE);
  // Every byte has the varint continuation bit set, so the first field tag never ends and parsing
  // fails.
  garbage.set_data("\xff\xff\xff");
  EXPECT_FALSE(Unpack(garbage));
}

}  // namespace
}  // namespace karvel::chain::signature
