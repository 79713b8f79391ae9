// The proxy modes in-process over real loopback sockets: routing to tunnel entries, the SOCKS5
// and remote-half failure paths, and UDP associations through both halves.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app/ss/natmap.h"
#include "app/ss/socks.h"
#include "app/ss/ss.h"
#include "app/ss/ss_testing.h"
#include "app/ss/stream.h"
#include "base/eventually_test.h"
#include "base/runtime.h"
#include "base/task.h"

namespace karvel::ss {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::TestPort;
using testing::LogCapture;
using testing::TestLoopback;
using testing::TestAddrBytes;
using testing::TestIp;
using testing::WaitListening;

constexpr auto kWait = std::chrono::seconds(10);

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Start in the background, stopped (and waited for) by Stop or the destructor.
class Running {
 public:
  Running(Runtime& rt, Config cfg) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    result_ = done_.get_future();
    Spawn(rt.MakeStrand(), Run(std::move(cfg), ctx, &done_), "start");
  }
  ~Running() { Stop(); }
  Status Stop() {
    if (!stopped_) {
      stopped_ = true;
      cancel_();
      final_ = result_.get();
    }
    return final_;
  }

 private:
  static awaitable<void> Run(Config cfg, Context ctx, std::promise<Status>* done) {
    auto st = co_await Start(std::move(cfg), ctx);
    done->set_value(std::move(st));
  }
  CancelFunc cancel_;
  std::promise<Status> done_;
  std::future<Status> result_;
  bool stopped_ = false;
  Status final_;
};


// Reads exactly n bytes, or fewer if the peer ends or the wait runs out.
awaitable<Bytes> ReadN(tcp::socket& s, size_t n) {
  Bytes out(n);
  asio::steady_timer timer(co_await asio::this_coro::executor, kWait);
  auto b = asio::buffer(out);
  auto read = asio::async_read(s, b, use_tuple);
  auto wait = timer.async_wait(use_tuple);
  auto either = std::move(read) || std::move(wait);
  auto r = co_await std::move(either);
  if (r.index() != 0) co_return Bytes{};
  auto [ec, got] = std::get<0>(r);
  out.resize(got);
  co_return out;
}

// Reads until the peer ends the stream (or the wait runs out); true when it ended.
awaitable<bool> ReadsToEnd(tcp::socket& s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kWait);
  std::array<uint8_t, 256> buf{};
  for (;;) {
    auto b = asio::buffer(buf);
    auto read = s.async_read_some(b, use_tuple);
    auto wait = timer.async_wait(use_tuple);
    auto either = std::move(read) || std::move(wait);
    auto r = co_await std::move(either);
    if (r.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
}

awaitable<Status> Send(tcp::socket& s, const Bytes& data) {
  auto b = asio::buffer(data);
  auto [ec, n] = co_await asio::async_write(s, b, use_tuple);
  if (ec) co_return Fail(ec.message());
  co_return Status{};
}

awaitable<tcp::socket> Connect(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  tcp::endpoint ep(TestIp(), port);
  co_await s.async_connect(ep, use_tuple);
  co_return s;
}

TEST(ProxyTest, GetClientChoosesEntryByHost) {
  Runtime rt(2);
  Config cfg;
  cfg.Client = "127.0.0.1:1";
  cfg.DefaultClient = "127.0.0.1:1000";
  cfg.Cipher = "dummy";
  cfg.TargetToClient = {{"10.1.2.3", "127.0.0.1:2000"}, {"example.com", "127.0.0.1:3000"}, {"::1", "x"}};
  // No SOCKS address: Start stops at once for want of a mode, after setting the target map.
  auto st = rt.RunBlocking(Start(cfg));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no proxy mode enabled");
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3:80", "127.0.0.1:2000"},     {"10.1.2.3:443", "127.0.0.1:2000"},
      {"example.com:80", "127.0.0.1:3000"},  {"10.1.2.4:80", "127.0.0.1:1000"},
      {"other.example:1", "127.0.0.1:1000"}, {"[::1]:80", "127.0.0.1:1000"},  // IPv6 never matches
      {"10.1.2.3", "127.0.0.1:2000"},
  };
  for (auto [target, entry] : cases) EXPECT_EQ(getClient(target), entry) << target;
}

TEST(ProxyTest, StartFailures) {
  Runtime rt(2);
  Config none;
  none.Cipher = "dummy";
  auto st = rt.RunBlocking(Start(none));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "at least one of client/server mode should be used");

  Config bad;
  bad.Server = TestLoopback(TestPort());
  bad.TCP = true;
  bad.Cipher = "aes-192-cfb";
  st = rt.RunBlocking(Start(bad));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "cipher not supported");

  // Ports already taken: the mode ends and Start returns its error.
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(TestIp(), 0));
  const uint16_t tcp_port = taken.local_endpoint().port();
  udp::socket taken_udp(io, udp::endpoint(TestIp(), 0));
  const uint16_t udp_port = taken_udp.local_endpoint().port();
  struct Case {
    Config cfg;
    std::string prefix;
  };
  Config remote_tcp;
  remote_tcp.Server = TestLoopback(tcp_port);
  remote_tcp.TCP = true;
  Config remote_udp;
  remote_udp.Server = TestLoopback(udp_port);
  remote_udp.UDP = true;
  Config socks;
  socks.Client = "127.0.0.1:9";
  socks.Socks = TestLoopback(tcp_port);
  const Case cases[] = {
      {remote_tcp, "failed to listen on " + TestLoopback(tcp_port) + ": "},
      {remote_udp, "UDP remote listen error: "},
      {socks, "failed to listen on " + TestLoopback(tcp_port) + ": "},
  };
  for (auto c : cases) {
    c.cfg.Cipher = "aes-128-gcm";
    c.cfg.Password = "x";
    st = rt.RunBlocking(Start(c.cfg));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
  }
}

// With "dummy", an entry sees the raw SOCKS5 target address and then the client's bytes; each
// CONNECT goes to the entry that its target host maps to, else to the default entry.
awaitable<std::string> RouteOne(uint16_t socks, Bytes target, tcp::acceptor& expect_at) {
  auto c = co_await Connect(socks);
  auto greeting = Cat(Cat(B({5, 1, 0, 5, 1, 0}), target), Str("ping"));
  co_await Send(c, greeting);
  auto reply = co_await ReadN(c, 12);
  Bytes ok = B({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  if (reply != ok) co_return "bad SOCKS reply";
  asio::steady_timer timer(co_await asio::this_coro::executor, kWait);
  auto accept = expect_at.async_accept(use_tuple);
  auto wait = timer.async_wait(use_tuple);
  auto either = std::move(accept) || std::move(wait);
  auto r = co_await std::move(either);
  if (r.index() != 0) co_return "no connection at the expected entry";
  auto [ec, entry] = std::move(std::get<0>(r));
  auto got = co_await ReadN(entry, target.size() + 4);
  if (got != Cat(target, Str("ping"))) co_return "entry got other bytes";
  // And back: the entry's answer reaches the client unchanged.
  Bytes pong = Str("pong");
  co_await Send(entry, pong);
  auto back = co_await ReadN(c, 4);
  if (back != pong) co_return "no answer";
  co_return "ok";
}

TEST(ProxyTest, ConnectRoutesToMappedEntry) {
  Runtime rt(2);
  asio::io_context io;
  tcp::acceptor entry_a(rt.GetExecutor(), tcp::endpoint(TestIp(), 0));
  tcp::acceptor entry_b(rt.GetExecutor(), tcp::endpoint(TestIp(), 0));
  const std::string a = TestLoopback(entry_a.local_endpoint().port());
  const std::string b = TestLoopback(entry_b.local_endpoint().port());
  const uint16_t socks = TestPort();
  Config cfg;
  cfg.Client = a;
  cfg.DefaultClient = a;
  cfg.Socks = TestLoopback(socks);
  cfg.Cipher = "DUMMY";
  cfg.TCP = true;
  cfg.Verbose = true;
  cfg.TargetToClient = {{"10.1.2.3", b}, {"mapped.example", b}};
  LogCapture logs;
  Running proxy(rt, cfg);
  ASSERT_TRUE(WaitListening(socks));
  struct Case {
    const char* name;
    Bytes target;
    tcp::acceptor* entry;
  };
  const Case cases[] = {
      {"mapped ipv4", B({1, 10, 1, 2, 3, 0, 80}), &entry_b},
      {"mapped name", Cat(Cat(B({3, 14}), Str("mapped.example")), B({1, 187})), &entry_b},
      {"unmapped ipv4", B({1, 10, 9, 9, 9, 0, 80}), &entry_a},
      {"unmapped name", Cat(Cat(B({3, 9}), Str("other.com")), B({0, 80})), &entry_a},
      {"ipv6", B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), &entry_a},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt.RunBlocking(RouteOne(socks, c.target, *c.entry)), "ok") << c.name;
  }
  EXPECT_TRUE(logs.WaitFor("proxy 127.", 5));
  EXPECT_TRUE(logs.WaitFor("SOCKS proxy " + cfg.Socks + " <-> " + a));
  EXPECT_EQ(proxy.Stop().error(), ErrCanceled());
}

// Handshake failures on the SOCKS5 listener: the connection is closed without a reply.
awaitable<std::pair<Bytes, bool>> HandshakeThenEnd(uint16_t socks, Bytes send, size_t expect) {
  auto c = co_await Connect(socks);
  co_await Send(c, send);
  auto reply = co_await ReadN(c, expect);
  bool ended = co_await ReadsToEnd(c);
  co_return std::make_pair(reply, ended);
}

awaitable<Bytes> AssociateAndLeave(uint16_t port) {
  auto c = co_await Connect(port);
  Bytes req = B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  co_await Send(c, req);
  auto r = co_await ReadN(c, 12);
  Bytes more = Str("ignored bytes");
  co_await Send(c, more);
  c.close();
  co_return r;
}

TEST(ProxyTest, SocksHandshakeFailuresAndUdpAssociate) {
  Runtime rt(2);
  const uint16_t socks = TestPort();
  Config cfg;
  cfg.Client = TestLoopback(TestPort());
  cfg.DefaultClient = cfg.Client;
  cfg.Socks = TestLoopback(socks);
  cfg.Cipher = "aes-256-gcm";
  cfg.Password = "pw";
  cfg.TCP = true;
  cfg.Verbose = true;
  {
    LogCapture logs;
    Running proxy(rt, cfg);
    ASSERT_TRUE(WaitListening(socks));
    // UDP ASSOCIATE without UDP, and BIND: only the method answer, then the end.
    for (int cmd : {3, 2}) {
      auto [reply, ended] = rt.RunBlocking(HandshakeThenEnd(socks, B({5, 1, 0, 5, cmd, 0, 1, 0, 0, 0, 0, 0, 0}), 2));
      EXPECT_EQ(reply, B({5, 0}));
      EXPECT_TRUE(ended);
    }
    // An address type that does not exist.
    auto [reply, ended] = rt.RunBlocking(HandshakeThenEnd(socks, B({5, 1, 0, 5, 1, 0, 7, 0, 0, 0, 0, 0, 0}), 2));
    EXPECT_EQ(reply, B({5, 0}));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(logs.WaitFor("failed to get target address: command not supported", 2));
    EXPECT_TRUE(logs.WaitFor("failed to get target address: address type not supported"));
    // The entry does not answer: the CONNECT is accepted, then dropped.
    auto [r2, e2] = rt.RunBlocking(HandshakeThenEnd(socks, B({5, 1, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 80}), 12));
    EXPECT_EQ(r2, B({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(e2);
    EXPECT_TRUE(logs.WaitFor("failed to connect to server " + cfg.Client + ": "));
  }
  // With UDP permitted the association is answered and held until the client ends it.
  cfg.UDPSocks = true;
  cfg.UDPTimeout = std::chrono::seconds(60);
  LogCapture logs;
  Running proxy(rt, cfg);
  ASSERT_TRUE(WaitListening(socks));
  auto reply = rt.RunBlocking(AssociateAndLeave(socks));
  EXPECT_EQ(reply, Cat(B({5, 0, 5, 0, 0}), TestAddrBytes(socks)));
  EXPECT_TRUE(logs.WaitFor("UDP Associate End."));
}

// The remote half refuses a stream that starts with a salt of our own, and reads a stream whose
// start is no address to its end without connecting anywhere.
awaitable<std::pair<bool, bool>> SendThenEnd(uint16_t port, Bytes first, Bytes more) {
  auto c = co_await Connect(port);
  co_await Send(c, first);
  // The server keeps reading: more bytes are still taken.
  auto st = co_await Send(c, more);
  c.shutdown(tcp::socket::shutdown_send);
  bool ended = co_await ReadsToEnd(c);
  co_return std::make_pair(st.has_value(), ended);
}

TEST(ProxyTest, RemoteHalfRefusesBadStreams) {
  Runtime rt(2);
  // Something to connect to, which must never see a connection.
  tcp::acceptor target(rt.GetExecutor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t tport = target.local_endpoint().port();
  for (const char* cipher : {"aes-256-gcm", "dummy"}) {
    SCOPED_TRACE(cipher);
    const uint16_t port = TestPort();
    Config cfg;
    cfg.Server = TestLoopback(port);
    cfg.Cipher = cipher;
    cfg.Password = "pw";
    cfg.TCP = true;
    cfg.Verbose = true;
    LogCapture logs;
    Running proxy(rt, cfg);
    ASSERT_TRUE(WaitListening(port));
    auto c = *AeadCipher::Make(cipher, "pw");
    Bytes first;
    std::string expect;
    if (!c->IsDummy()) {
      // Our own sealer: its fresh salt is remembered, as for every stream this process writes.
      StreamSealer sealer(c);
      Bytes addr = B({1, 127, 0, 0, 1, tport >> 8, tport & 0xff});
      std::memcpy(sealer.Areas()[0].data(), addr.data(), addr.size());
      auto wire = sealer.Seal(addr.size());
      first.assign(wire.begin(), wire.end());
      expect = "failed to get target address: repeated salt detected";
    } else {
      first = B({9, 1, 2, 3, 4, 5, 6});
      expect = "failed to get target address: address type not supported";
    }
    auto [wrote, ended] = rt.RunBlocking(SendThenEnd(port, first, Bytes(100000, 'x')));
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(logs.WaitFor(expect)) << logs.All();
    EXPECT_EQ(logs.Count("proxy "), 0u);
    EXPECT_EQ(logs.Count("discard error"), 0u);
  }
  // Nothing was dialled.
  target.non_blocking(true);
  ErrorCode ec;
  tcp::socket s(rt.GetExecutor());
  target.accept(s, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

// ---- UDP ----

awaitable<void> Echo(udp::socket& s) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto b = asio::buffer(buf);
    auto [ec, n] = co_await s.async_receive_from(b, from, use_tuple);
    if (ec) co_return;
    auto out = asio::buffer(buf.data(), n);
    co_await s.async_send_to(out, from, use_tuple);
  }
}

awaitable<Bytes> Exchange(udp::socket& s, const udp::endpoint& to, Bytes datagram, bool expect_reply,
                          std::chrono::milliseconds limit = kWait) {
  auto out = asio::buffer(datagram);
  co_await s.async_send_to(out, to, use_tuple);
  if (!expect_reply) co_return Bytes{};
  Bytes buf(70000);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  udp::endpoint from;
  auto b = asio::buffer(buf);
  auto recv = s.async_receive_from(b, from, use_tuple);
  auto wait = timer.async_wait(use_tuple);
  auto either = std::move(recv) || std::move(wait);
  auto r = co_await std::move(either);
  if (r.index() != 0) co_return Bytes{};
  auto [ec, n] = std::get<0>(r);
  buf.resize(ec ? 0 : n);
  co_return buf;
}

awaitable<Bytes> Associate(tcp::socket& c, uint16_t socks) {
  c = co_await Connect(socks);
  Bytes req = B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  co_await Send(c, req);
  co_return co_await ReadN(c, 12);
}

// Both halves in this one process can only speak "dummy": each would refuse the other's salts as
// its own. The sealed ciphers take the same road across two processes (proxy_e2e_test).
TEST(ProxyTest, UdpAssociationThroughBothHalves) {
  for (const char* cipher : {"dummy"}) {
    SCOPED_TRACE(cipher);
    Runtime rt(2);
    udp::socket echo(rt.GetExecutor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t eport = echo.local_endpoint().port();
    Spawn(rt.MakeStrand(), Echo(echo), "echo");
    const uint16_t socks = TestPort();
    const uint16_t remote = TestPort();
    // One process holds both halves here; the "tunnel entry" is the remote half itself.
    Config cfg;
    cfg.Client = TestLoopback(remote);
    cfg.DefaultClient = cfg.Client;
    cfg.Server = TestLoopback(remote);
    cfg.Socks = TestLoopback(socks);
    cfg.Cipher = cipher;
    cfg.Password = "udp-pw";
    cfg.TCP = true;
    cfg.UDP = true;
    cfg.UDPSocks = true;
    cfg.UDPTimeout = std::chrono::seconds(60);
    cfg.Verbose = true;
    LogCapture logs;
    auto proxy = std::make_unique<Running>(rt, cfg);
    ASSERT_TRUE(WaitListening(socks));
    ASSERT_TRUE(WaitListening(remote));
    ASSERT_TRUE(logs.WaitFor("listening UDP on " + cfg.Server));

    tcp::socket control(rt.GetExecutor());
    auto reply = rt.RunBlocking(Associate(control, socks));
    ASSERT_EQ(reply, Cat(B({5, 0, 5, 0, 0}), TestAddrBytes(socks)));
    udp::socket client(rt.GetExecutor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::endpoint relay(TestIp(), socks);
    const Bytes target = B({1, 127, 0, 0, 1, eport >> 8, eport & 0xff});
    auto header = Cat(B({0, 0, 0}), target);

    // Round trip: the reply comes back as 0, 0, 0, the source address and the payload. The UDP
    // mode starts beside the TCP one, so the first datagrams may find it not yet bound.
    Bytes got;
    for (int i = 0; i < 40 && got.empty(); ++i) {
      got = rt.RunBlocking(Exchange(client, relay, Cat(header, Str("first")), true, std::chrono::milliseconds(500)));
    }
    EXPECT_EQ(got, Cat(header, Str("first")));
    // A large datagram.
    Bytes big(60000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    got = rt.RunBlocking(Exchange(client, relay, Cat(header, big), true));
    EXPECT_EQ(got, Cat(header, big));

    // Datagrams without a usable target are dropped, and the mode carries on.
    const Bytes bad[] = {
        B({0, 0}),                                            // shorter than its header
        B({}),                                                // empty
        Cat(B({0, 0, 1}), Cat(target, Str("fragment"))),      // a fragment
        Cat(B({0, 0, 0, 9, 1, 2, 3, 4, 0, 80}), Str("zzz")),  // unknown address type
        B({0, 0, 0, 1, 127, 0, 0}),                           // address cut short
        B({0, 0, 0, 3, 200, 'a'}),                            // name longer than the datagram
    };
    for (const auto& d : bad) rt.RunBlocking(Exchange(client, relay, d, false));
    got = rt.RunBlocking(Exchange(client, relay, Cat(header, Str("after")), true));
    EXPECT_EQ(got, Cat(header, Str("after")));
    EXPECT_TRUE(logs.WaitFor("UDP local drop datagram", std::size(bad))) << logs.All();
    EXPECT_EQ(logs.Count("UDP socks tunnel " + cfg.Socks + " <-> "), 1u);

    control.close();
    EXPECT_TRUE(logs.WaitFor("UDP Associate End."));
    EXPECT_EQ(proxy->Stop().error(), ErrCanceled());
    proxy.reset();

    // Again with a short idle time: an idle entry is removed, and the next datagram from the same
    // source opens a new one. Replies may be lost while an entry expires, so none is required
    // until the new entry is there.
    cfg.UDPTimeout = std::chrono::milliseconds(300);
    const size_t opened_before = logs.Count("UDP socks tunnel ");
    Running short_lived(rt, cfg);
    ASSERT_TRUE(WaitListening(socks));
    bool reopened = false;
    for (int i = 0; i < 60 && !reopened; ++i) {
      got = rt.RunBlocking(Exchange(client, relay, Cat(header, Str("again")), true, std::chrono::milliseconds(500)));
      reopened = got == Cat(header, Str("again")) && logs.Count("UDP socks tunnel ") >= opened_before + 2;
      if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(reopened) << logs.All();
    EXPECT_EQ(short_lived.Stop().error(), ErrCanceled());
    echo.close();
  }
}

// The remote half drops packets it cannot open or whose address does not split, and carries on.
TEST(ProxyTest, UdpRemoteDropsBadPackets) {
  Runtime rt(2);
  udp::socket echo(rt.GetExecutor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t eport = echo.local_endpoint().port();
  Spawn(rt.MakeStrand(), Echo(echo), "echo");
  const uint16_t remote = TestPort();
  Config cfg;
  cfg.Server = TestLoopback(remote);
  cfg.Cipher = "aes-128-gcm";
  cfg.Password = "pw";
  cfg.UDP = true;
  cfg.UDPTimeout = std::chrono::seconds(60);
  cfg.Verbose = true;
  LogCapture logs;
  Running proxy(rt, cfg);
  ASSERT_TRUE(logs.WaitFor("listening UDP on " + cfg.Server));
  auto c = *AeadCipher::Make("aes-128-gcm", "pw");
  udp::socket client(rt.GetExecutor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::endpoint to(TestIp(), remote);

  // Sealed with a caller-chosen salt, which the replay filter does not know.
  uint8_t salt_seed = 1;
  auto seal = [&](const Bytes& plain) {
    Bytes buf(PacketConn::kHeadroom + plain.size() + PacketConn::kTailroom);
    std::memcpy(buf.data() + PacketConn::kHeadroom, plain.data(), plain.size());
    PacketCrypter crypter(c);
    Bytes salt(c->SaltSize(), salt_seed++);
    auto p = crypter.Seal(buf, PacketConn::kHeadroom, plain.size(), salt);
    return Bytes(p->begin(), p->end());
  };
  // The reply carries a salt of this very process, which a PacketCrypter would refuse: open it
  // by hand.
  auto open = [&](Bytes packet) {
    if (packet.size() < c->SaltSize() + kTagSize) return Bytes{};
    auto s = c->NewSession(std::span<const uint8_t>(packet).subspan(0, c->SaltSize()), false);
    size_t len = packet.size() - c->SaltSize() - kTagSize;
    if (!s || !(*s)->Open(packet.data() + c->SaltSize(), len)) return Bytes{};
    return Bytes(packet.begin() + c->SaltSize(), packet.begin() + c->SaltSize() + len);
  };
  const Bytes target = B({1, 127, 0, 0, 1, eport >> 8, eport & 0xff});
  rt.RunBlocking(Exchange(client, to, seal(B({1, 127, 0})), false));     // address does not split
  rt.RunBlocking(Exchange(client, to, Str("not sealed at all"), false));  // fails to open
  auto got = rt.RunBlocking(Exchange(client, to, seal(Cat(target, Str("ok"))), true));
  // The reply carries the SOCKS5 address of its source before the payload.
  EXPECT_EQ(open(got), Cat(target, Str("ok")));
  EXPECT_TRUE(logs.WaitFor("failed to split target address from packet: \"\\x01\\x7f\\x00\""));
  EXPECT_TRUE(logs.WaitFor("UDP remote read error: "));
  echo.close();
}

TEST(NatmapTest, IdleEntryIsRemovedAndClosed) {
  Runtime rt(2);
  auto result = rt.RunBlocking([]() -> awaitable<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto dummy = *AeadCipher::Make("dummy", "");
    auto listening = std::make_shared<PacketConn>(
        udp::socket(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), dummy);
    auto out = std::make_shared<PacketConn>(*OpenAnyPort(ex), dummy);
    auto nm = std::make_shared<natmap>(std::chrono::milliseconds(100));
    TaskGroup group;
    udp::endpoint peer(asio::ip::make_address("127.0.0.1"), 9);
    nm->Add(peer, listening, out, mode::remoteServer, group, ex);
    bool present = nm->Get("127.0.0.1:9") == out;
    co_await EventuallyCo([&] { return nm->Size() == 0; }, std::chrono::seconds(10));
    co_await group.Wait();
    co_return std::make_pair(present, nm->Size() == 0 && !out->Socket().is_open());
  }());
  EXPECT_TRUE(result.first);
  EXPECT_TRUE(result.second);
}

}  // namespace
}  // namespace karvel::ss
