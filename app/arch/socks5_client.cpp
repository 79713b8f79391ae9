/*
 * Speaks the client side of SOCKS5 over a connected socket. SocksRequest offers a single method,
 * no authentication, then sends one command with its target and returns the address from the
 * server's reply. EncodeSocksAddr and ParseSocksAddr are the two directions of one wire form, a
 * type byte, the address and a big-endian port, shared by request, reply and UDP header. Errors
 * are returned with the socket still open, possibly in the middle of a message, so it can't be
 * reused for another request.
 */
#include "app/arch/socks5_client.h"

#include <array>
#include <cstring>

namespace karvel::arch {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAtypV4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypV6 = 4;

const char* ReplyText(uint8_t rep) {
  switch (rep) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

}  // namespace

// Gives 7 bytes for IPv4 and 19 for IPv6. Port 8080 (0x1f90) is written as 0x1f, 0x90.
std::string EncodeSocksAddr(const asio::ip::address& addr, uint16_t port) {
  std::string out;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    out.push_back(static_cast<char>(kAtypV4));
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    auto b = addr.to_v6().to_bytes();
    out.push_back(static_cast<char>(kAtypV6));
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

// Bytes after the address are allowed; size tells the caller where they begin. n is the offset of
// the port: a domain of 11 characters gives n = 13 and size = 15. Each length is checked before
// the bytes are read.
Result<SocksAddr> ParseSocksAddr(std::span<const uint8_t> b) {
  SocksAddr a;
  if (b.empty()) return Fail("socks5: short address");
  size_t n;
  switch (b[0]) {
    case kAtypV4: {
      n = 1 + 4;
      if (b.size() < n + 2) return Fail("socks5: short address");
      asio::ip::address_v4::bytes_type v;
      std::memcpy(v.data(), &b[1], 4);
      a.ip = asio::ip::address_v4(v);
      break;
    }
    case kAtypV6: {
      n = 1 + 16;
      if (b.size() < n + 2) return Fail("socks5: short address");
      asio::ip::address_v6::bytes_type v;
      std::memcpy(v.data(), &b[1], 16);
      a.ip = asio::ip::address_v6(v);
      break;
    }
    case kAtypDomain: {
      if (b.size() < 2) return Fail("socks5: short address");
      n = 2 + b[1];
      if (b.size() < n + 2) return Fail("socks5: short address");
      a.domain.assign(reinterpret_cast<const char*>(&b[2]), b[1]);
      break;
    }
    default:
      return Fail(Errorf("socks5: unknown address type {}", b[0]));
  }
  a.port = static_cast<uint16_t>((b[n] << 8) | b[n + 1]);
  a.size = n + 2;
  return a;
}

// sock is held by reference across every suspension, so it must outlive the coroutine; addr is a
// copy.
awaitable<Result<SocksAddr>> SocksRequest(tcp::socket& sock, uint8_t cmd,
                                          asio::ip::address addr, uint16_t port) {
  std::string greet = {static_cast<char>(kVersion), 1, 0};
  auto gbuf = asio::buffer(greet);
  auto [ec, n] = co_await asio::async_write(sock, gbuf, use_tuple);
  if (ec) co_return Fail(Errorf("socks5: write greeting: {}", ec.message()));

  std::array<uint8_t, 2> method;
  auto mbuf = asio::buffer(method);
  std::tie(ec, n) = co_await asio::async_read(sock, mbuf, use_tuple);
  if (ec) co_return Fail(Errorf("socks5: read method: {}", ec.message()));
  if (method[0] != kVersion) co_return Fail(Errorf("socks5: bad version {}", method[0]));
  // Only method 0 was offered, so any other answer ends the exchange, including 255, which means
  // none was acceptable.
  if (method[1] != 0) co_return Fail("socks5: no acceptable authentication method");

  std::string req = {static_cast<char>(kVersion), static_cast<char>(cmd), 0};
  req += EncodeSocksAddr(addr, port);
  auto rbuf = asio::buffer(req);
  std::tie(ec, n) = co_await asio::async_write(sock, rbuf, use_tuple);
  if (ec) co_return Fail(Errorf("socks5: write request: {}", ec.message()));

  // VER REP RSV ATYP, then the address (its length known once ATYP and maybe a length byte are in).
  std::array<uint8_t, 4 + 1 + 255 + 2> rep;
  // Five bytes reach one past the type: the first address byte, or the length of a domain.
  auto head = asio::buffer(rep.data(), 5);
  std::tie(ec, n) = co_await asio::async_read(sock, head, use_tuple);
  if (ec) co_return Fail(Errorf("socks5: read reply: {}", ec.message()));
  if (rep[0] != kVersion) co_return Fail(Errorf("socks5: bad version {}", rep[0]));
  if (rep[1] != 0) co_return Fail(Errorf("socks5: {}", ReplyText(rep[1])));
  // One byte after the type is already read, so IPv4 needs 3 more plus 2 for the port. A 255-byte
  // domain needs 257, which exactly fills the 262-byte array.
  size_t rest;
  switch (rep[3]) {
    case kAtypV4: rest = 4 - 1 + 2; break;
    case kAtypV6: rest = 16 - 1 + 2; break;
    case kAtypDomain: rest = rep[4] + 2; break;
    default: co_return Fail(Errorf("socks5: unknown address type {}", rep[3]));
  }
  auto tail = asio::buffer(rep.data() + 5, rest);
  std::tie(ec, n) = co_await asio::async_read(sock, tail, use_tuple);
  if (ec) co_return Fail(Errorf("socks5: read reply: {}", ec.message()));
  // Starts at the type byte, skipping version, status and reserved byte; for IPv4 that leaves 5 +
  // 5 - 3 = 7 bytes.
  co_return ParseSocksAddr(std::span<const uint8_t>(rep.data() + 3, 5 + rest - 3));
}

// The three zero bytes are two reserved ones and fragment number 0, a datagram that is not split.
// The payload goes right after the header.
std::string SocksUdpHeader(const asio::ip::address& addr, uint16_t port) {
  std::string h(3, '\0');
  h += EncodeSocksAddr(addr, port);
  return h;
}

}  // namespace karvel::arch
