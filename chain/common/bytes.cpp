/*
 * Writes bytes as hex text and reads such text back, reporting bad input through messages that
 * show the offending byte. HexDecode works through the text pair by pair and returns at the first
 * bad character, so a partial result is not handed out.
 */
#include "chain/common/bytes.h"

#include <fmt/format.h>

namespace karvel::chain::common {
namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte taken as a Unicode code point, shown as U+XXXX and, when printable, quoted.
Error InvalidByte(uint8_t b) {
  // Excluded are the control codes, the no-break space (0xA0) and the soft hyphen (0xAD), which
  // would show as nothing between the quotes.
  bool printable = (b >= 0x20 && b < 0x7F) || (b >= 0xA1 && b != 0xAD);
  if (!printable) return Errorf("encoding/hex: invalid byte: U+{:04X}", b);
  std::string ch;
  if (b < 0x80) {
    ch.push_back(static_cast<char>(b));
  } else {
    // Code points from 0x80 up take two UTF-8 bytes: 0xE9 becomes C3 A9.
    ch.push_back(static_cast<char>(0xC0 | (b >> 6)));
    ch.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", b, ch);
}

}  // namespace

std::string HexEncode(ByteSpan data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // i is the second character of a pair, so a lone last character ends the loop and sits at i - 1.
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    auto p = static_cast<uint8_t>(text[i - 1]);
    auto q = static_cast<uint8_t>(text[i]);
    int a = HexValue(p);
    if (a < 0) return Fail(InvalidByte(p));
    int b = HexValue(q);
    if (b < 0) return Fail(InvalidByte(q));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  if (text.size() % 2 == 1) {
    // A bad character is worth more to the reader than the odd length.
    auto last = static_cast<uint8_t>(text[i - 1]);
    if (HexValue(last) < 0) return Fail(InvalidByte(last));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace karvel::chain::common
