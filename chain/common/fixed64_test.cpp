/*
 * Checks the decimal text, the parser, the byte form and the arithmetic of Fixed64, with emphasis
 * on the two ends of the int64_t range. Text cases are tables run through one loop, and a separate
 * test prints many values and parses them back.
 */
#include "chain/common/fixed64.h"

#include <gtest/gtest.h>

#include <limits>

namespace karvel::chain::common {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Fixed64, StringForm) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // The fraction is either absent or eight digits long, and the sign survives a zero whole part,
  // as in -1.
  const Case cases[] = {
      {0, "0"},
      {1, "0.00000001"},
      {-1, "-0.00000001"},
      {100000000, "1"},
      {150000000, "1.50000000"},
      {110000000, "1.10000000"},
      {-150000000, "-1.50000000"},
      {-200000000, "-2"},
      {kMax, "92233720368.54775807"},
      {kMin, "-92233720368.54775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fixed64(c.value).String(), c.text) << c.value;
}

TEST(Fixed64, ParsesTexts) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // Padding turns "" into "00000000" and "-" into "-00000000", which is why texts without a digit
  // of their own parse as zero.
  const Case cases[] = {
      {"", 0},
      {".", 0},
      {"-", 0},
      {"+", 0},
      {"1", 100000000},
      {"1.", 100000000},
      {".5", 50000000},
      {"0.00000001", 1},
      {"+1.5", 150000000},
      {"-1.5", -150000000},
      {"-0.5", -50000000},
      {"007.10", 710000000},
      {"92233720368.54775807", kMax},
      {"-92233720368.54775808", kMin},
  };
  for (const auto& c : cases) {
    auto v = StringToFixed64(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
    EXPECT_EQ(v->GetData(), c.value) << c.text;
  }
}

TEST(Fixed64, RejectsTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The length of the fraction is checked before its characters, so nine letters after the point
  // report precision, not syntax. In "1.2.3" the fraction is "2.3", padded with five zeros, and
  // the message shows the joined text.
  const Case cases[] = {
      {"1.123456789", "unsupported precision"},
      {"x.yyyyyyyyy", "unsupported precision"},
      {"1.2.3", "strconv.ParseInt: parsing \"12.300000\": invalid syntax"},
      {"1e5", "strconv.ParseInt: parsing \"1e500000000\": invalid syntax"},
      {" 1", "strconv.ParseInt: parsing \" 100000000\": invalid syntax"},
      {"1,000", "strconv.ParseInt: parsing \"1,00000000000\": invalid syntax"},
      {"--1", "strconv.ParseInt: parsing \"--100000000\": invalid syntax"},
      {"92233720368.54775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-92233720368.54775809", "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"100000000000", "strconv.ParseInt: parsing \"10000000000000000000\": value out of range"},
  };
  for (const auto& c : cases) {
    auto v = StringToFixed64(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Message(), c.message);
  }
}

TEST(Fixed64, PrintedTextParsesBack) {
  std::vector<int64_t> values = {0, 1, -1, 99999999, 100000001, kMin, kMax, kMin + 1, kMax - 1};
  uint64_t x = 0x9E3779B97F4A7C15ull;  // fixed sequence, so runs are repeatable
  for (int i = 0; i < 2000; ++i) {
    // A xorshift step; it never turns a nonzero state into zero, so the sequence does not get
    // stuck.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The arithmetic shift varies the magnitude: a shift of 0 keeps the full width, and one of 63
    // leaves only 0 or -1.
    values.push_back(static_cast<int64_t>(x) >> (i % 64));
  }
  for (int64_t v : values) {
    std::string text = Fixed64(v).String();
    auto back = StringToFixed64(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(back->GetData(), v) << text;
  }
}

TEST(Fixed64, SerializesLittleEndianTwosComplement) {
  serialization::BufferWriter w;
  ASSERT_TRUE(Fixed64(-2).Serialize(w));
  EXPECT_EQ(HexEncode(w.Data()), "feffffffffffffff");
  serialization::BufferReader r(w.Data());
  Fixed64 back;
  ASSERT_TRUE(back.Deserialize(r));
  EXPECT_EQ(back, Fixed64(-2));
  // The first read used up all eight bytes, so a second one meets the end of the data.
  EXPECT_FALSE(back.Deserialize(r));
}

TEST(Fixed64, Arithmetic) {
  Fixed64 a(150000000), b(50000000);
  EXPECT_EQ(a + b, Fixed64(200000000));
  EXPECT_EQ(a - b, Fixed64(100000000));
  EXPECT_EQ(-a, Fixed64(-150000000));
  EXPECT_EQ(a * 3 / 2, Fixed64(225000000));
  // Truncation gives -3 here, where rounding down would give -4.
  EXPECT_EQ(Fixed64(-7) / 2, Fixed64(-3));
  EXPECT_EQ(2 * b, Fixed64(100000000));
  // Covers the separate branch for -1, as a plain int64_t division would overflow on this value.
  EXPECT_EQ(Fixed64(kMin) / -1, Fixed64(kMin));
  EXPECT_EQ(Fixed64(kMax) + Fixed64(1), Fixed64(kMin));
  EXPECT_LT(b, a);
}

}  // namespace
}  // namespace karvel::chain::common
