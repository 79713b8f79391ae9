/*
 * Tests the SOCKS address helpers on byte tables and the server handshake over a real TCP
 * connection. For each handshake case a client coroutine sends its whole script while the server
 * coroutine parses it, then the server closes. That close ends the client's reading, so what was
 * collected is the server's complete answer. Half-closing the client side imitates a peer that
 * stops in the middle of a message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ss/socks.h"
#include "app/ss/ss_testing.h"
#include "base/runtime.h"

namespace karvel::ss {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that characters and shifted port values can be listed together without narrowing
// errors.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

TEST(SocksAddrTest, SplitAndText) {
  struct Case {
    Bytes bytes;
    size_t len;  // 0: not an address
    std::string text;
  };
  // Ports are big-endian: 0x1f, 0x90 is 8080, and 1, 0 is 256. The entry with a zero length byte
  // is a well-formed empty name, so its text is just ":1".
  const Case cases[] = {
      {B({1, 127, 0, 0, 1, 0x1f, 0x90}), 7, "127.0.0.1:8080"},
      {B({1, 10, 1, 2, 3, 0, 80, 'x', 'y'}), 7, "10.1.2.3:80"},  // payload after the address
      {B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}), 19, "[::1]:53"},
      {B({3, 4, 'h', 'o', 's', 't', 1, 0}), 8, "host:256"},
      {B({3, 0, 0, 1}), 4, ":1"},
      {B({}), 0, ""},
      {B({1, 127, 0, 0, 1, 0}), 0, ""},           // port cut short
      {B({3}), 0, ""},                            // no length byte
      {B({3, 5, 'a', 'b', 0, 80}), 0, ""},        // name cut short
      {B({4, 0, 0, 0}), 0, ""},                   // IPv6 cut short
      {B({2, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 0, ""},  // unknown type
      {B({0}), 0, ""},
  };
  for (const auto& c : cases) {
    size_t n = SplitAddr(c.bytes);
    EXPECT_EQ(n, c.len) << c.text;
    // AddrString does not check its input, so it is called for accepted addresses alone, and with
    // exactly the bytes SplitAddr measured.
    if (n > 0) {
      EXPECT_EQ(AddrString(std::span<const uint8_t>(c.bytes).subspan(0, n)), c.text);
    }
  }
}

TEST(SocksAddrTest, ParseRoundTrip) {
  // Port 0 and port 65535 are the two ends of the accepted range.
  for (const char* text : {"1.2.3.4:80", "[2001:db8::1]:443", "example.com:65535", "a:0"}) {
    auto a = ParseAddr(text);
    ASSERT_TRUE(a.has_value()) << text;
    EXPECT_EQ(SplitAddr(*a), a->size());
    EXPECT_EQ(AddrString(*a), text);
  }
  // These fail for different reasons: no colon, port out of range, empty port, port not a number,
  // a bracketed host that is no IP literal, and a colon left in the host.
  for (const char* bad : {"nohost", "h:99999", "h:", "h:x1", "[bad]:1", "a:b:1"}) {
    EXPECT_FALSE(ParseAddr(bad).has_value()) << bad;
  }
  uint8_t out[19];
  EXPECT_EQ(PutAddr(asio::ip::make_address("::ffff:10.0.0.1"), 7, out), 7u);  // mapped IPv4 stays IPv4
  EXPECT_EQ(out[0], kAtypIPv4);
}

// The request starts as an error, so a handshake that never stored its result cannot look like a
// success.
struct HandshakeOutcome {
  Result<SocksRequest> request = Fail("not run");
  Bytes reply;  // everything the client read until the server closed
  uint16_t server_port = 0;
};

// send is taken by value and so lives in the coroutine until the write completes; s is a reference
// and must outlive it. The script goes out without waiting for the method answer, which also
// checks that the server takes no more than its share at each step.
awaitable<Bytes> ClientSide(tcp::socket& s, Bytes send, bool half_close) {
  auto out = asio::buffer(send);
  co_await asio::async_write(s, out, use_tuple);
  // Shuts down one direction after the write: the server sees the end of the stream, while its
  // answers can still be read.
  if (half_close) s.shutdown(tcp::socket::shutdown_send);
  Bytes got;
  std::array<uint8_t, 512> buf{};
  for (;;) {
    auto b = asio::buffer(buf);
    auto [ec, n] = co_await s.async_read_some(b, use_tuple);
    // Appended before the error is examined; any error, including the normal end of stream,
    // finishes the loop.
    got.insert(got.end(), buf.begin(), buf.begin() + n);
    if (ec) break;
  }
  co_return got;
}

awaitable<Result<SocksRequest>> ServerSide(TcpConn& c, bool udp) {
  auto r = co_await SocksHandshake(c, udp);
  // Closes on success and failure alike. Otherwise ClientSide would keep waiting for more bytes
  // and the pair would not finish.
  c.Close();
  co_return r;
}

awaitable<HandshakeOutcome> RunHandshake(Bytes send, bool udp, bool half_close) {
  auto [client, server] = co_await testing::TcpPair();
  HandshakeOutcome out;
  // Read before the socket is moved into the connection, after which server can no longer be
  // asked.
  out.server_port = server.local_endpoint().port();
  TcpConn conn(std::move(server));
  auto c = ClientSide(client, std::move(send), half_close);
  auto s = ServerSide(conn, udp);
  // Both ends must run together, since the server waits for the client's bytes and the client
  // waits for the close. Each refers to sockets held in this frame, which stays alive until both
  // are done.
  auto both = std::move(c) && std::move(s);
  auto [reply, req] = co_await std::move(both);
  out.reply = std::move(reply);
  out.request = std::move(req);
  co_return out;
}

TEST(SocksHandshakeTest, Cases) {
  Runtime rt(2);
  const Bytes kMethodReply = B({5, 0});
  const Bytes kConnectOk = B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    Bytes send;
    bool udp;
    bool half_close;
    std::optional<int32_t> error_code;  // nullopt: success
    std::string target;
    Bytes reply_after_methods;  // the UDP case checks its own reply below
  };
  // In names the port bytes 1, 187 mean 256 + 187 = 443. The bind case permits UDP to show that
  // the permission does not extend to other commands. The cut cases announce more than they send,
  // 3 methods with one given and a 10-byte name with two, and their remaining expectations are not
  // used.
  const Case cases[] = {
      {"connect ipv4", B({5, 1, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 80}), false, false, std::nullopt, "1.2.3.4:80",
       kConnectOk},
      // Version byte not checked; offered methods ignored.
      {"connect name", B({4, 2, 2, 1, 5, 1, 0, 3, 4, 'h', 'o', 's', 't', 1, 187}), false, false, std::nullopt,
       "host:443", kConnectOk},
      {"connect ipv6", B({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}), false, false,
       std::nullopt, "[::1]:22", kConnectOk},
      {"no methods", B({5, 0, 5, 1, 0, 1, 9, 9, 9, 9, 0, 1}), false, false, std::nullopt, "9.9.9.9:1", kConnectOk},
      {"udp associate permitted", B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), true, false, std::nullopt,
       "0.0.0.0:0", {}},
      {"udp associate refused", B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), false, false,
       kSocksErrCommandNotSupported, "", {}},
      {"bind", B({5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), true, false, kSocksErrCommandNotSupported, "", {}},
      {"unknown address type", B({5, 1, 0, 5, 1, 0, 9, 1, 2, 3, 4, 0, 80}), false, false,
       kSocksErrAddressNotSupported, "", {}},
      {"cut in methods", B({5, 3, 0}), false, true, std::nullopt, "", {}},
      {"cut in address", B({5, 1, 0, 5, 1, 0, 3, 10, 'a', 'b'}), false, true, std::nullopt, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rt.RunBlocking(RunHandshake(c.send, c.udp, c.half_close));
    // A cut case must report the end of the stream. Its reply is not compared, because a cut in
    // the methods comes before any answer and a cut in the address after the first one.
    bool cut = c.half_close;
    if (cut) {
      ASSERT_FALSE(out.request.has_value());
      EXPECT_TRUE(out.request.error() == ErrEOF()) << out.request.error().Message();
      continue;
    }
    // Every complete method message is answered with "no authentication".
    ASSERT_GE(out.reply.size(), 2u);
    EXPECT_EQ(Bytes(out.reply.begin(), out.reply.begin() + 2), kMethodReply);
    Bytes after(out.reply.begin() + 2, out.reply.end());
    if (c.error_code) {
      ASSERT_FALSE(out.request.has_value());
      // Compares the numeric code, which tells a refused command (7) from an unknown address type
      // (8).
      EXPECT_EQ(out.request.error().Code(), c.error_code);
      EXPECT_TRUE(after.empty()) << "an error gets no reply";
      continue;
    }
    ASSERT_TRUE(out.request.has_value()) << out.request.error().Message();
    // Also confirms addr_len, as Addr() exposes just that many bytes of the buffer.
    EXPECT_EQ(AddrString(out.request->Addr()), c.target);
    // The port here is chosen at run time, so the expected reply cannot stand in the table. A
    // server port of 50000 would appear as 195, 80.
    if (out.request->command == kCmdUdpAssociate) {
      // Bound address: the connection's own local address.
      Bytes expect = B({5, 0, 0, 1, 127, 0, 0, 1, out.server_port >> 8, out.server_port & 0xff});
      EXPECT_EQ(after, expect);
    } else {
      EXPECT_EQ(after, c.reply_after_methods);
    }
  }
}

}  // namespace
}  // namespace karvel::ss
