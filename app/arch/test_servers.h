/*
 * Coroutine servers that stand in for the network around the bridge. Each one listens on a
 * loopback port picked by the system, which Endpoint reports, so tests can run side by side. The
 * constructor opens the socket and then spawns the serving loop, so a client may connect as soon
 * as it returns. The loops own the shared state or socket, and a destructor only posts a close to
 * the strand, which ends the loop soon afterwards instead of at once.
 */
#pragma once
// Small servers for the bridge tests: a SOCKS5 server (no authentication; CONNECT and UDP
// ASSOCIATE) that records what it was asked for and sends everything to fixed local targets, an
// HTTP server with one fixed body, and a UDP echo server. Header-only, for tests.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/asio.h"
#include "base/task.h"

namespace karvel::arch::testing {

// Serve handles one client connection from greeting to end. For CONNECT it copies bytes both ways
// between client and target; for UDP ASSOCIATE it relays datagrams for as long as the control
// connection lasts.
class SocksServer {
 public:
  SocksServer(Executor ex, tcp::endpoint tcp_target, udp::endpoint udp_target)
      : s_(std::make_shared<State>(ex)) {
    // The targets must be set before Accept is spawned, because connections read them without a
    // lock.
    s_->tcp_target = tcp_target;
    s_->udp_target = udp_target;
    s_->acceptor.open(tcp::v4());
    s_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system choose a free port; Endpoint can report it once bind has returned.
    s_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    s_->acceptor.listen();
    Spawn(s_->acceptor.get_executor(), Accept(s_), "socks-accept");
  }
  ~SocksServer() {
    // The pending accept then ends with an error and Accept returns. The captured state keeps the
    // acceptor alive until the close has run, and connections already accepted go on.
    asio::post(s_->acceptor.get_executor(), [s = s_] { s->acceptor.close(); });
  }
  tcp::endpoint Endpoint() const { return s_->acceptor.local_endpoint(); }
  // Gives a copy, since server coroutines may append while the test looks at it.
  std::vector<std::string> Connects() {
    std::lock_guard lk(s_->mu);
    return s_->connects;
  }
  size_t Associations() const { return s_->associations.load(); }
  size_t UdpDatagrams() const { return s_->datagrams.load(); }

 private:
  // Read by the test's thread while coroutines write it, hence the mutex for connects and the
  // atomic counters.
  struct State {
    explicit State(Executor ex) : ex(ex), acceptor(asio::make_strand(ex)) {}
    Executor ex;
    tcp::acceptor acceptor;
    tcp::endpoint tcp_target;
    udp::endpoint udp_target;
    std::mutex mu;
    std::vector<std::string> connects;
    std::atomic<size_t> associations{0};
    std::atomic<size_t> datagrams{0};
  };

  static awaitable<void> Accept(std::shared_ptr<State> s) {
    for (;;) {
      // Each connection gets a strand of its own, so the coroutines serving it do not run at the
      // same time.
      auto [ec, sock] = co_await s->acceptor.async_accept(asio::make_strand(s->ex), use_tuple);
      if (ec) co_return;
      auto ex = sock.get_executor();
      Spawn(ex, Serve(s, std::move(sock)), "socks-conn");
    }
  }

  // Reads ATYP, address and port; gives "ip:port" (or "name:port") and the parts.
  static awaitable<bool> ReadAddr(tcp::socket& sock, std::string& text, asio::ip::address& ip,
                                  uint16_t& port) {
    // Room for a length byte, a name of up to 255 bytes and a two-byte port.
    std::array<uint8_t, 1 + 255 + 2> b;
    auto one = asio::buffer(b.data(), 1);
    auto [ec, n] = co_await asio::async_read(sock, one, use_tuple);
    if (ec) co_return false;
    // An IPv4 address (type 1) takes 4 bytes and IPv6 (type 4) takes 16. A name (type 3) carries
    // its length in the next byte, and other types are refused.
    size_t len = b[0] == 1 ? 4 : b[0] == 4 ? 16 : 0;
    uint8_t atyp = b[0];
    if (atyp == 3) {
      auto l = asio::buffer(b.data(), 1);
      std::tie(ec, n) = co_await asio::async_read(sock, l, use_tuple);
      if (ec) co_return false;
      len = b[0];
    } else if (len == 0) {
      co_return false;
    }
    // Address and port are read together: 6 bytes for IPv4. This overwrites the type or length
    // byte, which is why atyp and len were saved.
    auto rest = asio::buffer(b.data(), len + 2);
    std::tie(ec, n) = co_await asio::async_read(sock, rest, use_tuple);
    if (ec) co_return false;
    // The port is big-endian: 0x01 0xbb gives 443.
    port = static_cast<uint16_t>((b[len] << 8) | b[len + 1]);
    if (atyp == 1) {
      asio::ip::address_v4::bytes_type v;
      std::copy(b.begin(), b.begin() + 4, v.begin());
      ip = asio::ip::address_v4(v);
      text = fmt::format("{}:{}", ip.to_string(), port);
    } else if (atyp == 4) {
      asio::ip::address_v6::bytes_type v;
      std::copy(b.begin(), b.begin() + 16, v.begin());
      ip = asio::ip::address_v6(v);
      // Brackets keep the colons of an IPv6 address apart from the one before the port.
      text = fmt::format("[{}]:{}", ip.to_string(), port);
    } else {
      text = fmt::format("{}:{}", std::string(b.begin(), b.begin() + len), port);
    }
    co_return true;
  }

  static awaitable<void> Copy(tcp::socket& from, tcp::socket& to) {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      auto rb = asio::buffer(buf);
      auto [ec, n] = co_await from.async_read_some(rb, use_tuple);
      if (ec) {
        ErrorCode ig;
        // Hands the end of input on as a half-close, so the other direction can still finish. A
        // failed write ends this direction without one.
        to.shutdown(tcp::socket::shutdown_send, ig);
        co_return;
      }
      auto wb = asio::buffer(buf.data(), n);
      auto [wec, wn] = co_await asio::async_write(to, wb, use_tuple);
      if (wec) co_return;
    }
  }

  static awaitable<void> Serve(std::shared_ptr<State> s, tcp::socket sock) {
    std::array<uint8_t, 258> b;
    auto head = asio::buffer(b.data(), 2);
    auto [ec, n] = co_await asio::async_read(sock, head, use_tuple);
    if (ec || b[0] != 5) co_return;
    // The second byte is the number of methods offered, at most 255, which fits in b. They must be
    // read to get to the request, though the answer is no authentication whatever they are.
    auto methods = asio::buffer(b.data(), b[1]);
    std::tie(ec, n) = co_await asio::async_read(sock, methods, use_tuple);
    if (ec) co_return;
    static const uint8_t kNoAuth[2] = {5, 0};
    auto na = asio::buffer(kNoAuth);
    std::tie(ec, n) = co_await asio::async_write(sock, na, use_tuple);
    if (ec) co_return;
    // Version, command and reserved byte; the address that follows varies in length and is left to
    // ReadAddr.
    auto req = asio::buffer(b.data(), 3);
    std::tie(ec, n) = co_await asio::async_read(sock, req, use_tuple);
    if (ec) co_return;
    uint8_t cmd = b[1];
    std::string text;
    asio::ip::address ip;
    uint16_t port = 0;
    if (!co_await ReadAddr(sock, text, ip, port)) co_return;

    if (cmd == 1) {
      {
        std::lock_guard lk(s->mu);
        // Recorded before the target is tried, so a CONNECT that fails is listed too.
        s->connects.push_back(text);
      }
      tcp::socket up(sock.get_executor());
      auto [cec] = co_await up.async_connect(s->tcp_target, use_tuple);
      uint8_t rep[10] = {5, static_cast<uint8_t>(cec ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
      auto rb = asio::buffer(rep);
      std::tie(ec, n) = co_await asio::async_write(sock, rb, use_tuple);
      // The failure reply is sent first; returning then closes the client's connection.
      if (ec || cec) co_return;
      // && lets one direction end while the other still carries data.
      auto both = Copy(sock, up) && Copy(up, sock);
      co_await std::move(both);
      co_return;
    }
    if (cmd == 3) {
      s->associations.fetch_add(1);
      // relay faces the client and its address goes into the reply; out faces the target. Having
      // two sockets tells the directions apart without looking at the sender.
      udp::socket relay(sock.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
      udp::socket out(sock.get_executor(), udp::endpoint(udp::v4(), 0));
      auto bound = relay.local_endpoint();
      auto a = bound.address().to_v4().to_bytes();
      // The port is split high byte first: 40000 is sent as 0x9c 0x40.
      uint8_t rep[10] = {5, 0, 0, 1, a[0], a[1], a[2], a[3],
                         static_cast<uint8_t>(bound.port() >> 8),
                         static_cast<uint8_t>(bound.port() & 0xff)};
      auto rb = asio::buffer(rep);
      std::tie(ec, n) = co_await asio::async_write(sock, rb, use_tuple);
      if (ec) co_return;
      auto ctx = std::make_shared<UdpCtx>();
      // The first to end cancels the others. Drain ends when the client closes the control
      // connection, and that ends the association.
      auto all = UdpFromClient(s, relay, out, ctx) || UdpFromTarget(relay, out, ctx) ||
                 Drain(sock);
      co_await std::move(all);
    }
  }

  // Shared by the two UDP loops without a lock, because both run on the connection's strand.
  struct UdpCtx {
    udp::endpoint client;
    std::string header;  // of the last datagram from the client: the reply names that peer
  };

  static awaitable<void> UdpFromClient(std::shared_ptr<State> s, udp::socket& relay,
                                       udp::socket& out, std::shared_ptr<UdpCtx> ctx) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto rb = asio::buffer(buf);
      auto [ec, n] = co_await relay.async_receive_from(rb, from, use_tuple);
      if (ec) co_return;
      // An IPv4 header is 3 bytes of RSV and FRAG, 1 of type, 4 of address and 2 of port, 10 in
      // all, with the type at index 3.
      if (n < 10 || buf[3] != 1) continue;  // IPv4 destinations only in these tests
      s->datagrams.fetch_add(1);
      ctx->client = from;
      // Kept to be put before replies as it is, so they name the destination the client asked for
      // and not the echo server.
      ctx->header.assign(buf.begin(), buf.begin() + 10);
      auto pb = asio::buffer(buf.data() + 10, n - 10);
      // The target is fixed; the address in the header has no effect on where the payload goes.
      co_await out.async_send_to(pb, s->udp_target, use_tuple);
    }
  }

  static awaitable<void> UdpFromTarget(udp::socket& relay, udp::socket& out,
                                       std::shared_ptr<UdpCtx> ctx) {
    std::vector<uint8_t> buf(65536);
    std::string pkt;
    for (;;) {
      udp::endpoint from;
      auto rb = asio::buffer(buf);
      auto [ec, n] = co_await out.async_receive_from(rb, from, use_tuple);
      if (ec) co_return;
      // Only the latest header and client are known, so a reply is labelled with them. The bridge
      // opens an association for each destination, which keeps this correct.
      pkt.assign(ctx->header);
      pkt.append(reinterpret_cast<const char*>(buf.data()), n);
      auto pb = asio::buffer(pkt);
      co_await relay.async_send_to(pb, ctx->client, use_tuple);
    }
  }

  // Reads and throws away bytes only to notice when the connection ends.
  static awaitable<void> Drain(tcp::socket& sock) {
    std::array<uint8_t, 64> b;
    for (;;) {
      auto rb = asio::buffer(b);
      auto [ec, n] = co_await sock.async_read_some(rb, use_tuple);
      if (ec) co_return;
    }
  }

  std::shared_ptr<State> s_;
};

// Answers every request with 200 and the same body, then closes.
class HttpServer {
 public:
  HttpServer(Executor ex, std::string body)
      : s_(std::make_shared<State>(ex)) {
    s_->body = std::move(body);
    s_->acceptor.open(tcp::v4());
    s_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    s_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    s_->acceptor.listen();
    Spawn(s_->acceptor.get_executor(), Accept(s_), "http-accept");
  }
  ~HttpServer() {
    asio::post(s_->acceptor.get_executor(), [s = s_] { s->acceptor.close(); });
  }
  tcp::endpoint Endpoint() const { return s_->acceptor.local_endpoint(); }

 private:
  struct State {
    explicit State(Executor ex) : ex(ex), acceptor(asio::make_strand(ex)) {}
    Executor ex;
    tcp::acceptor acceptor;
    std::string body;
  };
  static awaitable<void> Accept(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, sock] = co_await s->acceptor.async_accept(asio::make_strand(s->ex), use_tuple);
      if (ec) co_return;
      auto ex = sock.get_executor();
      Spawn(ex, Serve(s, std::move(sock)), "http-conn");
    }
  }
  static awaitable<void> Serve(std::shared_ptr<State> s, tcp::socket sock) {
    std::string req;
    auto db = asio::dynamic_buffer(req);
    // n counts the bytes up to and including the blank line, but req may already hold part of the
    // body after them.
    auto [ec, n] = co_await asio::async_read_until(sock, db, "\r\n\r\n", use_tuple);
    if (ec) co_return;
    // A request with a body is answered with its size and a sum of its bytes instead.
    std::string head = req.substr(0, n);
    // Header names are case-insensitive, so the search is done in lower case. The cast to unsigned
    // char is needed because tolower is undefined for negative values.
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string answer = s->body;
    if (auto pos = head.find("\r\ncontent-length:"); pos != std::string::npos) {
      // The searched text is 17 characters long. stoul skips the space after it and stops at the
      // line end.
      size_t want = std::stoul(head.substr(pos + 17));
      // Starts with the body bytes that came along with the header; the loop reads only what is
      // still missing.
      std::string body = req.substr(n);
      while (body.size() < want) {
        std::array<char, 65536> b;
        auto rb = asio::buffer(b.data(), std::min(b.size(), want - body.size()));
        auto [rec, rn] = co_await sock.async_read_some(rb, use_tuple);
        if (rec) co_return;
        body.append(b.data(), rn);
      }
      uint32_t sum = 0;
      // Depends on byte order as well as values and wraps at 32 bits. For "ab" it is 97 * 31 + 98
      // = 3105, so the answer is "received 2 00000c21".
      for (unsigned char ch : body) sum = sum * 31 + ch;
      answer = fmt::format("received {} {:08x}", body.size(), sum);
    }
    std::string resp = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", answer.size());
    resp += answer;
    auto wb = asio::buffer(resp);
    std::tie(ec, n) = co_await asio::async_write(sock, wb, use_tuple);
    ErrorCode ig;
    // Sends the end of the stream after the answer while the socket stays open for reading.
    sock.shutdown(tcp::socket::shutdown_send, ig);
    // Wait for the client to close, so that the whole answer is taken before the socket goes.
    std::array<uint8_t, 256> b;
    for (;;) {
      auto rb = asio::buffer(b);
      auto [rec, rn] = co_await sock.async_read_some(rb, use_tuple);
      if (rec) break;
    }
  }
  std::shared_ptr<State> s_;
};

// Sends each datagram back to its sender. The socket is shared with the Run coroutine, so it
// outlives this object until the posted close has ended the receive.
class UdpEcho {
 public:
  explicit UdpEcho(Executor ex)
      : sock_(std::make_shared<udp::socket>(asio::make_strand(ex),
                                            udp::endpoint(asio::ip::address_v4::loopback(), 0))) {
    Spawn(sock_->get_executor(), Run(sock_), "udp-echo");
  }
  ~UdpEcho() {
    asio::post(sock_->get_executor(), [s = sock_] { s->close(); });
  }
  udp::endpoint Endpoint() const { return sock_->local_endpoint(); }

 private:
  static awaitable<void> Run(std::shared_ptr<udp::socket> sock) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto rb = asio::buffer(buf);
      auto [ec, n] = co_await sock->async_receive_from(rb, from, use_tuple);
      if (ec) co_return;
      // Only the n bytes received are sent back, not the whole buffer, and the next receive starts
      // after the send is done, so buf is not overwritten meanwhile.
      auto wb = asio::buffer(buf.data(), n);
      co_await sock->async_send_to(wb, from, use_tuple);
    }
  }
  std::shared_ptr<udp::socket> sock_;
};

}  // namespace karvel::arch::testing
