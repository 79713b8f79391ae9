#pragma once
// Token amounts: a whole number of 10^-8 tokens in a signed 64-bit integer.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chain/common/serialization/serialization.h"

namespace karvel::chain::common {

class Fixed64 {
 public:
  static constexpr int64_t OneToken = 100000000;

  constexpr Fixed64() = default;
  constexpr explicit Fixed64(int64_t units) : value_(units) {}

  // The raw unit count.
  constexpr int64_t GetData() const { return value_; }

  // Decimal tokens: whole part, then "." and exactly eight digits only when the fraction is not
  // zero (1, 1.50000000, 0.00000001, -92233720368.54775808).
  std::string String() const;

  // The 8 bytes of the integer, little endian.
  Status Serialize(serialization::Writer& w) const;
  Status Deserialize(serialization::Reader& r);

  // Amounts are added, subtracted and compared as plain integers (wrapping like them on overflow).
  friend constexpr Fixed64 operator+(Fixed64 a, Fixed64 b) {
    return Fixed64(Wrap(uint64_t(a.value_) + uint64_t(b.value_)));
  }
  friend constexpr Fixed64 operator-(Fixed64 a, Fixed64 b) {
    return Fixed64(Wrap(uint64_t(a.value_) - uint64_t(b.value_)));
  }
  friend constexpr Fixed64 operator-(Fixed64 a) { return Fixed64(Wrap(0 - uint64_t(a.value_))); }
  friend constexpr Fixed64 operator*(Fixed64 a, int64_t k) { return Fixed64(Wrap(uint64_t(a.value_) * uint64_t(k))); }
  friend constexpr Fixed64 operator*(int64_t k, Fixed64 a) { return a * k; }
  // Truncates towards zero; the most negative value divided by -1 wraps to itself.
  friend constexpr Fixed64 operator/(Fixed64 a, int64_t k) { return k == -1 ? -a : Fixed64(a.value_ / k); }
  Fixed64& operator+=(Fixed64 b) { return *this = *this + b; }
  Fixed64& operator-=(Fixed64 b) { return *this = *this - b; }
  friend constexpr bool operator==(Fixed64, Fixed64) = default;
  friend constexpr auto operator<=>(Fixed64, Fixed64) = default;

 private:
  static constexpr int64_t Wrap(uint64_t v) { return static_cast<int64_t>(v); }
  int64_t value_ = 0;
};

// Parses the decimal token text that String prints. More than eight characters after the first
// "." fail with "unsupported precision"; anything else malformed or out of range fails with the
// integer parser's error naming the joined digit text.
Result<Fixed64> StringToFixed64(std::string_view text);

}  // namespace karvel::chain::common
