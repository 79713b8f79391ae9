#pragma once
// Proxy settings from the environment for node WebSocket connections, and a dialer that tunnels a
// TCP connection through an HTTP proxy with CONNECT.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/error.h"

namespace karvel::client {

struct ProxyURL {
  std::string scheme;  // only "http" is dialled
  std::string host;
  std::string port;
  std::string user;      // empty: no Proxy-Authorization header
  std::string password;  // only used when user or password is non-empty
  bool hasUserInfo = false;
};

// Reads a variable; injectable so that tests need not change the process environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup ProcessEnv();

// Parses a proxy setting; a value without a scheme is taken as "http://value".
Result<ProxyURL> ParseProxyURL(const std::string& value);

// The proxy to use for a plain WebSocket connection to hostPort ("host:port"), following the
// usual conventions: HTTP_PROXY / http_proxy (ignored when REQUEST_METHOD is set, as under CGI,
// where HTTP_PROXY could come from a request header), NO_PROXY / no_proxy, and never for
// "localhost" or a loopback address. nullopt: connect directly.
Result<std::optional<ProxyURL>> ProxyForWebSocket(const std::string& hostPort, const EnvLookup& env);

// Splits "host:port" (IPv6 hosts in brackets) into its parts; the host loses its brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostPort);

// Connects to the proxy and asks it for a tunnel to target ("host:port"). Runs on the socket's
// executor, which must be a strand (or a single-threaded executor) that the caller is on; the whole
// exchange ends by deadline, after which the socket is closed and a time-out error returned.
awaitable<Result<tcp::socket>> DialHTTPConnect(Strand strand, const ProxyURL& proxy,
                                               const std::string& target,
                                               std::chrono::steady_clock::time_point deadline);

// Resolves and connects to hostPort directly, ending by deadline.
awaitable<Result<tcp::socket>> DialTCP(Strand strand, const std::string& hostPort,
                                       std::chrono::steady_clock::time_point deadline);

// Closes a socket when its deadline passes. Must be armed and disarmed on the socket's strand, and
// the socket must outlive the armed period (Disarm before destroying or moving it).
class SocketWatchdog {
 public:
  SocketWatchdog(Strand strand, tcp::socket& sock, std::chrono::steady_clock::time_point deadline);
  ~SocketWatchdog();
  SocketWatchdog(const SocketWatchdog&) = delete;
  SocketWatchdog& operator=(const SocketWatchdog&) = delete;
  void Disarm();
  bool Fired() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace karvel::client
