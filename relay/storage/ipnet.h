#pragma once
// IP addresses and networks as the relay filters see them: an IPv4 address (also in its
// IPv4-mapped IPv6 form) is 4 bytes, anything else 16; a network only contains addresses of its
// own length.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace karvel::relay::storage {

struct IP {
  std::array<uint8_t, 16> bytes{};
  int len = 0;  // 4 or 16

  bool Is4() const { return len == 4; }
  // Canonical text: dotted quad, or the compressed lower-case IPv6 form.
  std::string String() const;
  friend bool operator==(const IP&, const IP&) = default;
};

// nullopt for anything but a plain IPv4 or IPv6 address (no zone, no brackets, no port).
std::optional<IP> ParseIP(std::string_view text);

struct IPNet {
  IP ip;       // the network address (host bits cleared)
  int bits = 0;

  bool Contains(const IP& addr) const;
  // "network/prefix", e.g. "10.1.0.0/16".
  std::string String() const;
};

// "address/prefix"; the error text is "invalid CIDR address: <text>".
Result<IPNet> ParseCIDR(std::string_view text);

}  // namespace karvel::relay::storage
