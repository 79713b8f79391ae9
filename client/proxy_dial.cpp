/*
 * Opens TCP connections under a deadline, directly or through an HTTP proxy's CONNECT tunnel, and
 * decides from environment settings whether a proxy applies. ProxyForWebSocket yields a parsed
 * ProxyURL, or an empty optional for a direct connection; DialHTTPConnect takes such a URL,
 * reaches the proxy through the same ConnectTo that DialTCP uses, and then requests the tunnel.
 * While a socket is in use, a SocketWatchdog closes it at the deadline, which makes the pending
 * operation fail, and Fired() then tells a timeout from another error. Watchdog state has no lock:
 * it relies on everything running on one strand.
 */
#include "client/proxy_dial.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/task.h"

namespace karvel::client {
namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
  // above 127 can have as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}

std::optional<std::string> FirstSet(const EnvLookup& env, const char* a, const char* b) {
  // A variable set to the empty string counts as unset, so the lookup moves on to the second name.
  if (auto v = env(a); v && !v->empty()) return v;
  if (auto v = env(b); v && !v->empty()) return v;
  return std::nullopt;
}

// Percent-decoding of the user-info part of a proxy URL.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A '%' without two hex digits after it is kept as it is. In "a%40b" the digits become '@' and
    // the index skips them, giving "a@b".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Base64(const std::string& in) {
  std::string out(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()),
                    in.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length from libsodium counts the terminating NUL, which must not end up in the
  // header: 3 input bytes give 5, cut here to 4.
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool IsLoopbackHost(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  ErrorCode ec;
  // Only literal addresses are recognised; a name is not looked up, so one that merely resolves to
  // loopback returns false.
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// One NO_PROXY entry against a host (lower case, no brackets) and port.
bool NoProxyMatches(std::string entry, const std::string& host, const std::string& port) {
  entry = Lower(Trim(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  // A CIDR block matches the IP addresses inside it.
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    ErrorCode ec;
    auto ip = asio::ip::make_address(host, ec);
    // A host given by name matches no CIDR block, since nothing is resolved here.
    if (ec) return false;
    if (ip.is_v4()) {
      auto net = asio::ip::make_network_v4(entry, ec);
      if (ec) return false;
      auto hostNet = asio::ip::network_v4(ip.to_v4(), net.prefix_length());
      return hostNet.network() == net.network();
    }
    auto net = asio::ip::make_network_v6(entry, ec);
    if (ec) return false;
    auto hostNet = asio::ip::network_v6(ip.to_v6(), net.prefix_length());
    return hostNet.network() == net.network();
  }
  std::string entryHost = entry, entryPort;
  // The split fails for a plain name and also for a bare IPv6 address, which has too many colons;
  // both then stay whole as the host, with no port.
  if (auto hp = SplitHostPort(entry); hp) {
    entryHost = hp->first;
    entryPort = hp->second;
  } else if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
    entryHost = entry.substr(1, entry.size() - 2);
  }
  // An entry without a port applies to every port.
  if (!entryPort.empty() && entryPort != port) return false;
  ErrorCode ec;
  auto entryIP = asio::ip::make_address(entryHost, ec);
  if (!ec) {
    // Compared as parsed addresses, so different spellings of one IPv6 address are equal. An
    // address entry does not fall through to the name rules below.
    auto hostIP = asio::ip::make_address(host, ec);
    return !ec && hostIP == entryIP;
  }
  // "example.com" matches the name and its sub-domains, ".example.com" only the sub-domains.
  if (entryHost.front() == '*') entryHost = entryHost.substr(1);
  if (entryHost.front() == '.') {
    return host.size() > entryHost.size() && host.ends_with(entryHost);
  }
  if (host == entryHost) return true;
  // The added dot keeps "example.com" from matching "badexample.com".
  return host.size() > entryHost.size() && host.ends_with("." + entryHost);
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Unset and set-but-empty stay distinct, because the REQUEST_METHOD test in ProxyForWebSocket
    // asks only whether the variable exists.
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostPort) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    if (close == std::string::npos) return Fail(fmt::format("address {}: missing ']' in address", hostPort));
    if (close + 1 >= hostPort.size() || hostPort[close + 1] != ':') {
      return Fail(fmt::format("address {}: missing port in address", hostPort));
    }
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6. An empty port is accepted here.
    return std::make_pair(hostPort.substr(1, close - 1), hostPort.substr(close + 2));
  }
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("address {}: missing port in address", hostPort));
  // The first colon must also be the last, so an unbracketed "::1" is refused instead of being
  // split at its final colon.
  if (hostPort.find(':') != colon) return Fail(fmt::format("address {}: too many colons in address", hostPort));
  return std::make_pair(hostPort.substr(0, colon), hostPort.substr(colon + 1));
}

Result<ProxyURL> ParseProxyURL(const std::string& raw) {
  std::string value = Trim(raw);
  if (value.find("://") == std::string::npos) value = "http://" + value;
  ProxyURL u;
  auto schemeEnd = value.find("://");
  u.scheme = Lower(value.substr(0, schemeEnd));
  std::string rest = value.substr(schemeEnd + 3);
  auto pathStart = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, pathStart);
  // The last '@' ends the user info, so an unescaped '@' in a password survives: "u:p@ss@h:1"
  // gives the password "p@ss" and the host "h".
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.hasUserInfo = true;
    // Split at the first colon and decode afterwards, so a password may contain colons and an
    // escaped %3A in the user name is not taken for the separator.
    auto colon = userInfo.find(':');
    u.user = Unescape(userInfo.substr(0, colon));
    if (colon != std::string::npos) u.password = Unescape(userInfo.substr(colon + 1));
  }
  if (authority.empty()) return Fail(fmt::format("invalid proxy address {}: missing host", raw));
  bool hasPort = false;
  if (authority.front() == '[') {
    hasPort = authority.find("]:") != std::string::npos;
  } else {
    hasPort = authority.find(':') != std::string::npos;
  }
  if (hasPort) {
    auto hp = SplitHostPort(authority);
    if (!hp) return Fail(fmt::format("invalid proxy address {}: {}", raw, hp.error().Message()));
    u.host = hp->first;
    u.port = hp->second;
  } else {
    u.host = authority.front() == '[' ? authority.substr(1, authority.size() - 2) : authority;
  }
  // Other schemes have no default port and fail the port check below unless the URL names one. The
  // scheme itself is not judged here; ProxyForWebSocket does that.
  if (u.port.empty()) {
    if (u.scheme == "http") u.port = "80";
    else if (u.scheme == "https") u.port = "443";
    else if (u.scheme == "socks5" || u.scheme == "socks5h") u.port = "1080";
  }
  if (u.host.empty()) return Fail(fmt::format("invalid proxy address {}: missing host", raw));
  if (!std::all_of(u.port.begin(), u.port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      u.port.empty()) {
    return Fail(fmt::format("invalid proxy address {}: invalid port", raw));
  }
  return u;
}

Result<std::optional<ProxyURL>> ProxyForWebSocket(const std::string& hostPort, const EnvLookup& env) {
  std::optional<std::string> setting;
  // Under CGI, HTTP_PROXY may have been set from a client's "Proxy:" request header.
  if (!env("REQUEST_METHOD").has_value()) setting = FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (!setting) return std::optional<ProxyURL>{};

  std::string host = hostPort, port;
  if (auto hp = SplitHostPort(hostPort); hp) {
    host = hp->first;
    port = hp->second;
  }
  host = Lower(host);
  // The bypass rules come before the setting is parsed, so a malformed proxy URL does not fail a
  // connection that would go direct anyway.
  if (IsLoopbackHost(host)) return std::optional<ProxyURL>{};
  if (auto noProxy = FirstSet(env, "NO_PROXY", "no_proxy")) {
    size_t start = 0;
    // A trailing comma leaves start equal to the size; substr then yields an empty entry, which
    // matches nothing.
    while (start <= noProxy->size()) {
      auto comma = noProxy->find(',', start);
      std::string entry = noProxy->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (NoProxyMatches(entry, host, port)) return std::optional<ProxyURL>{};
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  auto u = ParseProxyURL(*setting);
  if (!u) return Fail(u.error());
  if (u->scheme != "http") return Fail(fmt::format("proxy: unknown scheme: {}", u->scheme));
  return std::optional<ProxyURL>(std::move(*u));
}

// ---------------------------------------------------------------------------------------------
// SocketWatchdog

struct SocketWatchdog::State {
  // Held by shared_ptr in both the watchdog and its coroutine, so a coroutine that wakes after the
  // watchdog is gone still finds valid state.
  explicit State(Strand s) : timer(s) {}
  asio::steady_timer timer;
  // Not owned, and null once disarmed. The socket must stay at this address while the watchdog is
  // armed.
  tcp::socket* sock = nullptr;
  bool fired = false;
};

namespace {
awaitable<void> WatchSocket(std::shared_ptr<SocketWatchdog::State> s) {
  auto [ec] = co_await s->timer.async_wait(use_tuple);
  (void)ec;
  // Cancelling cannot recall a completion that is already queued, so the pointer is tested instead
  // of the error code. The flag is set before the close, so an operation failing because of it
  // sees Fired() as true.
  if (s->sock && std::chrono::steady_clock::now() >= s->timer.expiry()) {
    s->fired = true;
    ErrorCode ignored;
    s->sock->close(ignored);
  }
}
}  // namespace

SocketWatchdog::SocketWatchdog(Strand strand, tcp::socket& sock,
                               std::chrono::steady_clock::time_point deadline)
    : s_(std::make_shared<State>(strand)) {
  s_->sock = &sock;
  // The expiry must be set before the coroutine is spawned, since its wait uses the value found
  // when it starts.
  s_->timer.expires_at(deadline);
  Spawn(strand, WatchSocket(s_), "socket watchdog");
}

SocketWatchdog::~SocketWatchdog() { Disarm(); }

void SocketWatchdog::Disarm() {
  // Makes a second call harmless, as happens when the destructor follows an explicit Disarm.
  if (!s_->sock) return;
  s_->sock = nullptr;
  s_->timer.cancel();
}

bool SocketWatchdog::Fired() const { return s_->fired; }

// ---------------------------------------------------------------------------------------------
// Dialling

namespace {

Error TimeoutError(const std::string& what) {
  return Error::New(what + ": i/o timeout", ErrorOpts{.timeout = true, .temporary = true});
}

awaitable<Result<tcp::socket>> ConnectTo(Strand strand, const std::string& hostPort,
                                         std::chrono::steady_clock::time_point deadline) {
  auto hp = SplitHostPort(hostPort);
  if (!hp) co_return Fail(hp.error());
  tcp::resolver resolver(strand);
  // Resolution has no socket to close; a numeric host resolves at once, others are bounded by the
  // resolver's own time-outs and the deadline is checked right after.
  auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, use_tuple);
  if (rec) co_return Fail(fmt::format("dial tcp {}: {}", hostPort, rec.message()));
  if (std::chrono::steady_clock::now() >= deadline) co_return Fail(TimeoutError("dial tcp " + hostPort));
  tcp::socket sock(strand);
  // One watchdog spans all the addresses, so the deadline limits the whole loop and not each
  // attempt.
  SocketWatchdog dog(strand, sock, deadline);
  std::string lastErr = "no addresses";
  for (const auto& entry : results) {
    ErrorCode ignored;
    // A failed attempt leaves the socket open; closing it lets async_connect reopen it for the
    // next address's family, which may differ.
    if (sock.is_open()) sock.close(ignored);
    auto [cec] = co_await sock.async_connect(entry.endpoint(), use_tuple);
    // Tested before the connect result: going on would reopen the socket for the next address with
    // no watchdog left to stop it.
    if (dog.Fired()) co_return Fail(TimeoutError("dial tcp " + hostPort));
    if (!cec) {
      // Must precede the move, because the watchdog points at this local socket.
      dog.Disarm();
      sock.set_option(tcp::no_delay(true), ignored);
      co_return std::move(sock);
    }
    lastErr = cec.message();
  }
  co_return Fail(fmt::format("dial tcp {}: {}", hostPort, lastErr));
}

}  // namespace

awaitable<Result<tcp::socket>> DialTCP(Strand strand, const std::string& hostPort,
                                       std::chrono::steady_clock::time_point deadline) {
  co_return co_await ConnectTo(strand, hostPort, deadline);
}

awaitable<Result<tcp::socket>> DialHTTPConnect(Strand strand, const ProxyURL& proxy,
                                               const std::string& target,
                                               std::chrono::steady_clock::time_point deadline) {
  // ParseProxyURL stores an IPv6 host without brackets; they are put back so that ConnectTo can
  // split it: "::1" and "3128" become "[::1]:3128".
  std::string proxyAddr = proxy.host.find(':') != std::string::npos
                              ? "[" + proxy.host + "]:" + proxy.port
                              : proxy.host + ":" + proxy.port;
  auto conn = co_await ConnectTo(strand, proxyAddr, deadline);
  if (!conn) co_return Fail(conn.error());
  tcp::socket sock = std::move(*conn);
  // ConnectTo disarmed its own watchdog, so a new one with the same deadline covers the exchange
  // with the proxy.
  SocketWatchdog dog(strand, sock, deadline);

  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (proxy.hasUserInfo) {
    req += "Proxy-Authorization: Basic " + Base64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  req += "\r\n";
  auto reqBuf = asio::buffer(req);
  auto [wec, wn] = co_await asio::async_write(sock, reqBuf, use_tuple);
  (void)wn;
  if (wec) {
    if (dog.Fired()) co_return Fail(TimeoutError("proxy CONNECT " + target));
    co_return Fail(fmt::format("proxy CONNECT {}: {}", target, wec.message()));
  }

  // Read the response header byte by byte so that nothing of the tunnelled stream is consumed.
  std::string head;
  constexpr size_t kMaxHead = 16 * 1024;
  while (!head.ends_with("\r\n\r\n")) {
    // The loop condition is tested first, so a header of exactly 16384 bytes that ends in the
    // blank line still passes.
    if (head.size() >= kMaxHead) co_return Fail("proxy CONNECT " + target + ": response header too long");
    char c;
    auto oneBuf = asio::buffer(&c, 1);
    auto [rec, rn] = co_await asio::async_read(sock, oneBuf, use_tuple);
    if (rec || rn != 1) {
      if (dog.Fired()) co_return Fail(TimeoutError("proxy CONNECT " + target));
      co_return Fail(fmt::format("proxy CONNECT {}: {}", target, rec ? rec.message() : "short read"));
    }
    head.push_back(c);
  }
  // The rest works on bytes already read, and the socket is about to be moved out.
  dog.Disarm();
  // Status line: "HTTP/1.1 200 Connection established".
  auto lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  auto sp1 = statusLine.find(' ');
  if (sp1 == std::string::npos || !statusLine.starts_with("HTTP/")) {
    co_return Fail("proxy CONNECT " + target + ": malformed response");
  }
  // For "HTTP/1.1 200 Connection established" the first space is at index 8, leaving "200
  // Connection established".
  std::string status = statusLine.substr(sp1 + 1);
  if (!status.starts_with("200")) {
    // The reason phrase alone, like "Proxy Authentication Required".
    auto sp2 = status.find(' ');
    // "407 Proxy Authentication Required" is reported without its number; a status with no phrase
    // is reported as the bare code.
    co_return Fail(sp2 == std::string::npos ? status : status.substr(sp2 + 1));
  }
  co_return std::move(sock);
}

}  // namespace karvel::client
