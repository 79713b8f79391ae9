/*
 * Checks the JSON form of public addresses and requests from both directions. Encoding is compared
 * with exact texts, so a change in member order or names fails here; decoding is tried with round
 * trips, odd key spellings and malformed input. The last test fixes which entries count as usable.
 */
#include <gtest/gtest.h>

#include <string>

#include "relaysession/pubaddr.h"

namespace karvel::relaysession {
namespace {

TEST(PubAddrJson, EncodesWithExactKeysAndOmitsEmptyPrices) {
  PubAddrs a;
  // A full entry, an empty one and an absent one: the first shows its prices, the second drops
  // them, the third becomes null.
  a.Addrs = std::vector<std::optional<PubAddr>>{PubAddr{"1.2.3.4", 80, "0.1", "0.2"}, PubAddr{"", 0, "", ""},
                                                std::nullopt};
  EXPECT_EQ(EncodePubAddrs(a),
            R"({"addrs":[{"ip":"1.2.3.4","port":80,"inPrice":"0.1","outPrice":"0.2"},{"ip":"","port":0},null],)"
            R"("sessionClosed":false})");
  PubAddrs closed;
  closed.SessionClosed = true;
  EXPECT_EQ(EncodePubAddrs(closed), R"({"addrs":null,"sessionClosed":true})");
  EXPECT_EQ(EncodeRequest(Request{"getPubAddr", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)}),
            R"({"action":"getPubAddr","sessionID":"AQIDBAUGBwg="})");

  // Dropped prices come back empty and null comes back as an absent entry, so the whole value
  // compares equal.
  auto back = DecodePubAddrs(EncodePubAddrs(a));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, a);
  // Case is ignored in the keys but kept in the values: the action stays getpubaddr.
  auto r = DecodeRequest(R"({"ACTION":"getpubaddr","SessionId":"AQIDBAUGBwg=","extra":[1,2]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Action, "getpubaddr");
  EXPECT_EQ(r->SessionID, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

TEST(PubAddrJson, DecodeMatchesKeysInAnyCaseAndIgnoresUnknownOnes) {
  auto a = DecodePubAddrs(R"({"ADDRS":[{"IP":"10.0.0.1","Port":4000,"zzz":{}}],"SessionClosed":false,"x":1})");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(a->Addrs);
  ASSERT_EQ(a->Addrs->size(), 1u);
  EXPECT_EQ((*a->Addrs)[0]->String(), "10.0.0.1:4000");
  EXPECT_TRUE(AnyUsable(*a));
}

TEST(PubAddrJson, HostileInputFailsCleanly) {
  // The texts [] and 5 are valid JSON but not objects, and 4294967296 is one more than a 32-bit
  // port field can hold.
  const char* bad[] = {
      "",
      "not json",
      "[]",
      "5",
      R"({"addrs":{}})",
      R"({"addrs":[5]})",
      R"({"addrs":[{"ip":5}]})",
      R"({"addrs":[{"port":-1}]})",
      R"({"addrs":[{"port":4294967296}]})",
      R"({"addrs":[{"port":80.5}]})",
      R"({"addrs":[{"port":"80"}]})",
      R"({"addrs":[{"inPrice":1}]})",
      R"({"sessionClosed":"yes"})",
  };
  for (const char* b : bad) EXPECT_FALSE(DecodePubAddrs(b)) << b;
  const char* badReq[] = {"", "{", "[1]", R"({"action":1})", R"({"sessionID":"***"})", R"({"sessionID":7})"};
  for (const char* b : badReq) EXPECT_FALSE(DecodeRequest(b)) << b;
}

TEST(PubAddrJson, UsableNeedsEntryIpAndPort) {
  EXPECT_FALSE(Usable(std::nullopt));
  EXPECT_FALSE(Usable(PubAddr{"", 80, "", ""}));
  EXPECT_FALSE(Usable(PubAddr{"1.1.1.1", 0, "", ""}));
  EXPECT_TRUE(Usable(PubAddr{"1.1.1.1", 1, "", ""}));
  // A default PubAddrs has no list at all, which counts as having no usable entry.
  PubAddrs none;
  EXPECT_FALSE(AnyUsable(none));
  none.Addrs = std::vector<std::optional<PubAddr>>{std::nullopt, PubAddr{"", 0, "", ""}};
  EXPECT_FALSE(AnyUsable(none));
}

}  // namespace
}  // namespace karvel::relaysession
