/*
 * Tests that addresses survive building and parsing, and that a bad key produces both an error and
 * one log line. The log test captures standard output around the parse call, so it also covers the
 * logger's line format.
 */
#include "chain/util/address/address.h"

#include <gtest/gtest.h>

#include <regex>

#include "chain/crypto/hash.h"
#include "chain/util/log/log.h"

namespace karvel::chain::address {
namespace {

using common::AsBytes;
using common::Bytes;
using common::HexEncode;

const std::string kKeyHex = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

TEST(ClientAddress, MakeAndParse) {
  Bytes key = common::HexDecode(kKeyHex).value();
  EXPECT_EQ(MakeAddressString(key, ""), kKeyHex);
  EXPECT_EQ(MakeAddressString(key, "a.b"), "a.b." + kKeyHex);

  struct Case {
    std::string text;
    std::string identifier;
    Bytes key;
  };
  const Case cases[] = {
      {"a.b." + kKeyHex, "a.b", key},
      {"relay." + kKeyHex, "relay", key},
      {kKeyHex, "", key},
      {"A.B." + std::string("ABCDEF"), "A.B", {0xAB, 0xCD, 0xEF}},  // upper case hex, length unchecked
      {"", "", {}},
      {"x.", "x", {}},
  };
  for (const auto& c : cases) {
    // The rows cover the edges of the split: several points, no point, an empty text and an empty
    // key after the point.
    auto r = ParseClientAddress(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->identifier, c.identifier) << c.text;
    EXPECT_EQ(r->public_key, c.key) << c.text;
    EXPECT_EQ(r->client_id, crypto::Sha256(AsBytes(c.text))) << c.text;
  }
  // Same key, different text: the ids must differ, since the identifier is part of what is hashed.
  EXPECT_NE(ParseClientAddress(kKeyHex)->client_id, ParseClientAddress("a.b." + kKeyHex)->client_id);
  EXPECT_EQ(HexEncode(ParseClientAddress("")->client_id),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ClientAddress, BadKeyLogsOneErrorLineAndFails) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"x.zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"id.abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"id.\x01" "0", "encoding/hex: invalid byte: U+0001"},
  };
  // Date, time and colour codes are matched exactly in form, and the thread number must be that of
  // this test's thread, because the parser logs on its caller's thread.
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \x1b\[0;31m\[ERROR\]\x1b\[m GID )" +
                        std::to_string(log::GetGID()) + R"(, Invalid public key string converting to hex\n$)");
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto r = ParseClientAddress(c.text);
    // Capturing ends before the first assertion, so a failing case cannot leave standard output
    // redirected.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(std::regex_match(out, line)) << out;
  }
}

}  // namespace
}  // namespace karvel::chain::address
