/*
 * Prints, parses and serializes token amounts held as a signed count of 10^-8 units. Parsing
 * removes the decimal point by padding the fraction to eight digits, then reads the joined text as
 * one integer, so no floating point is involved. Sign and digit checks are left to that integer
 * parser, which therefore sees the padded text.
 */
#include "chain/common/fixed64.h"

#include <fmt/format.h>

#include "base/format.h"

namespace karvel::chain::common {
namespace {

constexpr size_t kDecimals = 8;

// A signed decimal 64-bit integer: optional sign, then digits (leading zeros allowed).
Result<int64_t> ParseInt64(const std::string& s) {
  auto syntax = [&] { return Fail(Errorf("strconv.ParseInt: parsing {}: invalid syntax", Quote(s))); };
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return syntax();
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
  uint64_t mag = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return syntax();
    // Scanning goes on after an overflow so that a later bad character is still reported as a
    // syntax error, not as a range error.
    if (overflow) continue;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests mag * 10 + d > kLimit without overflowing: with mag 922337203685477580, d = 8 reaches
    // exactly 2^63 and passes, while d = 9 does not.
    if (mag > (kLimit - d) / 10) {
      overflow = true;
      continue;
    }
    mag = mag * 10 + d;
  }
  if (overflow || (!negative && mag == kLimit)) {
    return Fail(Errorf("strconv.ParseInt: parsing {}: value out of range", Quote(s)));
  }
  return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

}  // namespace

std::string Fixed64::String() const {
  std::string out;
  uint64_t mag = static_cast<uint64_t>(value_);
  if (value_ < 0) {
    out.push_back('-');
    // Negating as unsigned also works for the most negative value, whose magnitude 2^63 does not
    // fit in int64_t.
    mag = 0 - mag;
  }
  const uint64_t one = static_cast<uint64_t>(OneToken);
  out += fmt::format("{}", mag / one);
  if (uint64_t frac = mag % one; frac != 0) out += fmt::format(".{:08d}", frac);
  return out;
}

Status Fixed64::Serialize(serialization::Writer& w) const {
  return serialization::WriteUint64(w, static_cast<uint64_t>(value_));
}

Status Fixed64::Deserialize(serialization::Reader& r) {
  auto v = serialization::ReadUint64(r);
  if (!v) return Fail(v.error());
  value_ = static_cast<int64_t>(*v);
  return {};
}

Result<Fixed64> StringToFixed64(std::string_view text) {
  std::string digits;
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    digits = std::string(text) + std::string(kDecimals, '0');
  } else {
    std::string_view frac = text.substr(dot + 1);
    if (frac.size() > kDecimals) return Fail("unsupported precision");
    // The sign stays in front, so "-0.5" becomes "-050000000"; a second "." stays in the digits
    // and fails in ParseInt64.
    digits = std::string(text.substr(0, dot));
    digits += frac;
    digits.append(kDecimals - frac.size(), '0');
  }
  auto v = ParseInt64(digits);
  if (!v) return Fail(v.error());
  return Fixed64(*v);
}

}  // namespace karvel::chain::common
