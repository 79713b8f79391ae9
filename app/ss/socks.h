#pragma once
// SOCKS5 (RFC 1928): the address form (type, address, big-endian port) that both proxy halves use
// on the wire, and the server side of the handshake.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ss/conn.h"
#include "base/asio.h"
#include "base/error.h"

namespace karvel::ss {

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 3;
inline constexpr uint8_t kAtypIPv6 = 4;
// Type, length, 255 name bytes and the port.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUdpAssociate = 3;

// SOCKS reply codes used as error codes.
inline constexpr int32_t kSocksErrCommandNotSupported = 7;
inline constexpr int32_t kSocksErrAddressNotSupported = 8;
const Error& ErrCommandNotSupported();
const Error& ErrAddressNotSupported();

// Length of the well-formed address at the start of b; 0 when b is too short or the type unknown.
size_t SplitAddr(std::span<const uint8_t> b);
// "1.2.3.4:80", "name:80" or "[::1]:80". addr must be well formed.
std::string AddrString(std::span<const uint8_t> addr);
// Host text and port of a well-formed address (the host without brackets).
std::pair<std::string, uint16_t> AddrHostPort(std::span<const uint8_t> addr);
// Writes the address of an endpoint (IPv4, or IPv6 unless it maps an IPv4 address) to out, which
// needs 19 bytes; returns its length.
size_t PutAddr(const asio::ip::address& ip, uint16_t port, uint8_t* out);
// "host:port" text to an address; IP literals take their own types, anything else is a name.
Result<std::vector<uint8_t>> ParseAddr(std::string_view hostport);

// Reads one address from r into buf (type byte first); returns its length. Reader needs
// awaitable<Status> ReadFull(std::span<uint8_t>).
template <typename Reader>
awaitable<Result<size_t>> ReadAddr(Reader& r, std::span<uint8_t, kMaxAddrLen> buf) {
  auto st = co_await r.ReadFull(buf.subspan(0, 1));
  if (!st) co_return Fail(st.error());
  size_t rest = 0;
  switch (buf[0]) {
    case kAtypIPv4: rest = 4 + 2; break;
    case kAtypIPv6: rest = 16 + 2; break;
    case kAtypDomain: {
      auto len = co_await r.ReadFull(buf.subspan(1, 1));
      if (!len) co_return Fail(len.error());
      auto tail = co_await r.ReadFull(buf.subspan(2, size_t{buf[1]} + 2));
      if (!tail) co_return Fail(tail.error());
      co_return 2 + size_t{buf[1]} + 2;
    }
    default: co_return Fail(ErrAddressNotSupported());
  }
  auto tail = co_await r.ReadFull(buf.subspan(1, rest));
  if (!tail) co_return Fail(tail.error());
  co_return 1 + rest;
}

struct SocksRequest {
  uint8_t command = 0;
  std::array<uint8_t, kMaxAddrLen> addr{};
  size_t addr_len = 0;

  std::span<const uint8_t> Addr() const { return {addr.data(), addr_len}; }
};

// Server handshake: methods (answered with "no authentication" whatever was offered), then the
// request. CONNECT is answered with success and 0.0.0.0:0; UDP ASSOCIATE, when udp_permitted, with
// success and the connection's own local address. Other commands fail with error 7, unanswered.
awaitable<Result<SocksRequest>> SocksHandshake(TcpConn& c, bool udp_permitted);

}  // namespace karvel::ss
