/*
 * Carries byte streams over TCP with asio coroutines and hands failures back as Result values.
 * Dialling and accepting both end by wrapping a connected socket in a TcpConn, so the two kinds of
 * connection behave alike afterwards. An atomic flag in each connection and listener records the
 * local close: operations check it before they start, and the first closing call shuts the socket
 * down, while the destructor releases the descriptor. Addresses come in as host:port text, are
 * split before use, and are joined again from the real endpoints.
 */
#include "base/conn.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/context.h"

namespace karvel {

// One static value gives every end of stream the same identity, which is what == on Error
// compares.
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

// A colon marks the host as IPv6, so "::1" and 80 give "[::1]:80". Pass the host without brackets,
// or it gets a second pair.
std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The port comes back as unchecked text, and either half may be empty: ":80" gives an empty host.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  auto missing = [&] { return Fail(Errorf("address {}: missing port in address", address)); };
  // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1 and
  // the port starts at index 6.
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return Fail(Errorf("address {}: missing ']' in address", address));
    if (close + 1 >= address.size() || address[close + 1] != ':') return missing();
    return std::pair{address.substr(1, close - 1), address.substr(close + 2)};
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return missing();
  // The first and last colon differ, as in a bare "::1", so where the host ends would be
  // ambiguous.
  if (address.find(':') != colon) return Fail(Errorf("address {}: too many colons in address", address));
  return std::pair{address.substr(0, colon), address.substr(colon + 1)};
}

namespace {
std::string EndpointText(const tcp::endpoint& ep) { return JoinHostPort(ep.address().to_string(), ep.port()); }

// Accept failures that say nothing about the listener itself: out of descriptors or memory, or a
// connection that went away while it waited in the backlog. The next accept may well succeed.
bool IsTemporaryAcceptError(const ErrorCode& ec) {
  // The values below are errno numbers and mean nothing in another category, whose codes may use
  // the same integers.
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
    case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// End of file maps to the shared ErrEOF value so callers can recognise it by identity; other codes
// become fresh errors that carry only text.
Error FromCode(const ErrorCode& ec) {
  if (ec == asio::error::eof) return ErrEOF();
  return Error::New(ec.message());
}
}  // namespace

TcpConn::TcpConn(tcp::socket socket) : socket_(std::move(socket)) {
  ErrorCode ec;
  // The addresses are kept as text now because the socket can no longer name its peer once
  // disconnected. A failed lookup leaves the string empty.
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = EndpointText(l);
  auto r = socket_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(r);
  // Small writes go out at once instead of waiting to be merged. A failure here is ignored, as the
  // connection works without the option.
  socket_.set_option(tcp::no_delay(true), ec);
}

TcpConn::~TcpConn() {
  ErrorCode ec;
  socket_.close(ec);
}

awaitable<Result<std::size_t>> TcpConn::Read(asio::mutable_buffer buf) {
  if (closed_) co_return Fail(ErrEOF());
  auto [ec, n] = co_await socket_.async_read_some(buf, use_tuple);
  // Bytes that arrived are delivered ahead of any error. A read of zero bytes without an error
  // falls through to EOF, so success means at least one byte; pass a non-empty buffer.
  if (n > 0) co_return n;
  if (ec) co_return Fail(FromCode(ec));
  co_return Fail(ErrEOF());
}

awaitable<Result<std::size_t>> TcpConn::Write(asio::const_buffer buf) {
  if (closed_) co_return Fail(Error::New("use of closed network connection"));
  // This composed operation repeats until the whole buffer is sent, so the memory must stay valid
  // throughout, and a second write must not overlap it or their bytes could mix.
  auto [ec, n] = co_await asio::async_write(socket_, buf, use_tuple);
  if (ec) co_return Fail(FromCode(ec));
  co_return n;
}

Status TcpConn::Close() {
  if (closed_.exchange(true)) return {};
  // shutdown(2) is safe beside operations in flight on other threads, unlike closing the socket.
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  return {};
}

Status TcpConn::Abort() {
  // Close and Abort share the flag, so the first of them decides how the connection ends: after a
  // Close, this sets no linger.
  if (closed_.exchange(true)) return {};
  ::linger lg{1, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // Only the reading side is shut (it wakes a pending read and sends nothing); closing the
  // descriptor, which sends the reset, is left to the destructor as it is not safe beside
  // operations in flight on other threads.
  ::shutdown(socket_.native_handle(), SHUT_RD);
  return {};
}

awaitable<Result<std::shared_ptr<TcpConn>>> TcpConn::Dial(std::string address, std::chrono::milliseconds timeout) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, use_tuple);
  if (rec) co_return Fail(Errorf("dial tcp {}: {}", address, rec.message()));
  tcp::socket socket(ex);
  ErrorCode ec;
  if (timeout.count() > 0) {
    // One timer covers the attempts on all resolved addresses together, not each address
    // separately.
    auto connect = asio::async_connect(socket, results, use_tuple);
    auto sleep = SleepFor(timeout);
    // The first to finish cancels the other. Connect errors arrive as values, not exceptions, so a
    // refused connection also ends the race at once.
    auto r = co_await (std::move(connect) || std::move(sleep));
    if (r.index() == 1) co_return Fail(Error::New(fmt::format("dial tcp {}: i/o timeout", address), ErrorOpts{.timeout = true, .temporary = true}));
    ec = std::get<0>(std::get<0>(r));
  } else {
    auto [cec, ep] = co_await asio::async_connect(socket, results, use_tuple);
    ec = cec;
  }
  if (ec) co_return Fail(Errorf("dial tcp {}: {}", address, ec.message()));
  co_return std::make_shared<TcpConn>(std::move(socket));
}

TcpListener::TcpListener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
  ErrorCode ec;
  // Read back from the socket, because a request for port 0 only gets its real number at bind.
  auto ep = acceptor_.local_endpoint(ec);
  if (!ec) {
    addr_ = EndpointText(ep);
    port_ = ep.port();
  }
}

TcpListener::~TcpListener() {
  ErrorCode ec;
  acceptor_.close(ec);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(Executor ex, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  ErrorCode ec;
  // An empty host means all IPv4 interfaces. Only make_address can set ec here, so an error below
  // means the host is not an IP literal.
  asio::ip::address ip = hp->first.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                             : asio::ip::make_address(hp->first, ec);
  if (ec) {
    // A host name: take its first address.
    tcp::resolver resolver(ex);
    // This lookup is synchronous and blocks the calling thread.
    auto res = resolver.resolve(hp->first, hp->second, ec);
    if (ec || res.empty()) return Fail(Errorf("listen tcp {}: {}", address, ec ? ec.message() : "no address"));
    ip = res.begin()->endpoint().address();
  }
  int port = 0;
  try {
    port = std::stoi(hp->second);
  } catch (...) {
    return Fail(Errorf("listen tcp {}: invalid port", address));
  }
  // Checked before the narrowing cast, which would turn 70000 into 4464.
  if (port < 0 || port > 65535) return Fail(Errorf("listen tcp {}: invalid port", address));
  tcp::acceptor acceptor(ex);
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure. Address reuse
  // must be set before bind to have an effect on it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp {}: {}", address, ec.message()));
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(acceptor)));
}

awaitable<Result<std::shared_ptr<Conn>>> TcpListener::Accept() {
  if (closed_) co_return Fail(Error::New("use of closed network connection"));
  auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
  // Checked again after the wait: Close wakes the accept with an error, which should read as a
  // closed listener, and a connection that slipped in meanwhile is dropped.
  if (closed_) co_return Fail(Error::New("use of closed network connection"));
  if (ec) {
    co_return Fail(Error::New(fmt::format("accept tcp {}: {}", addr_, ec.message()),
                              ErrorOpts{.temporary = IsTemporaryAcceptError(ec)}));
  }
  co_return std::shared_ptr<Conn>(std::make_shared<TcpConn>(std::move(socket)));
}

Status TcpListener::Close() {
  if (closed_.exchange(true)) return {};
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes a pending accept
  return {};
}

}  // namespace karvel
