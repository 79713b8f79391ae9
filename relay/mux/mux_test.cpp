#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "base/context.h"
#include "base/task.h"
#include "relay/mux/frame.h"
#include "relay/mux/session.h"
#include "relay/testutil_test.h"
#include "relay/stream/encrypted_stream.h"
#include "relay/util/io.h"
#include "relay/wire.h"

namespace karvel::relay::mux {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::Hex;
using testutil::ToHex;

// ---- frames ----

TEST(MuxFrame, Codec) {
  uint8_t h[kHeaderSize];
  PutHeader(std::span<uint8_t, kHeaderSize>(h, kHeaderSize), 1, kCmdPSH, 0x1234, 0x0A0B0C0D);
  EXPECT_EQ(ToHex(ByteSpan(h, kHeaderSize)), "010234120d0c0b0a");

  struct Case {
    const char* name;
    const char* hex;
    bool invalid;         // "invalid protocol"
    bool complete;        // a whole frame is there
    uint8_t cmd;
    uint32_t sid;
    std::size_t dataLen;
  };
  const Case cases[] = {
      {"open", "0100000003000000", false, true, kCmdSYN, 3, 0},
      {"close", "0101000004000000", false, true, kCmdFIN, 4, 0},
      {"data", "01020300ffffffff616263", false, true, kCmdPSH, 0xffffffff, 3},
      {"data and the next frame's header", "010201000500000078" "0103", false, true, kCmdPSH, 5, 1},
      {"no-op", "0103000000000000", false, true, kCmdNOP, 0, 0},
      {"window update", "01040800070000000100000000000100", false, true, kCmdUPD, 7, 8},
      {"short header", "01020300ffff", false, false, 0, 0, 0},
      {"data cut short", "01020300ffffffff6162", false, false, 0, 0, 0},
      {"version 2 on a version 1 session", "0203000000000000", true, false, 0, 0, 0},
      {"version 0", "0003000000000000", true, false, 0, 0, 0},
      {"unknown command 5", "0105000003000000", true, false, 0, 0, 0},
      {"unknown command 255", "01ff000003000000", true, false, 0, 0, 0},
      {"window update of 4 bytes", "010404000700000001000000", true, false, 0, 0, 0},
      // A bad header is refused before its data arrives.
      {"unknown command, data missing", "0107ffff03000000", true, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto in = Hex(c.hex);
    auto d = DecodeFrame(in, 1);
    if (c.invalid) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error(), ErrInvalidProtocol()) << c.name;
      EXPECT_EQ(d.error().Message(), "invalid protocol");
      continue;
    }
    ASSERT_TRUE(d) << c.name;
    ASSERT_EQ(d->has_value(), c.complete) << c.name;
    if (!c.complete) continue;
    EXPECT_EQ((*d)->cmd, c.cmd) << c.name;
    EXPECT_EQ((*d)->sid, c.sid) << c.name;
    EXPECT_EQ((*d)->data.size(), c.dataLen) << c.name;
    EXPECT_EQ((*d)->consumed, kHeaderSize + c.dataLen) << c.name;
  }
  auto u = Hex("0700000000000100");
  auto wu = ParseWindowUpdate(std::span<const uint8_t, kUpdSize>(u.data(), kUpdSize));
  EXPECT_EQ(wu.consumed, 7u);
  EXPECT_EQ(wu.window, 65536u);
  // Version 2 sessions take version 2 frames only.
  EXPECT_TRUE(DecodeFrame(Hex("0203000000000000"), 2));
  EXPECT_FALSE(DecodeFrame(Hex("0103000000000000"), 2));
}

TEST(MuxConfig, DefaultsAndChecks) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(c.KeepAliveInterval, 10s);
  EXPECT_EQ(c.KeepAliveTimeout, 30s);
  EXPECT_EQ(c.MaxFrameSize, 32768);
  EXPECT_EQ(c.MaxReceiveBuffer, 4194304);
  EXPECT_EQ(c.MaxStreamBuffer, 65536);
  EXPECT_EQ(c.AcceptBacklog, 1024);
  EXPECT_TRUE(VerifyConfig(c));
  struct Bad {
    void (*edit)(Config&);
    const char* err;
  };
  const Bad bad[] = {
      {[](Config& x) { x.Version = 3; }, "unsupported protocol version"},
      {[](Config& x) { x.KeepAliveInterval = 0ms; }, "keep-alive interval must be positive"},
      {[](Config& x) { x.KeepAliveTimeout = 5s; }, "keep-alive timeout must be larger than keep-alive interval"},
      {[](Config& x) { x.MaxFrameSize = 0; }, "max frame size must be positive"},
      {[](Config& x) { x.MaxFrameSize = 65536; }, "max frame size must not be larger than 65535"},
      {[](Config& x) { x.MaxReceiveBuffer = 0; }, "max receive buffer must be positive"},
      {[](Config& x) { x.MaxStreamBuffer = 8 << 20; }, "max stream buffer must not be larger than max receive buffer"},
      {[](Config& x) { x.AcceptBacklog = 0; }, "accept backlog must be positive"},
  };
  for (const auto& b : bad) {
    Config x = DefaultConfig();
    b.edit(x);
    auto v = VerifyConfig(x);
    ASSERT_FALSE(v) << b.err;
    EXPECT_EQ(v.error().Message(), b.err);
  }
}

// ---- sessions over loopback TCP ----

struct Pair {
  std::shared_ptr<Session> client, server;
  testutil::TcpPair tcp;
};

awaitable<Pair> MakePair(const Config& conf = DefaultConfig()) {
  auto ex = co_await asio::this_coro::executor;
  Pair p;
  p.tcp = co_await testutil::MakeTcpPair();
  auto c = Session::Client(ex, p.tcp.dialer, &conf);
  auto s = Session::Server(ex, p.tcp.acceptor, &conf);
  if (!c || !s) throw std::runtime_error("session");
  p.client = *c;
  p.server = *s;
  co_return p;
}

void ClosePair(Pair& p) {
  (void)p.client->Close();
  (void)p.server->Close();
}

awaitable<void> WriteAll(std::shared_ptr<Stream> s, Bytes b) {
  auto w = co_await s->Write(asio::buffer(b));
  CO_ASSERT(w.has_value());
  CO_ASSERT(*w == b.size());
}

// Reads until EOF (or n bytes when n is given); the error that ended it goes to *end.
awaitable<Bytes> ReadAll(std::shared_ptr<Stream> s, std::size_t n = SIZE_MAX, std::optional<Error>* end = nullptr) {
  Bytes got;
  std::vector<uint8_t> buf(50000);
  while (got.size() < n) {
    auto r = co_await s->Read(asio::buffer(buf.data(), std::min(buf.size(), n - got.size())));
    if (!r) {
      if (end) *end = r.error();
      break;
    }
    got.insert(got.end(), buf.data(), buf.data() + *r);
  }
  co_return got;
}

// Braced byte lists inside coroutines trip g++ 12; these build them outside.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Pattern(std::size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

std::string Sha256(const Bytes& b) {
  uint8_t h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, b.data(), b.size());
  return ToHex(ByteSpan(h, sizeof h));
}

// Polls cond until it holds or the time is up.
awaitable<bool> Eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await SleepFor(10ms);
  }
  co_return true;
}

TEST(MuxSession, OpenAcceptBothWaysWithIdParity) {
  Runtime rt(4);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto p = co_await MakePair();
    for (uint32_t want : {3u, 5u, 7u}) {
      auto s = co_await p.client->OpenStream();
      CO_ASSERT(s.has_value());
      EXPECT_EQ((*s)->ID(), want);
      auto a = co_await p.server->AcceptStream();
      CO_ASSERT(a.has_value());
      EXPECT_EQ((*a)->ID(), want);
      co_await WriteAll(*s, B("ping"));
      EXPECT_EQ(co_await ReadAll(*a, 4), B("ping"));
      co_await WriteAll(*a, B("pong"));
      EXPECT_EQ(co_await ReadAll(*s, 4), B("pong"));
    }
    for (uint32_t want : {2u, 4u}) {
      auto s = co_await p.server->OpenStream();
      CO_ASSERT(s.has_value());
      EXPECT_EQ((*s)->ID(), want);
      auto a = co_await p.client->AcceptStream();
      CO_ASSERT(a.has_value());
      EXPECT_EQ((*a)->ID(), want);
      co_await WriteAll(*s, B("x"));
      EXPECT_EQ(co_await ReadAll(*a, 1), B("x"));
    }
    EXPECT_EQ(p.client->NumStreams(), 5u);
    EXPECT_EQ(p.server->NumStreams(), 5u);
    ClosePair(p);
  }());
}

// A runtime that ends under sessions nobody closed (the program's shut-down) frees them: their
// streams hold them, and nothing can be woken any more while the context shuts down.
TEST(MuxSession, SessionsLeftOpenAreFreedWhenTheRuntimeEnds) {
  std::weak_ptr<Session> client, server;
  std::weak_ptr<Stream> held;
  {
    Runtime rt(2);
    rt.RunBlocking([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto p = co_await MakePair();
      auto s = co_await p.client->OpenStream();
      CO_ASSERT(s.has_value());
      co_await WriteAll(*s, B("held"));
      auto a = co_await p.server->AcceptStream();
      CO_ASSERT(a.has_value());
      // One more that waits unaccepted in the server's queue, and a reader left waiting.
      auto q = co_await p.client->OpenStream();
      CO_ASSERT(q.has_value());
      co_await WriteAll(*q, B("queued"));
      Spawn(ex, [](std::shared_ptr<Stream> st) -> awaitable<void> {
        Bytes b(64);
        (void)co_await st->Read(asio::buffer(b));
        (void)co_await st->Read(asio::buffer(b));
      }(*a));
      client = p.client;
      server = p.server;
      held = *s;
    }());
  }
  EXPECT_TRUE(client.expired());
  EXPECT_TRUE(server.expired());
  EXPECT_TRUE(held.expired());
}

// The bytes on the wire, against a peer that is only a TCP socket.
TEST(MuxSession, WireBytesAgainstRawPeer) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tcp = co_await testutil::MakeTcpPair();
    auto srv = *Session::Server(ex, tcp.acceptor);
    // Open stream 3 and send "hello" on it, in one write.
    co_await testutil::WriteRaw(*tcp.dialer, Hex("0100000003000000" "0102050003000000" "68656c6c6f"));
    auto a = co_await srv->AcceptStream();
    CO_ASSERT(a.has_value());
    EXPECT_EQ((*a)->ID(), 3u);
    EXPECT_EQ(co_await ReadAll(*a, 5), B("hello"));
    co_await WriteAll(*a, B("hi"));
    Bytes got(10);
    CO_ASSERT(co_await util::ReadFull(*tcp.dialer, got));
    EXPECT_EQ(ToHex(got), "01020200030000006869");
    auto o = co_await srv->OpenStream();
    CO_ASSERT(o.has_value());
    Bytes syn(8);
    CO_ASSERT(co_await util::ReadFull(*tcp.dialer, syn));
    EXPECT_EQ(ToHex(syn), "0100000002000000");
    co_await (*a)->CloseWrite();
    Bytes fin(8);
    CO_ASSERT(co_await util::ReadFull(*tcp.dialer, fin));
    EXPECT_EQ(ToHex(fin), "0101000003000000");
    (void)srv->Close();
  }());
}

// Another version or an unknown command ends the session with "invalid protocol"; the streams'
// pending and later operations see it.
TEST(MuxSession, BadFrameEndsSession) {
  Runtime rt(2);
  const char* bad[] = {"0200000005000000", "0109000005000000", "01040400050000000000000000"};
  for (const char* frame : bad) {
    rt.RunBlocking([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto tcp = co_await testutil::MakeTcpPair();
      auto srv = *Session::Server(ex, tcp.acceptor);
      co_await testutil::WriteRaw(*tcp.dialer, Hex("0100000003000000"));
      auto a = co_await srv->AcceptStream();
      CO_ASSERT(a.has_value());
      // Stream 5 with data nobody accepts: the close lets its data go too.
      co_await testutil::WriteRaw(*tcp.dialer, Hex("0100000005000000" "0102030005000000" "616263"));
      CO_ASSERT(co_await Eventually([&] { return srv->BufferedBytes() == 3; }));
      co_await testutil::WriteRaw(*tcp.dialer, Hex(frame));
      std::optional<Error> end;
      co_await ReadAll(*a, SIZE_MAX, &end);
      CO_ASSERT(end.has_value());
      EXPECT_EQ(end->Message(), "invalid protocol") << frame;
      EXPECT_TRUE(srv->IsClosed());
      auto next = co_await srv->AcceptStream();
      CO_ASSERT(!next.has_value());
      EXPECT_EQ(next.error(), ErrInvalidProtocol()) << frame;
      EXPECT_EQ(srv->BufferedBytes(), 0u);
      EXPECT_EQ(srv->NumStreams(), 0u);
      // The connection is closed: the raw peer reads its end.
      Bytes rest(1);
      EXPECT_FALSE(co_await util::ReadFull(*tcp.dialer, rest));
    }());
  }
}

// Many streams at once, each way, with every byte checked.
TEST(MuxSession, ParallelStreamsLargeDataIntact) {
  Runtime rt(4);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto p = co_await MakePair();
    constexpr int kStreams = 16;
    static constexpr std::size_t kBytes = 2 << 20;
    auto ex = co_await asio::this_coro::executor;
    TaskGroup g;
    std::atomic<int> ok{0};
    for (int i = 0; i < kStreams; ++i) {
      // Half the streams are opened by each side.
      auto opener = i % 2 ? p.server : p.client;
      auto s = co_await opener->OpenStream();
      CO_ASSERT(s.has_value());
      auto serve = [](std::shared_ptr<Stream> st, int idx, bool opened, std::atomic<int>* ok) -> awaitable<void> {
        // Each end sends its pattern, then half-closes, and checks what the other sent.
        Bytes mine = Pattern(kBytes, idx * 2 + opened);
        Bytes theirs = Pattern(kBytes, idx * 2 + !opened);
        auto send = [](std::shared_ptr<Stream> st, Bytes b) -> awaitable<void> {
          // Odd write sizes, so frames and writes do not line up.
          for (std::size_t off = 0; off < b.size(); off += 40001) {
            auto w = co_await st->Write(asio::buffer(b.data() + off, std::min<std::size_t>(40001, b.size() - off)));
            CO_ASSERT(w.has_value());
          }
          CO_ASSERT(co_await st->CloseWrite());
        };
        auto got = co_await (send(st, mine) && ReadAll(st));
        EXPECT_EQ(got.size(), kBytes);
        EXPECT_EQ(Sha256(got), Sha256(theirs)) << "stream " << st->ID();
        if (Sha256(got) == Sha256(theirs)) ++*ok;
        (void)st->Close();
      };
      auto accepter = i % 2 ? p.client : p.server;
      auto a = co_await accepter->AcceptStream();
      CO_ASSERT(a.has_value());
      g.Spawn(ex, serve(*s, i, true, &ok));
      g.Spawn(ex, serve(*a, i, false, &ok));
    }
    co_await g.Wait();
    EXPECT_EQ(ok.load(), 2 * kStreams);
    EXPECT_TRUE(co_await Eventually([&] { return p.client->NumStreams() == 0 && p.server->NumStreams() == 0; }));
    EXPECT_EQ(p.server->BufferedBytes(), 0u);
    ClosePair(p);
  }());
}

// Streams opened and closed from many tasks at once while data flows: an echo server, clients
// that check their echo, and clients that close early without reading (their echo is dropped).
TEST(MuxSession, StreamChurn) {
  Runtime rt(4);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await MakePair();
    TaskGroup servers, clients;
    servers.Spawn(ex, [](std::shared_ptr<Session> srv, Executor ex, TaskGroup* g) -> awaitable<void> {
      for (;;) {
        auto a = co_await srv->AcceptStream();
        if (!a) co_return;
        g->Spawn(ex, [](std::shared_ptr<Stream> st) -> awaitable<void> {
          auto got = co_await ReadAll(st);
          (void)co_await st->Write(asio::buffer(got));
          (void)st->Close();
        }(*a));
      }
    }(p.server, ex, &servers));
    std::atomic<int> checked{0};
    for (int w = 0; w < 8; ++w) {
      clients.Spawn(ex, [](std::shared_ptr<Session> c, int w, std::atomic<int>* checked) -> awaitable<void> {
        for (int i = 0; i < 25; ++i) {
          auto s = co_await c->OpenStream();
          CO_ASSERT(s.has_value());
          const Bytes b = Pattern(std::size_t((w * 7919 + i * 104729) % 150000), uint32_t(w * 100 + i));
          co_await WriteAll(*s, b);
          if ((w + i) % 3 == 0) {  // gone before the echo
            CO_ASSERT((*s)->Close());
            continue;
          }
          CO_ASSERT(co_await (*s)->CloseWrite());
          auto echo = co_await ReadAll(*s);
          EXPECT_EQ(Sha256(echo), Sha256(b));
          CO_ASSERT((*s)->Close());
          ++*checked;
        }
      }(p.client, w, &checked));
    }
    co_await clients.Wait();
    EXPECT_GT(checked.load(), 100);
    EXPECT_EQ(p.client->NumStreams(), 0u);
    EXPECT_TRUE(co_await Eventually([&] { return p.server->NumStreams() == 0; }));
    EXPECT_TRUE(co_await Eventually([&] { return p.client->BufferedBytes() == 0 && p.server->BufferedBytes() == 0; }));
    EXPECT_FALSE(p.client->IsClosed());
    ClosePair(p);
    co_await servers.Wait();
  }());
}

// A read given up while it waits (here for a timer) leaves nothing behind: data that comes later
// goes to the next read, not into the first one's buffer.
TEST(MuxSession, CancelledReadLosesNothing) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto p = co_await MakePair();
    auto s = *co_await p.client->OpenStream();
    auto a = *co_await p.server->AcceptStream();
    for (int round = 0; round < 3; ++round) {
      {
        auto first = std::make_unique<std::vector<uint8_t>>(64);
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        auto r = co_await (a->Read(asio::buffer(*first)) || t.async_wait(use_tuple));
        EXPECT_EQ(r.index(), 1u);
      }  // the first read's buffer is gone
      co_await WriteAll(s, B("late"));
      // With nobody reading, the bytes wait in the stream.
      EXPECT_TRUE(co_await Eventually([&] { return p.server->BufferedBytes() == 4; }, 5s));
      EXPECT_EQ(co_await ReadAll(a, 4), B("late"));
    }
    ClosePair(p);
  }());
}

TEST(MuxSession, HalfClose) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto p = co_await MakePair();
    auto s = *co_await p.client->OpenStream();
    auto a = *co_await p.server->AcceptStream();
    co_await WriteAll(s, B("quest"));
    CO_ASSERT(co_await s->CloseWrite());
    // The peer reads the data, then EOF.
    std::optional<Error> end;
    EXPECT_EQ(co_await ReadAll(a, SIZE_MAX, &end), B("quest"));
    CO_ASSERT(end.has_value());
    EXPECT_EQ(*end, ErrEOF());
    // This side cannot write any more; the peer still can, and this side reads it.
    auto w = co_await s->Write(asio::buffer("x", 1));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error(), util::ErrClosedPipe());
    co_await WriteAll(a, B("ans"));
    CO_ASSERT(co_await a->CloseWrite());
    std::optional<Error> end2;
    EXPECT_EQ(co_await ReadAll(s, SIZE_MAX, &end2), B("ans"));
    CO_ASSERT(end2.has_value());
    EXPECT_EQ(*end2, ErrEOF());
    ClosePair(p);
  }());
}

TEST(MuxSession, StreamCloseBothWays) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto p = co_await MakePair();
    auto s = *co_await p.client->OpenStream();
    auto a = *co_await p.server->AcceptStream();
    co_await WriteAll(a, Bytes(1000, 7));  // unread when s closes: dropped, its room given back
    co_await WriteAll(s, B("abc"));
    EXPECT_TRUE(co_await Eventually([&] { return p.client->BufferedBytes() == 1000; }));
    CO_ASSERT(s->Close());
    EXPECT_EQ(p.client->NumStreams(), 0u);
    EXPECT_EQ(p.client->BufferedBytes(), 0u);
    // Local reads and writes fail at once.
    uint8_t b[4];
    auto r = co_await s->Read(asio::buffer(b));
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error(), util::ErrClosedPipe());
    auto w = co_await s->Write(asio::buffer(b));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error(), util::ErrClosedPipe());
    // The peer reads what came before the close, then EOF.
    std::optional<Error> end;
    EXPECT_EQ(co_await ReadAll(a, SIZE_MAX, &end), B("abc"));
    CO_ASSERT(end.has_value());
    EXPECT_EQ(*end, ErrEOF());
    CO_ASSERT(a->Close());
    EXPECT_EQ(p.server->NumStreams(), 0u);
    // Data for a stream closed here is dropped; the session goes on.
    auto s2 = *co_await p.client->OpenStream();
    auto a2 = *co_await p.server->AcceptStream();
    co_await WriteAll(s2, Bytes(1, 9));
    EXPECT_EQ(co_await ReadAll(a2, 1), Bytes(1, 9));
    EXPECT_FALSE(p.client->IsClosed());
    EXPECT_FALSE(p.server->IsClosed());
    ClosePair(p);
  }());
}

// The connection ends under a stream the peer never closed: its reader gets the data, then an
// error that is no clean end, and the stream says it may have lost data; a stream the peer had
// closed before ends cleanly.
TEST(MuxSession, ConnectionEndCutsStreamsShort) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tcp = co_await testutil::MakeTcpPair();
    auto srv = *Session::Server(ex, tcp.acceptor);
    // Stream 3 gets "abc" and no close; stream 5 gets "de" and a close.
    co_await testutil::WriteRaw(*tcp.dialer, Hex("0100000003000000" "0102030003000000" "616263"
                                                 "0100000005000000" "0102020005000000" "6465" "0101000005000000"));
    auto a = *co_await srv->AcceptStream();
    auto b = *co_await srv->AcceptStream();
    CO_ASSERT(co_await Eventually([&] { return srv->BufferedBytes() == 5; }));
    (void)tcp.dialer->Close();
    CO_ASSERT(co_await Eventually([&] { return srv->IsClosed(); }));
    std::optional<Error> endA, endB;
    EXPECT_EQ(co_await ReadAll(a, SIZE_MAX, &endA), B("abc"));
    CO_ASSERT(endA.has_value());
    EXPECT_EQ(*endA, util::ErrUnexpectedEOF());
    EXPECT_TRUE(co_await a->EndedWithLoss());
    EXPECT_EQ(co_await ReadAll(b, SIZE_MAX, &endB), B("de"));
    CO_ASSERT(endB.has_value());
    EXPECT_EQ(*endB, ErrEOF());
    EXPECT_FALSE(co_await b->EndedWithLoss());
    auto w = co_await a->Write(asio::buffer("x", 1));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error(), util::ErrUnexpectedEOF());
  }());
}

Config FastKeepAlive() {
  Config c = DefaultConfig();
  c.KeepAliveInterval = 50ms;
  c.KeepAliveTimeout = 1500ms;
  return c;
}

TEST(MuxSession, KeepAliveHoldsIdleSessionOpen) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto p = co_await MakePair(FastKeepAlive());
    auto s = *co_await p.client->OpenStream();
    auto a = *co_await p.server->AcceptStream();
    // Idle for two receive checks: only the no-ops cross.
    co_await SleepFor(3500ms);
    EXPECT_FALSE(p.client->IsClosed());
    EXPECT_FALSE(p.server->IsClosed());
    co_await WriteAll(s, B("k"));
    EXPECT_EQ(co_await ReadAll(a, 1), B("k"));
    ClosePair(p);
  }());
}

TEST(MuxSession, SilentPeerClosedByReceiveCheck) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tcp = co_await testutil::MakeTcpPair();
    Config c = FastKeepAlive();
    auto srv = *Session::Server(ex, tcp.acceptor, &c);
    co_await testutil::WriteRaw(*tcp.dialer, Hex("0100000003000000"));
    auto a = *co_await srv->AcceptStream();
    // The raw peer never sends again: the session ends, and so does the stream's pending read.
    std::optional<Error> end;
    auto got = co_await ReadAll(a, SIZE_MAX, &end);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(srv->IsClosed());
    CO_ASSERT(end.has_value());
    EXPECT_EQ(*end, util::ErrClosedPipe());
    co_await srv->Wait();
  }());
}

// A stream nobody reads fills the receive room; then the connection is not read any more, so other
// streams wait too, until the stream is drained.
TEST(MuxSession, ReceiveRoomPausesAndResumes) {
  Runtime rt(4);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await MakePair();
    const std::size_t room = std::size_t(p.server->GetConfig().MaxReceiveBuffer);
    auto sa = *co_await p.client->OpenStream();
    auto sb = *co_await p.client->OpenStream();
    auto ra = *co_await p.server->AcceptStream();
    auto rb = *co_await p.server->AcceptStream();
    // More than the room plus the largest kernel buffers of a loopback connection (32 + 4 MiB here).
    const Bytes big = Pattern(12 * room, 11);
    TaskGroup g;
    std::atomic<bool> bigSent{false}, bGot{false};
    g.Spawn(ex, [](std::shared_ptr<Stream> s, const Bytes* b, std::atomic<bool>* done) -> awaitable<void> {
      co_await WriteAll(s, *b);
      *done = true;
    }(sa, &big, &bigSent));
    CO_ASSERT(co_await Eventually([&] { return p.server->BufferedBytes() >= room; }));
    g.Spawn(ex, WriteAll(sb, B("b")));
    g.Spawn(ex, [](std::shared_ptr<Stream> s, std::atomic<bool>* got) -> awaitable<void> {
      auto r = co_await ReadAll(s, 1);
      EXPECT_EQ(r, B("b"));
      *got = true;
    }(rb, &bGot));
    co_await SleepFor(500ms);
    // Paused: the room is overrun by less than a frame, and b's byte has not been read off the connection.
    EXPECT_LE(p.server->BufferedBytes(), room + std::size_t(p.server->GetConfig().MaxFrameSize));
    EXPECT_FALSE(bGot.load());
    EXPECT_FALSE(bigSent.load());
    // Even paused, the session is not taken for silent.
    EXPECT_FALSE(p.server->IsClosed());
    auto got = co_await ReadAll(ra, big.size());
    EXPECT_EQ(Sha256(got), Sha256(big));
    EXPECT_TRUE(co_await Eventually([&] { return bGot.load() && bigSent.load(); }));
    co_await g.Wait();
    ClosePair(p);
  }());
}

TEST(MuxSession, AcceptDeadline) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto p = co_await MakePair();
    p.server->SetDeadline(std::chrono::steady_clock::now() + 200ms);
    auto a = co_await p.server->AcceptStream();
    CO_ASSERT(!a.has_value());
    EXPECT_EQ(a.error(), ErrTimeout());
    EXPECT_TRUE(a.error().Timeout());
    EXPECT_EQ(a.error().Message(), "timeout");
    EXPECT_FALSE(p.server->IsClosed());
    // The reverse exit's test: a deadline 3 s ahead, a stream that comes in time, then no deadline.
    p.server->SetDeadline(std::chrono::steady_clock::now() + 3s);
    auto s = *co_await p.client->OpenStream();
    auto a2 = co_await p.server->AcceptStream();
    CO_ASSERT(a2.has_value());
    EXPECT_EQ((*a2)->ID(), s->ID());
    CO_ASSERT((*a2)->Close());
    // A cleared deadline no longer applies: the accept waits past it.
    p.server->SetDeadline(std::chrono::steady_clock::now() + 200ms);
    p.server->SetDeadline(std::nullopt);
    auto ex = co_await asio::this_coro::executor;
    TaskGroup g;
    g.Spawn(ex, [](std::shared_ptr<Session> c) -> awaitable<void> {
      co_await SleepFor(700ms);
      (void)co_await c->OpenStream();
    }(p.client));
    auto a3 = co_await p.server->AcceptStream();
    EXPECT_TRUE(a3.has_value());
    co_await g.Wait();
    ClosePair(p);
  }());
}

TEST(MuxSession, StreamIdOverflow) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto p = co_await MakePair();
    p.client->SetNextStreamIDForTest(0xFFFFFFFFu);
    p.server->SetNextStreamIDForTest(0xFFFFFFFEu);
    for (auto [opener, accepter, last] : {std::tuple{p.client, p.server, 0xFFFFFFFFu},
                                          std::tuple{p.server, p.client, 0xFFFFFFFEu}}) {
      auto s = co_await opener->OpenStream();
      CO_ASSERT(s.has_value());
      EXPECT_EQ((*s)->ID(), last);
      auto a = co_await accepter->AcceptStream();
      CO_ASSERT(a.has_value());
      EXPECT_EQ((*a)->ID(), last);
      for (int i = 0; i < 2; ++i) {  // and it stays so
        auto o = co_await opener->OpenStream();
        CO_ASSERT(!o.has_value());
        EXPECT_EQ(o.error(), ErrGoAway());
        EXPECT_EQ(o.error().Message(), "stream id overflows, should start a new connection");
      }
      // The streams already open go on.
      co_await WriteAll(*s, B("z"));
      EXPECT_EQ(co_await ReadAll(*a, 1), B("z"));
    }
    ClosePair(p);
  }());
}

// Closing a session ends what waits on it: reads, writes held back by a full connection, accepts,
// on this side and, through the closed connection, on the peer's.
TEST(MuxSession, CloseWakesPendingOperations) {
  Runtime rt(4);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await MakePair();
    auto s1 = *co_await p.client->OpenStream();
    auto s2 = *co_await p.client->OpenStream();
    auto r1 = *co_await p.server->AcceptStream();
    auto r2 = *co_await p.server->AcceptStream();
    std::atomic<int> ended{0};
    TaskGroup g;
    auto expectRead = [](std::shared_ptr<Stream> s, std::atomic<int>* n) -> awaitable<void> {
      std::optional<Error> end;
      co_await ReadAll(s, SIZE_MAX, &end);
      EXPECT_TRUE(end.has_value());
      ++*n;
    };
    auto expectAccept = [](std::shared_ptr<Session> s, std::atomic<int>* n) -> awaitable<void> {
      auto a = co_await s->AcceptStream();
      EXPECT_FALSE(a.has_value());
      ++*n;
    };
    // Nobody reads r1: the writer stalls once the server's room and the socket buffers are full.
    const Bytes big(64 << 20, 1);
    g.Spawn(ex, [](std::shared_ptr<Stream> s, const Bytes* b, std::atomic<int>* n) -> awaitable<void> {
      auto w = co_await s->Write(asio::buffer(*b));
      EXPECT_FALSE(w.has_value());
      ++*n;
    }(s1, &big, &ended));
    g.Spawn(ex, expectRead(s2, &ended));
    g.Spawn(ex, expectRead(r2, &ended));
    g.Spawn(ex, expectAccept(p.client, &ended));
    g.Spawn(ex, expectAccept(p.server, &ended));
    CO_ASSERT(co_await Eventually([&] { return p.server->BufferedBytes() >= 4u << 20; }));
    co_await SleepFor(200ms);
    EXPECT_EQ(ended.load(), 0);
    // The paused side closes (a paused side does not read the connection, so it would learn of
    // the peer's close only from a failing write).
    CO_ASSERT(p.server->Close());
    EXPECT_TRUE(co_await Eventually([&] { return ended.load() == 5; }));
    EXPECT_TRUE(co_await Eventually([&] { return p.client->IsClosed(); }));
    // After the close, operations fail at once.
    auto o = co_await p.server->OpenStream();
    EXPECT_FALSE(o.has_value());
    auto w = co_await r2->Write(asio::buffer("x", 1));
    EXPECT_FALSE(w.has_value());
    auto w2 = co_await s2->Write(asio::buffer("x", 1));
    EXPECT_FALSE(w2.has_value());
    co_await g.Wait();
    co_await p.client->Wait();
    co_await p.server->Wait();
    (void)r1;
  }());
}

// Version 2: a stream nobody reads holds no more than its window, so the others keep flowing.
TEST(MuxSession, Version2WindowKeepsOtherStreamsFlowing) {
  Runtime rt(4);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Config c = DefaultConfig();
    c.Version = 2;
    auto p = co_await MakePair(c);
    auto sa = *co_await p.client->OpenStream();
    auto sb = *co_await p.client->OpenStream();
    auto ra = *co_await p.server->AcceptStream();
    auto rb = *co_await p.server->AcceptStream();
    const Bytes big = Pattern(8 << 20, 5);
    TaskGroup g;
    g.Spawn(ex, WriteAll(sa, big));
    CO_ASSERT(co_await Eventually([&] { return p.server->BufferedBytes() >= std::size_t(c.MaxStreamBuffer); }));
    const Bytes other = Pattern(1 << 20, 6);
    g.Spawn(ex, WriteAll(sb, other));
    EXPECT_EQ(Sha256(co_await ReadAll(rb, other.size())), Sha256(other));
    EXPECT_LE(p.server->BufferedBytes(), std::size_t(c.MaxStreamBuffer));
    EXPECT_EQ(Sha256(co_await ReadAll(ra, big.size())), Sha256(big));
    co_await g.Wait();
    ClosePair(p);
  }());
}

// Version 2 on the wire: a reader reports what it consumed once half a window is read, and a
// writer stops at the peer's window until the peer reports.
TEST(MuxSession, Version2WindowUpdatesOnTheWire) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tcp = co_await testutil::MakeTcpPair();
    Config c = DefaultConfig();
    c.Version = 2;
    auto srv = *Session::Server(ex, tcp.acceptor, &c);
    Bytes in = Hex("0200000003000000" "0202008003000000");  // open 3, then 32768 bytes on it
    const Bytes half = Pattern(32768, 1);
    in.insert(in.end(), half.begin(), half.end());
    co_await testutil::WriteRaw(*tcp.dialer, in);
    auto a = *co_await srv->AcceptStream();
    EXPECT_EQ(Sha256(co_await ReadAll(a, half.size())), Sha256(half));
    Bytes upd(16);
    CO_ASSERT(co_await util::ReadFull(*tcp.dialer, upd));
    EXPECT_EQ(ToHex(upd), "0204080003000000" "00800000" "00000100");
    // 100000 bytes to a peer that has reported nothing: one window's worth leaves.
    const Bytes out = Pattern(100000, 2);
    TaskGroup g;
    std::atomic<bool> written{false};
    g.Spawn(ex, [](std::shared_ptr<Stream> s, Bytes b, std::atomic<bool>* done) -> awaitable<void> {
      co_await WriteAll(s, std::move(b));
      *done = true;
    }(a, out, &written));
    Bytes got;
    auto readFrames = [&](std::size_t want) -> awaitable<void> {
      while (got.size() < want) {
        Bytes h(8);
        CO_ASSERT(co_await util::ReadFull(*tcp.dialer, h));
        CO_ASSERT(h[0] == 2 && h[1] == kCmdPSH);
        Bytes d(std::size_t(h[2] | (h[3] << 8)));
        CO_ASSERT(co_await util::ReadFull(*tcp.dialer, d));
        got.insert(got.end(), d.begin(), d.end());
      }
    };
    co_await readFrames(65536);
    EXPECT_EQ(got.size(), 65536u);
    // Nothing more until the window opens.
    co_await SleepFor(300ms);
    EXPECT_FALSE(written.load());
    co_await testutil::WriteRaw(*tcp.dialer, Hex("0204080003000000" "00000100" "00000100"));
    co_await readFrames(out.size());
    EXPECT_EQ(Sha256(got), Sha256(out));
    co_await g.Wait();
    EXPECT_TRUE(written.load());
    (void)srv->Close();
  }());
}

// How a relay session uses it: over an encrypted relay connection, framed messages on streams
// (the payment stream's first bytes are 02 00 00 00 18 01), and a stream half-closed after them.
TEST(MuxSession, FramedMessagesOverEncryptedStream) {
  Runtime rt(4);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tcp = co_await testutil::MakeTcpPair();
    std::array<uint8_t, 32> key{};
    key.fill(9);
    auto cipher = std::make_shared<stream::XSalsa20Poly1305Cipher>(key);
    stream::Config ci{cipher, 0, true, true, true}, cr{cipher, 0, false, true, true};
    auto ini = *stream::NewEncryptedStream(tcp.dialer, ci);
    auto resp = *stream::NewEncryptedStream(tcp.acceptor, cr);
    auto client = *Session::Client(ex, ini);
    auto server = *Session::Server(ex, resp);
    auto pay = *co_await client->OpenStream();
    auto got = *co_await server->AcceptStream();
    const Bytes metadata = Hex("1801");  // StreamMetadata {is_payment}
    CO_ASSERT(co_await WriteVarBytes(*pay, metadata));
    const Bytes big = Pattern(200000, 3);
    CO_ASSERT(co_await WriteVarBytes(*pay, big));
    CO_ASSERT(co_await pay->CloseWrite());
    auto head = co_await ReadAll(got, 6);
    EXPECT_EQ(ToHex(head), "020000001801");
    auto body = co_await ReadVarBytes(*got, 1 << 20);
    CO_ASSERT(body.has_value());
    EXPECT_EQ(Sha256(*body), Sha256(big));
    auto end = co_await ReadVarBytes(*got, 4096);
    CO_ASSERT(!end.has_value());
    EXPECT_EQ(end.error(), ErrEOF());
    EXPECT_EQ(client->RemoteAddr(), tcp.dialer->RemoteAddr());
    (void)client->Close();
    (void)server->Close();
  }());
}

}  // namespace
}  // namespace karvel::relay::mux
