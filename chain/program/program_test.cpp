/*
 * Checks the signature script and its two parsers: a known key with its expected script, hash and
 * address, then malformed inputs with their exact error texts. The texts are compared letter by
 * letter, so rewording a message, even to tidy its spelling, fails here.
 */
#include "chain/program/program.h"

#include <gtest/gtest.h>

namespace karvel::chain::program {
namespace {

using common::HexDecode;
using common::HexEncode;

const char* kZeroSeedPublicKey = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

TEST(SignatureProgram, CodeHashAndContext) {
  Bytes pk = HexDecode(kZeroSeedPublicKey).value();
  Bytes code = CreateSignatureProgramCode(pk);
  // 20 is the key length 32 in hex and ac is CHECKSIG.
  EXPECT_EQ(HexEncode(code), std::string("20") + kZeroSeedPublicKey + "ac");
  Uint160 hash = CreateProgramHash(pk);
  EXPECT_EQ(hash.ToHexString(), "e0a326820cd09c36ebe248bd58cf4a64ea941890");
  EXPECT_EQ(hash.ToAddress(), "VYXUQ1FBogcKnaBKKUxhNjuQb8b6TXBpeDVu");

  ProgramContext ctx = CreateSignatureProgramContext(pk);
  EXPECT_EQ(ctx.Code, code);
  ASSERT_EQ(ctx.Parameters.size(), 1u);
  EXPECT_EQ(ctx.Parameters[0], ProgramContextParameterType::Signature);
  EXPECT_EQ(ctx.ProgramHash, hash);
  EXPECT_EQ(ctx.OwnerPubkeyHash, common::ToCodeHash(pk));
  // The two hashes differ because the script adds a byte on each side of the key.
  EXPECT_NE(ctx.OwnerPubkeyHash, hash);

  EXPECT_EQ(GetPublicKeyFromCode(code).value(), pk);
}

TEST(SignatureProgram, CodeChecks) {
  Bytes pk(32, 7);
  Bytes good = CreateSignatureProgramCode(pk);
  Bytes bad_tail = good;
  // One below CHECKSIG, with length and first byte still right, so only the last-byte check can
  // reject it.
  bad_tail[33] = 0xAB;
  Bytes bad_head = good;
  bad_head[0] = 33;
  Bytes low_tail = good;
  // A value below 0x10 shows that the message prints hex without padding: 5, not 05.
  low_tail[33] = 0x05;
  struct Case {
    Bytes code;
    const char* message;
  };
  // The first two cases have the wrong length, which is reported before any byte is looked at.
  const Case cases[] = {
      {Bytes(33), "code length error, need 34, but got 33"},
      {{}, "code length error, need 34, but got 0"},
      {bad_tail, "code format error, need code[0]=32, code[33]=0xac, but got 32 and ab"},
      {bad_head, "code format error, need code[0]=32, code[33]=0xac, but got 33 and ac"},
      {low_tail, "code format error, need code[0]=32, code[33]=0xac, but got 32 and 5"},
  };
  for (const auto& c : cases) {
    auto r = GetPublicKeyFromCode(c.code);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(SignatureProgram, ParameterChecks) {
  Bytes param(65, 9);
  param[0] = 64;
  EXPECT_EQ(GetSignatureFromParameter(param).value(), Bytes(64, 9));
  Bytes wrong_kind = param;
  // The size stays 65, so this gets past the length check and fails on the first byte.
  wrong_kind[0] = 65;
  struct Case {
    Bytes parameter;
    const char* message;
  };
  const Case cases[] = {
      {Bytes(64), "parameter length error, need 65,but got 64"},
      {Bytes(66), "parameter length error, need 65,but got 66"},
      {wrong_kind, "parameter format error, need parameter[0]=64, bug got 65"},
  };
  for (const auto& c : cases) {
    auto r = GetSignatureFromParameter(c.parameter);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace karvel::chain::program
