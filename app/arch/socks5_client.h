#pragma once
// The client side of SOCKS5 (no authentication) as the TUN handlers speak it to the local proxy.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/asio.h"
#include "base/error.h"

namespace karvel::arch {

constexpr uint8_t kSocksCmdConnect = 1;
constexpr uint8_t kSocksCmdUdpAssociate = 3;

// ATYP, address and port of an IP endpoint.
std::string EncodeSocksAddr(const asio::ip::address& addr, uint16_t port);

struct SocksAddr {
  std::optional<asio::ip::address> ip;  // empty for a domain name
  std::string domain;
  uint16_t port = 0;
  size_t size = 0;  // bytes the address took
};
// Parses ATYP, address and port at the start of b.
Result<SocksAddr> ParseSocksAddr(std::span<const uint8_t> b);

// Greets the proxy and sends one request (cmd for addr:port); gives the bound address of the
// reply. The socket is connected already.
awaitable<Result<SocksAddr>> SocksRequest(tcp::socket& sock, uint8_t cmd,
                                          asio::ip::address addr, uint16_t port);

// The header of a SOCKS5 UDP datagram for addr:port (RSV, FRAG 0, address).
std::string SocksUdpHeader(const asio::ip::address& addr, uint16_t port);

}  // namespace karvel::arch
