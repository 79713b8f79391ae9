/*
 * Converts between big-endian bytes and Base58 text by treating both as one large number. Encoding
 * divides that number by 58 in place and decoding multiplies it by 58, so the work grows with the
 * square of the input length. Both produce their output least significant digit first and reverse
 * it at the end. Zeros at the front are dropped in both directions, so a caller that needs a fixed
 * width has to check the length of the result.
 */
#include "chain/common/base58.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace karvel::chain::common {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Inverse of kAlphabet over all 256 byte values, with -1 for bytes outside it, so a lookup by
// uint8_t needs no range check.
constexpr std::array<int8_t, 256> MakeIndex() {
  std::array<int8_t, 256> idx{};
  for (auto& v : idx) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) idx[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return idx;
}
constexpr auto kIndex = MakeIndex();

// The whole UTF-8 sequence that starts at text[i], so the error names the character as written.
std::string_view CharAt(std::string_view text, size_t i) {
  auto b = static_cast<uint8_t>(text[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return text.substr(i, std::min(len, text.size() - i));
}

}  // namespace

std::string Base58EncodeNumber(ByteSpan big_endian) {
  // Repeated division by 58 of the number held as base-256 digits.
  Bytes num(big_endian.begin(), big_endian.end());
  std::string digits;
  size_t start = 0;
  while (start < num.size() && num[start] == 0) ++start;
  // Each pass yields one digit: 01 00 (256) leaves quotient 4 and remainder 24, the next pass
  // leaves 4, and the reversed digits read "5R".
  while (start < num.size()) {
    uint32_t rem = 0;
    for (size_t i = start; i < num.size(); ++i) {
      // rem is at most 57, so cur is at most 14847 and the quotient fits in one byte.
      uint32_t cur = rem << 8 | num[i];
      num[i] = static_cast<uint8_t>(cur / 58);
      rem = cur % 58;
    }
    digits.push_back(kAlphabet[rem]);
    while (start < num.size() && num[start] == 0) ++start;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

Result<Bytes> Base58DecodeNumber(std::string_view text) {
  // Little-endian base-256 accumulator: num = num * 58 + digit.
  Bytes num;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t d = kIndex[static_cast<uint8_t>(text[i])];
    if (d < 0) {
      return Fail(Errorf("invalid character '{}' in decoding a base58 string {}", CharAt(text, i), Quote(text)));
    }
    uint32_t carry = static_cast<uint32_t>(d);
    for (auto& b : num) {
      // The carry stays at most 57, since (255 * 58 + 57) >> 8 is 57.
      uint32_t cur = static_cast<uint32_t>(b) * 58 + carry;
      b = static_cast<uint8_t>(cur);
      carry = cur >> 8;
    }
    while (carry > 0) {
      num.push_back(static_cast<uint8_t>(carry));
      carry >>= 8;
    }
  }
  while (!num.empty() && num.back() == 0) num.pop_back();
  std::reverse(num.begin(), num.end());
  return num;
}

}  // namespace karvel::chain::common
