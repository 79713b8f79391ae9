/*
 * Exercises wallet records from end to end: making one, passing it through JSON, opening it with
 * right and wrong passwords, and comparing it with fixed expected output. Tests that need a
 * version 1 or an unsupported record start from a fresh version 2 record and change its fields,
 * since NewWalletData writes only the current version. The last two tests cover the JSON reader,
 * including numbers that don't fit an int.
 */
#include "chain/vault/wallet_data.h"

#include <gtest/gtest.h>

#include "chain/crypto/aes.h"

namespace karvel::chain::vault {
namespace {

using common::AsBytes;
using common::Bytes;

// A small scrypt cost keeps the table fast; one test uses the defaults.
constexpr int kFastN = 1024;

TEST(WalletData, RoundTripWithDefaults) {
  Account account = NewAccount().value();
  // Empty spans ask for random parts and zeros for the default costs, so this is the one test that
  // pays for the full scrypt cost.
  auto w = NewWalletData(account, AsBytes("secret"), {}, {}, {}, 0, 0, 0);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Version, 2);
  EXPECT_EQ(w->Scrypt.N, 32768);
  EXPECT_EQ(w->Scrypt.R, 8);
  EXPECT_EQ(w->Scrypt.P, 1);
  // Sizes are in hex digits, two per byte: 8 salt bytes give 16, the 16-byte IV gives 32, and the
  // 32-byte keys give 64. The encrypted values are no longer than their input, so no padding block
  // is added.
  EXPECT_EQ(w->Scrypt.Salt.size(), 16u);
  EXPECT_EQ(w->IV.size(), 32u);
  EXPECT_EQ(w->MasterKey.size(), 64u);
  EXPECT_EQ(w->SeedEncrypted.size(), 64u);
  EXPECT_EQ(w->Address, account.ProgramHash.ToAddress());

  // Decrypting the parsed copy rather than the original shows that the JSON carries all that is
  // needed to open the record.
  auto parsed = WalletData::FromJSON(w->ToJSON());
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto back = parsed->DecryptAccount(AsBytes("secret"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->PrivateKey, account.PrivateKey);
  EXPECT_TRUE(parsed->VerifyPassword(AsBytes("secret")));
}

TEST(WalletData, PasswordsAndVersions) {
  Account account = NewAccount().value();
  // An empty password is a valid password, not a missing one.
  auto with_empty = NewWalletData(account, {}, {}, {}, {}, kFastN, 0, 0).value();
  EXPECT_TRUE(with_empty.VerifyPassword({}));

  auto w = NewWalletData(account, AsBytes("right"), {}, {}, {}, kFastN, 0, 0).value();
  struct Case {
    const char* name;
    int version;
    const char* password;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {"right password", 2, "right", ""},
      {"wrong password", 2, "wrong", "wrong password"},
      {"empty password", 2, "", "wrong password"},
      {"version 3", 3, "right", "unsupported wallet version 3"},
      {"version 0", 0, "right", "unsupported wallet version 0"},
  };
  for (const auto& c : cases) {
    // Only the version differs from a good record, so the two version errors can't come from
    // damaged data.
    WalletData copy = w;
    copy.Version = c.version;
    auto st = copy.VerifyPassword(AsBytes(c.password));
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
    }
  }
  WalletData v3 = w;
  v3.Version = 3;
  // The version is checked before anything is decrypted, so even the right password gives this
  // error, and DecryptAccount passes it on unchanged.
  EXPECT_EQ(v3.DecryptMasterKey(AsBytes("right")).error().Message(), "unsupported wallet version 3");
  EXPECT_EQ(v3.DecryptAccount(AsBytes("right")).error().Message(), "unsupported wallet version 3");
}

TEST(WalletData, VersionOneUsesDoubleSha256Key) {
  // A version 1 record: the master key encrypted under SHA-256(SHA-256(password)).
  Account account = NewAccount().value();
  auto v2 = NewWalletData(account, AsBytes("pw"), {}, {}, {}, kFastN, 0, 0).value();
  Bytes master = v2.DecryptMasterKey(AsBytes("pw")).value();
  auto key = PasswordToAesKeyHash(AsBytes("pw"));
  Bytes iv = common::HexDecode(v2.IV).value();
  // Only the master key is encrypted anew. The seed stays under the same master key and IV, so it
  // carries over, and the scrypt settings left in the record are ignored for version 1.
  WalletData v1 = v2;
  v1.Version = 1;
  v1.MasterKey = common::HexEncode(crypto::AesEncrypt(master, key, iv).value());
  EXPECT_TRUE(v1.VerifyPassword(AsBytes("pw")));
  EXPECT_EQ(v1.VerifyPassword(AsBytes("other")).error().Message(), "wrong password");
}

TEST(WalletData, RandomPartsDifferAddressAgrees) {
  Account account = NewAccount().value();
  auto a = NewWalletData(account, AsBytes("pw"), {}, {}, {}, kFastN, 0, 0).value();
  auto b = NewWalletData(account, AsBytes("pw"), {}, {}, {}, kFastN, 0, 0).value();
  // Account and password are equal, so the differences come from the random master key, IV and
  // salt. The address depends on the account alone.
  EXPECT_NE(a.IV, b.IV);
  EXPECT_NE(a.MasterKey, b.MasterKey);
  EXPECT_NE(a.SeedEncrypted, b.SeedEncrypted);
  EXPECT_NE(a.Scrypt.Salt, b.Scrypt.Salt);
  EXPECT_EQ(a.Address, b.Address);
}

TEST(WalletData, GivenPartsAreUsedAndCheckedByTheCipher) {
  Account account = NewAccount().value();
  // A 16-byte master key is accepted as well as the usual 32 bytes.
  const Bytes master(16, 3), iv(16, 4), salt(8, 5);
  auto a = NewWalletData(account, AsBytes("pw"), master, iv, salt, kFastN, 1, 1).value();
  auto b = NewWalletData(account, AsBytes("pw"), master, iv, salt, kFastN, 1, 1).value();
  // With all the random parts given, the record is fully determined by its inputs, so two runs
  // match byte for byte.
  EXPECT_EQ(a.ToJSON(), b.ToJSON());
  EXPECT_EQ(a.IV, common::HexEncode(iv));
  EXPECT_EQ(a.Scrypt.Salt, "0505050505050505");
  EXPECT_EQ(a.DecryptMasterKey(AsBytes("pw")).value(), master);
  EXPECT_TRUE(a.VerifyPassword(AsBytes("pw")));

  // These are refused by the cipher, as NewWalletData checks no lengths itself: a 24-byte master
  // key, then an IV shorter than the 16-byte block.
  EXPECT_FALSE(NewWalletData(account, AsBytes("pw"), Bytes(24, 1), {}, {}, kFastN, 0, 0));
  EXPECT_FALSE(NewWalletData(account, AsBytes("pw"), {}, Bytes(12, 1), {}, kFastN, 0, 0));
  EXPECT_FALSE(NewWalletData(account, AsBytes("pw"), {}, {}, {}, 1000, 0, 0)) << "N must be a power of two";
}

TEST(WalletData, KnownAnswer) {
  // Independently computed: scrypt(N=1024, r=1, p=1) of "pw" over the salt as the AES-256 key of the
  // master key, and the master key as the AES-256 key of the seed, both CBC with the one IV.
  Account account = NewAccountWithSeed(Bytes(32, 0)).value();
  // Each input is fixed, so any change to the derivation, the cipher mode or the order of the
  // steps shows up as different hex.
  auto w = NewWalletData(account, AsBytes("pw"), Bytes(32, 3), Bytes(16, 4), Bytes(8, 5), kFastN, 1, 1).value();
  EXPECT_EQ(w.MasterKey, "eeb2ce815021c1454906502791a65504b2f99727001d57da649a0b1f3e2372b0");
  EXPECT_EQ(w.SeedEncrypted, "692822a98cb27e221dc3fefeb19a5093d5710d6cd0e26bb3a616068669188613");
  EXPECT_EQ(w.IV, "04040404040404040404040404040404");
  EXPECT_EQ(w.Address, account.ProgramHash.ToAddress());
  EXPECT_EQ(common::HexEncode(PasswordToAesKeyHash(AsBytes("pw"))),
            "ec7a74baa773cc5e99a439acfb045ad9396791c0a47ecb226ee4e3ae4a49bfbf");
}

TEST(WalletData, JsonForm) {
  WalletData w;
  w.Version = 2;
  w.IV = "00";
  w.MasterKey = "11";
  w.SeedEncrypted = "22";
  w.Address = "VYX";
  w.Scrypt = {"33", 4, 5, 6};
  // Compares the exact text, which pins the member order as well as the values.
  EXPECT_EQ(w.ToJSON(),
            R"({"Version":2,"IV":"00","MasterKey":"11","SeedEncrypted":"22","Address":"VYX",)"
            R"("Scrypt":{"Salt":"33","N":4,"R":5,"P":6}})");
  auto back = WalletData::FromJSON(w.ToJSON()).value();
  EXPECT_EQ(back.ToJSON(), w.ToJSON());
  EXPECT_FALSE(WalletData::FromJSON("[1]"));
  // A string where a number belongs makes the JSON library throw; the reader must turn that into
  // an error result.
  EXPECT_FALSE(WalletData::FromJSON("{\"Version\":\"two\"}"));
  EXPECT_FALSE(WalletData::FromJSON("{"));
  WalletData bad_hex = w;
  bad_hex.Scrypt.Salt = "zz";
  // The password key is derived before the IV and master key are decoded, so the bad salt is the
  // error reported, although the other fields are too short for real use.
  EXPECT_EQ(bad_hex.DecryptMasterKey({}).error().Message(), "encoding/hex: invalid byte: U+007A 'z'");
}

// Numbers that an int can't hold are refused, never converted.
TEST(WalletData, NumbersOutOfRangeAreRefused) {
  // Covers fractions, huge exponents, integers just too wide for an int such as 5000000000, and
  // the largest uint64_t, at the top level and inside Scrypt.
  for (const char* text : {R"({"Version":1e74})", R"({"Version":-1e74})", R"({"Version":1.5})",
                           R"({"Version":5000000000})", R"({"Version":18446744073709551615})",
                           R"({"Version":2,"Scrypt":{"N":1e74}})", R"({"Version":2,"Scrypt":{"R":-3000000000}})",
                           R"({"Version":2,"Scrypt":{"P":0.5}})", R"({"Version":1e400})"}) {
    auto r = WalletData::FromJSON(text);
    EXPECT_FALSE(r) << text << " gave version " << (r ? r->Version : 0);
  }
  // The exact int limits pass. The reader checks only that a number fits; a negative N is left for
  // the key derivation to refuse.
  auto ok = WalletData::FromJSON(R"({"Version":2,"Scrypt":{"N":-2147483648,"R":2147483647,"P":1}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Scrypt.N, -2147483648);
  EXPECT_EQ(ok->Scrypt.R, 2147483647);
}

}  // namespace
}  // namespace karvel::chain::vault
