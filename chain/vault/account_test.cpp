/*
 * Checks that an account's keys, seed and program hash agree with each other, whether it was made
 * from a seed or at random. The random test feeds one account's seed back in and expects the same
 * account.
 */
#include "chain/vault/account.h"

#include <gtest/gtest.h>

#include "chain/program/program.h"

namespace karvel::chain::vault {
namespace {

using common::Bytes;
using common::HexEncode;

TEST(Account, FromZeroSeed) {
  auto a = NewAccountWithSeed(Bytes(32));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(HexEncode(a->PrivateKey), std::string(64, '0') + "3b6006dbf057a41ff79e0b5bae86e6955c6de6908e43f5af2daf8d97a7493949");
  EXPECT_EQ(HexEncode(a->PublicKey), HexEncode(common::ByteSpan(a->PrivateKey).subspan(32)));
  EXPECT_EQ(a->ProgramHash.ToAddress(), "VYXUQ1FBogcKnaBKKUxhNjuQb8b6TXBpeDVu");
  EXPECT_EQ(HexEncode(a->Seed()), std::string(64, '0'));
  // The Signer view is the stored keys themselves.
  const Signer& s = *a;
  // Comparing addresses, not contents, shows that the views point into the account, so they are
  // valid only while it lives.
  EXPECT_EQ(s.PrivKey().data(), a->PrivateKey.data());
  EXPECT_EQ(s.PubKey().data(), a->PublicKey.data());
}

TEST(Account, SeedSizeIsChecked) {
  // An empty seed is an error at this level, not a request for a random account. 31 and 33 sit on
  // either side of the accepted length.
  for (size_t n : {0, 31, 33, 64}) {
    auto a = NewAccountWithSeed(Bytes(n));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), fmt::format("invalid seed size {}, expecting 32", n));
  }
}

TEST(Account, RandomAccountsAreDistinctAndConsistent) {
  auto a = NewAccount().value();
  auto b = NewAccount().value();
  EXPECT_NE(a.PublicKey, b.PublicKey);
  EXPECT_EQ(a.ProgramHash, program::CreateProgramHash(a.PublicKey));
  auto again = NewAccountWithSeed(a.Seed()).value();
  EXPECT_EQ(again.PrivateKey, a.PrivateKey);
  EXPECT_EQ(again.ProgramHash, a.ProgramHash);
}

}  // namespace
}  // namespace karvel::chain::vault
