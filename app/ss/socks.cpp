/*
 * Converts between SOCKS addresses in wire form and host and port text, and runs the server side
 * of the handshake on a connection. The formatting functions trust their input, so bytes from
 * outside go through SplitAddr or ReadAddr first. The handshake answers the method offer, reads
 * the request, and then replies according to the command. It opens no connection to the target;
 * the parsed request is handed back to the caller.
 */
#include "app/ss/socks.h"

#include <charconv>
#include <cstring>

namespace karvel::ss {

// The error carries the SOCKS reply code, so callers can tell the cause from the code without
// comparing text.
const Error& ErrCommandNotSupported() {
  static const Error e = Error::New("command not supported", ErrorOpts{.code = kSocksErrCommandNotSupported});
  return e;
}

const Error& ErrAddressNotSupported() {
  static const Error e =
      Error::New("address type not supported", ErrorOpts{.code = kSocksErrAddressNotSupported});
  return e;
}

// Bytes after the address are allowed, so a datagram can be passed whole and its payload begins at
// the returned offset. A name of 4 bytes gives 1 + 1 + 4 + 2 = 8; an empty name is accepted and
// gives 4.
size_t SplitAddr(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  size_t n = 0;
  switch (b[0]) {
    case kAtypIPv4: n = 1 + 4 + 2; break;
    case kAtypIPv6: n = 1 + 16 + 2; break;
    case kAtypDomain:
      // The length byte must exist before it is read below.
      if (b.size() < 2) return 0;
      n = 1 + 1 + size_t{b[1]} + 2;
      break;
    default: return 0;
  }
  return b.size() < n ? 0 : n;
}

// Makes no bounds checks, and any type other than the two IP ones is read as a name. The port
// follows the address, at offset 5 for IPv4, 17 for IPv6 and 2 plus the length for a name.
std::pair<std::string, uint16_t> AddrHostPort(std::span<const uint8_t> a) {
  auto port_at = [&](size_t i) { return static_cast<uint16_t>((a[i] << 8) | a[i + 1]); };
  switch (a[0]) {
    case kAtypIPv4: {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), a.data() + 1, 4);
      return {asio::ip::address_v4(b).to_string(), port_at(5)};
    }
    case kAtypIPv6: {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), a.data() + 1, 16);
      return {asio::ip::address_v6(b).to_string(), port_at(17)};
    }
    default: {
      size_t len = a[1];
      return {std::string(reinterpret_cast<const char*>(a.data() + 2), len), port_at(2 + len)};
    }
  }
}

std::string AddrString(std::span<const uint8_t> addr) {
  auto [host, port] = AddrHostPort(addr);
  // Without the brackets the port could not be told from the last group of an IPv6 address.
  if (addr[0] == kAtypIPv6) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

size_t PutAddr(const asio::ip::address& ip, uint16_t port, uint8_t* out) {
  size_t n;
  asio::ip::address a = ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    out[0] = kAtypIPv4;
    auto b = a.to_v4().to_bytes();
    std::memcpy(out + 1, b.data(), 4);
    n = 5;
  } else {
    out[0] = kAtypIPv6;
    auto b = a.to_v6().to_bytes();
    std::memcpy(out + 1, b.data(), 16);
    n = 17;
  }
  out[n] = static_cast<uint8_t>(port >> 8);
  out[n + 1] = static_cast<uint8_t>(port);
  return n + 2;
}

Result<std::vector<uint8_t>> ParseAddr(std::string_view hostport) {
  // The last colon separates the port, since an IPv6 host contains colons of its own.
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("missing port in address {}", hostport));
  std::string_view host = hostport.substr(0, colon);
  std::string_view port_text = hostport.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end is compared to reject trailing text. 99999
  // fits in unsigned and needs the explicit range check.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return Fail(Errorf("invalid port in address {}", hostport));
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // Starts at the largest size so that either form can be written in place, then is cut to the
  // length used.
  std::vector<uint8_t> out(kMaxAddrLen);
  ErrorCode bad;
  auto ip = asio::ip::make_address(std::string(host), bad);
  if (!bad) {
    out.resize(PutAddr(ip, static_cast<uint16_t>(port), out.data()));
    return out;
  }
  // Reached when the host is not an IP literal. Brackets are reserved for literals, a name above
  // 255 bytes does not fit the length byte, and a remaining colon, as in "a:b:1", means a
  // malformed host.
  if (bracketed || host.size() > 255 || host.find(':') != std::string_view::npos)
    return Fail(Errorf("invalid host in address {}", hostport));
  out[0] = kAtypDomain;
  out[1] = static_cast<uint8_t>(host.size());
  std::memcpy(out.data() + 2, host.data(), host.size());
  out[2 + host.size()] = static_cast<uint8_t>(port >> 8);
  out[3 + host.size()] = static_cast<uint8_t>(port);
  out.resize(4 + host.size());
  return out;
}

// Each read asks for exactly the bytes of its message part, so data the client sends right after
// the request is not consumed here.
awaitable<Result<SocksRequest>> SocksHandshake(TcpConn& c, bool udp_permitted) {
  // Version and method count; the version is not checked, and whatever was offered the answer is
  // "no authentication".
  std::array<uint8_t, 255> methods{};
  auto head = std::span<uint8_t>(methods).subspan(0, 2);
  if (auto st = co_await c.ReadFull(head); !st) co_return Fail(st.error());
  // Copied out first because the method list is read over the same buffer. One byte counts at most
  // 255, which is the buffer's size.
  size_t nmethods = methods[1];
  if (auto st = co_await c.ReadFull(std::span<uint8_t>(methods).subspan(0, nmethods)); !st)
    co_return Fail(st.error());
  static constexpr uint8_t kNoAuth[] = {5, 0};
  if (auto st = co_await c.WriteAll(kNoAuth); !st) co_return Fail(st.error());

  // Version, command, reserved, then the address.
  std::array<uint8_t, 3> req{};
  if (auto st = co_await c.ReadFull(req); !st) co_return Fail(st.error());
  SocksRequest out;
  out.command = req[1];
  // The address is read before the command is judged, so an unknown address type is reported even
  // when the command is unsupported too.
  auto addr = co_await ReadAddr(c, std::span<uint8_t, kMaxAddrLen>(out.addr));
  if (!addr) co_return Fail(addr.error());
  out.addr_len = *addr;

  // Success is sent before the target has been tried, so a later failure to reach it cannot be
  // reported through a SOCKS reply code.
  if (out.command == kCmdConnect) {
    static constexpr uint8_t kOk[] = {5, 0, 0, kAtypIPv4, 0, 0, 0, 0, 0, 0};
    if (auto st = co_await c.WriteAll(kOk); !st) co_return Fail(st.error());
    co_return out;
  }
  if (out.command == kCmdUdpAssociate && udp_permitted) {
    ErrorCode ec;
    auto local = c.Socket().local_endpoint(ec);
    if (ec) co_return Fail(FromAsio(ec));
    // Three header bytes plus the 19 that PutAddr may need for IPv6; just the part in use is sent.
    std::array<uint8_t, 3 + 19> reply{5, 0, 0};
    size_t n = PutAddr(local.address(), local.port(), reply.data() + 3);
    if (auto st = co_await c.WriteAll(std::span<const uint8_t>(reply.data(), 3 + n)); !st)
      co_return Fail(st.error());
    co_return out;
  }
  co_return Fail(ErrCommandNotSupported());
}

}  // namespace karvel::ss
