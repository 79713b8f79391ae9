/*
 * Turns address and prefix text into 4- or 16-byte values and tells whether an address lies inside
 * a network. ParseCIDR builds on ParseIP and then clears the host bits, which Contains and the
 * printed form rely on. IPv4-mapped addresses are folded to 4 bytes on the way in, so both
 * spellings compare equal.
 */
#include "relay/storage/ipnet.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace karvel::relay::storage {

namespace {
constexpr std::array<uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IP ip;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.len = 16;
  // The tail is zeroed after the move because the defaulted equality compares the 16 bytes as a
  // whole.
  if (std::memcmp(ip.bytes.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::memset(ip.bytes.data() + 4, 0, 12);
    ip.len = 4;
  }
  return ip;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else if (len == 16) {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  } else {
    return "<nil>";
  }
  return buf;
}

bool IPNet::Contains(const IP& addr) const {
  if (addr.len != ip.len) return false;
  int full = bits / 8;
  if (std::memcmp(addr.bytes.data(), ip.bytes.data(), full) != 0) return false;
  int rest = bits % 8;
  // Must return before the masked compare: a /128 gives full = 16, one past the end of the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (addr.bytes[full] & mask) == ip.bytes[full];
}

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(bits); }

Result<IPNet> ParseCIDR(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("invalid CIDR address: {}", text)); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view addr = text.substr(0, slash);
  std::string_view prefix = text.substr(slash + 1);
  // Noted from the text, because ParseIP folds a mapped address to 4 bytes and the written form is
  // then lost.
  bool v6Text = addr.find(':') != std::string_view::npos;
  auto ip = ParseIP(addr);
  if (!ip) return bad();
  if (prefix.empty() || prefix.size() > 3) return bad();
  int bits = 0;
  auto [p, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  // Trailing characters, as in "8x", are refused.
  if (ec != std::errc() || p != prefix.data() + prefix.size()) return bad();
  int maxBits = v6Text ? 128 : 32;
  if (bits < 0 || bits > maxBits) return bad();
  if (v6Text && ip->Is4()) {
    // An IPv4-mapped address: its last 32 prefix bits form an IPv4 network; a shorter prefix
    // stays an IPv6 network.
    if (bits >= 96) {
      bits -= 96;
    } else {
      IP six;
      std::memcpy(six.bytes.data(), kV4MappedPrefix.data(), 12);
      std::memcpy(six.bytes.data() + 12, ip->bytes.data(), 4);
      six.len = 16;
      ip = six;
    }
  }
  IPNet net;
  net.ip = *ip;
  net.bits = bits;
  for (int i = 0; i < ip->len; ++i) {
    int keep = bits - i * 8;
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    net.ip.bytes[i] &= mask;
  }
  return net;
}

}  // namespace karvel::relay::storage
