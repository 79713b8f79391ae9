/*
 * Fetches a URL over HTTP or HTTPS in a coroutine, through an environment proxy if one applies,
 * and returns the final status with the body in memory or in a file. HttpGet derives one context
 * for the whole request and runs DoGet on a strand; DoGet loops over redirects, and for each URL
 * DoHop connects and hands the stream to Exchange. Each hop uses a fresh connection. The sockets
 * live in a shared GetState, so that the end of the context can close them under a pending
 * operation; that work is posted to the same strand, which is why GetState needs no lock.
 */
#include "relay/storage/http_get.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "base/format.h"

namespace karvel::relay::storage {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;

namespace {

// Counts requests, not followed redirects: hops runs from 0 to 9, so a redirect answered to the
// tenth request is the error.
constexpr int kMaxRedirects = 10;

// One URL split for its different uses: host and port are dialled, hostHeader and target go into
// the request, and tls also decides the default port and which proxy variables apply.
struct ParsedURL {
  bool tls = false;
  std::string host;        // without brackets
  std::string port;
  std::string hostHeader;  // host[:port] as written
  std::string target;      // path and query
};

// tolower is undefined for negative values, which a plain char can hold, hence the cast to
// unsigned char.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<ParsedURL> ParseURL(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return Fail(std::string("unsupported protocol scheme \"\""));
  std::string scheme = Lower(std::string_view(url).substr(0, sep));
  ParsedURL u;
  if (scheme == "https") {
    u.tls = true;
  } else if (scheme != "http") {
    return Fail(Errorf("unsupported protocol scheme {}", Quote(scheme)));
  }
  std::string_view rest = std::string_view(url).substr(sep + 3);
  // The fragment goes first, because it is not sent to a server and may itself contain '/', '?' or
  // '@', which would mislead the splits below.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User info is dropped, so it reaches neither the Host header nor a redirect resolved from it.
  // The last '@' counts, so a password containing one is removed whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  u.hostHeader = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 literal has colons of its own, so its port is looked for only after the
  // closing bracket.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Fail(std::string("invalid host in URL"));
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(std::string("invalid port in URL"));
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return Fail(std::string("http: no Host in request URL"));
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Errorf("invalid port {} in URL", Quote(port)));
  }
  // A space or line break in the path would end the target early in the request line, so such a
  // URL is refused, not escaped.
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail(std::string("invalid character in URL path"));
  }
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.target = (path.empty() || path.front() == '?') ? "/" + std::string(path) : std::string(path);
  return u;
}

// A redirect target relative to the URL it came from.
std::string ResolveLocation(const std::string& base, const ParsedURL& u, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  std::string origin = base.substr(0, base.find("://") + 3) + u.hostHeader;
  if (loc.starts_with("//")) return base.substr(0, base.find("://") + 1) + loc;
  if (loc.starts_with("/")) return origin + loc;
  std::string dir = u.target.substr(0, u.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + loc;
}

// Built once on first use and shared by all TLS connections. It is never deleted, so streams still
// alive during process exit don't lose it. Certificates are checked against OpenSSL's default CA
// locations; the host name check is added per connection in DoHop.
ssl::context& TlsContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// The sockets of one request, touched only on its strand (the request and the abort that the end
// of its context posts there).
struct GetState {
  // Stays set once the context has ended, and Release doesn't clear it, so a following hop stops
  // at its first check.
  bool aborted = false;
  std::optional<tcp::resolver> resolver;
  std::optional<tcp::socket> socket;
  std::optional<ssl::stream<tcp::socket>> tls;

  // Closing the sockets makes a pending operation complete with an error, which resumes the
  // request. Whichever members are empty are skipped, so a late call after Release does nothing
  // but set the flag.
  void Abort() {
    aborted = true;
    ErrorCode ec;
    if (resolver) resolver->cancel();
    if (socket) socket->close(ec);
    if (tls) tls->next_layer().close(ec);
  }
  // Empties the state between hops, so that the next one starts with its own resolver and socket.
  // The TLS stream is closed at its socket, without a close_notify exchange.
  void Release() {
    ErrorCode ec;
    if (socket) socket->close(ec);
    if (tls) tls->next_layer().close(ec);
    socket.reset();
    tls.reset();
    resolver.reset();
  }
};

struct Hop {
  int status = 0;
  std::string location;
  std::string body;
};

std::string Base64Credentials(const client::ProxyURL& p) { return Base64Encode(p.user + ":" + p.password); }

// The proxy for one address: HTTP_PROXY for http, HTTPS_PROXY for https (read through the same
// rules, NO_PROXY and loopback included).
Result<std::optional<client::ProxyURL>> ProxyFor(const ParsedURL& u, const client::EnvLookup& env) {
  std::string hostPort = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port : u.host + ":" + u.port;
  if (!u.tls) return client::ProxyForWebSocket(hostPort, env);
  // Answers the lookup for HTTP_PROXY with the value of HTTPS_PROXY, so one set of rules serves
  // both schemes. It holds env by reference and must not outlive this call.
  client::EnvLookup https = [&env](const std::string& name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return env("HTTPS_PROXY");
    if (name == "http_proxy") return env("https_proxy");
    if (name == "REQUEST_METHOD") return std::nullopt;  // only HTTP_PROXY can come from a CGI request
    return env(name);
  };
  return client::ProxyForWebSocket(hostPort, https);
}

// Sends the request and reads the whole response, on a plain or a TLS stream. plainProxy is set
// only for http through a proxy; inside a tunnel it is null, so the proxy credentials don't go to
// the destination server.
template <typename Stream>
awaitable<Result<Hop>> Exchange(Stream& stream, const ParsedURL& u, const HttpGetOptions& opts,
                                const client::ProxyURL* plainProxy) {
  // Through a proxy, a plain request names the whole address.
  std::string target = plainProxy ? "http://" + u.hostHeader + u.target : u.target;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, u.hostHeader);
  if (plainProxy && plainProxy->hasUserInfo) {
    req.set(http::field::proxy_authorization, "Basic " + Base64Credentials(*plainProxy));
  }
  req.set(http::field::user_agent, "karvel");
  req.set(http::field::connection, "close");
  auto [wec, written] = co_await http::async_write(stream, req, use_tuple);
  (void)written;
  if (wec) co_return Fail(wec.message());
  boost::beast::flat_buffer buf;
  Hop hop;
  if (!opts.toFile.empty()) {
    http::response_parser<http::file_body> parser;
    parser.body_limit(opts.maxBody);
    ErrorCode fec;
    // Opening for write truncates, so after redirects the file holds the body of the last hop. The
    // body is written whatever the status, which the caller has to look at.
    parser.get().body().open(opts.toFile.c_str(), boost::beast::file_mode::write, fec);
    if (fec) co_return Fail(Errorf("open {}: {}", opts.toFile, fec.message()));
    auto [rec, read] = co_await http::async_read(stream, buf, parser, use_tuple);
    (void)read;
    if (rec) co_return Fail(rec.message());
    hop.status = static_cast<int>(parser.get().result_int());
    hop.location = std::string(parser.get()[http::field::location]);
    parser.get().body().close();
  } else {
    http::response_parser<http::string_body> parser;
    // A body above maxBody makes the read fail instead of being cut short.
    parser.body_limit(opts.maxBody);
    auto [rec, read] = co_await http::async_read(stream, buf, parser, use_tuple);
    (void)read;
    if (rec) co_return Fail(rec.message());
    hop.status = static_cast<int>(parser.get().result_int());
    hop.location = std::string(parser.get()[http::field::location]);
    hop.body = std::move(parser.get().body());
  }
  co_return hop;
}

// Makes one request. The aborted flag is tested again after each connection step, because the
// context can end after an operation has succeeded but before this coroutine resumes. u and opts
// are references into the frame of DoGet, which waits for this call.
awaitable<Result<Hop>> DoHop(Strand strand, Context reqCtx, const ParsedURL& u, const HttpGetOptions& opts,
                             std::shared_ptr<GetState> st) {
  auto ex = co_await asio::this_coro::executor;
  std::string hostPort = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port : u.host + ":" + u.port;
  if (st->aborted) co_return Fail(std::string("request aborted"));
  auto proxy = ProxyFor(u, opts.env ? opts.env : client::ProcessEnv());
  if (!proxy) co_return Fail(proxy.error().Message());
  if (*proxy && u.tls) {
    // The tunnel is bounded by the request's deadline, or by a minute when it has none.
    auto deadline = reqCtx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    // Abort can't reach this dial, since the socket enters st only once the tunnel stands. An end
    // of the context in the meantime is noticed by the check below.
    auto conn = co_await client::DialHTTPConnect(strand, **proxy, hostPort, deadline);
    if (!conn) co_return Fail(conn.error().Message());
    st->socket.emplace(std::move(*conn));
    if (st->aborted) co_return Fail(std::string("request aborted"));
  } else {
    std::string dialHost = *proxy ? (*proxy)->host : u.host;
    std::string dialPort = *proxy ? (*proxy)->port : u.port;
    st->resolver.emplace(ex);
    auto [rec, endpoints] = co_await st->resolver->async_resolve(dialHost, dialPort, use_tuple);
    // After an abort rec may report success, but its text is not seen then: GetError puts the
    // context's error in its place.
    if (rec || st->aborted) co_return Fail("dial tcp " + dialHost + ":" + dialPort + ": " + rec.message());
    st->socket.emplace(ex);
    auto [cec, ep] = co_await asio::async_connect(*st->socket, endpoints, use_tuple);
    (void)ep;
    if (cec || st->aborted) co_return Fail("dial tcp " + dialHost + ":" + dialPort + ": " + cec.message());
  }
  Result<Hop> hop;
  if (u.tls) {
    // Abort can't run between the move and the reset, as there is no co_await there, so it finds
    // the connection in exactly one of the two members.
    st->tls.emplace(std::move(*st->socket), TlsContext());
    st->socket.reset();
    if (st->aborted) co_return Fail(std::string("request aborted"));
    // The server name travels in the first handshake message, so it must be set before
    // async_handshake.
    if (!SSL_set_tlsext_host_name(st->tls->native_handle(), u.host.c_str())) {
      co_return Fail(std::string("tls: cannot set server name"));
    }
    st->tls->set_verify_callback(ssl::host_name_verification(u.host));
    auto [hec] = co_await st->tls->async_handshake(ssl::stream_base::client, use_tuple);
    if (hec || st->aborted) co_return Fail("tls handshake: " + hec.message());
    hop = co_await Exchange(*st->tls, u, opts, nullptr);
  } else {
    const client::ProxyURL* plain = *proxy ? &**proxy : nullptr;
    hop = co_await Exchange(*st->socket, u, opts, plain);
  }
  // Also reached when the exchange failed. The earlier returns leave the sockets to be closed when
  // the last holder of st lets go.
  st->Release();
  co_return hop;
}

// An ended context takes precedence over the local failure, which is often just the effect of
// closed sockets. The timeout and temporary flags are carried over for callers that test them.
Error GetError(const Context& reqCtx, const std::string& url, const std::string& what) {
  if (auto e = reqCtx.Err()) {
    return Error::Wrap(*e, fmt::format("Get {}: {}", Quote(url), e->Message()),
                       ErrorOpts{.timeout = e->Timeout(), .temporary = e->Temporary()});
  }
  return Errorf("Get {}: {}", Quote(url), what);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

awaitable<Result<HttpResponse>> DoGet(Strand strand, Context reqCtx, std::string url, HttpGetOptions opts,
                                      std::shared_ptr<GetState> st) {
  for (int hops = 0;; ++hops) {
    auto u = ParseURL(url);
    if (!u) co_return Fail(GetError(reqCtx, url, u.error().Message()));
    Result<Hop> hop = co_await DoHop(strand, reqCtx, *u, opts, st);
    if (!hop) co_return Fail(GetError(reqCtx, url, hop.error().Message()));
    // A redirect status without a Location header can't be followed and is returned as an ordinary
    // response.
    if (!IsRedirect(hop->status) || hop->location.empty()) {
      HttpResponse resp;
      resp.status = hop->status;
      resp.body = std::move(hop->body);
      co_return resp;
    }
    if (hops + 1 >= kMaxRedirects) co_return Fail(GetError(reqCtx, url, "stopped after 10 redirects"));
    url = ResolveLocation(url, *u, hop->location);
  }
}

}  // namespace

awaitable<Result<HttpResponse>> HttpGet(Context ctx, std::string url, HttpGetOptions opts) {
  // The timeout covers all hops together. With zero or less, only the caller's context limits the
  // request as a whole.
  auto [reqCtx, cancel] = opts.timeout.count() > 0 ? WithTimeout(ctx, opts.timeout) : WithCancel(ctx);
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto st = std::make_shared<GetState>();
  // The callback only posts, since the context may end on another thread. It holds st by value, so
  // an abort that runs after this function has returned still finds the object.
  uint64_t reg = reqCtx.OnDone([st, strand] { asio::post(strand, [st] { st->Abort(); }); });
  auto answer = co_await asio::co_spawn(strand, DoGet(strand, reqCtx, std::move(url), std::move(opts), st),
                                        asio::use_awaitable);
  // Unregistering comes before cancel, which would otherwise end reqCtx with the callback still in
  // place and post a needless abort.
  reqCtx.Unregister(reg);
  cancel();
  co_return answer;
}

}  // namespace karvel::relay::storage
