#include "relay/udp_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/log.h"
#include "base/task.h"
#include "relay/testutil_test.h"
#include "relay/util/io.h"

namespace karvel::relay {
namespace {

using testutil::Bytes;
using testutil::Hex;

const std::array<uint8_t, 32> kKeyA = [] {
  std::array<uint8_t, 32> k{};
  k.fill(0x11);
  return k;
}();
const std::array<uint8_t, 32> kKeyB = [] {
  std::array<uint8_t, 32> k{};
  k.fill(0x22);
  return k;
}();

struct UdpTrio {
  std::shared_ptr<EncryptUDPConn> enc;  // the socket under test, bound, not connected
  std::shared_ptr<SystemUDPConn> peer, stranger;
  udp::endpoint encAddr;
};

// IPv6 loopback carries datagrams of the full 65527 bytes; IPv4 stops at 65507.
awaitable<UdpTrio> MakeTrio(std::string host = "127.0.0.1") {
  auto ex = co_await asio::this_coro::executor;
  UdpTrio t;
  auto sys = SystemUDPConn::Listen(ex, JoinHostPort(host, 0));
  t.enc = *NewEncryptUDPConn(*sys);
  t.encAddr = (*sys)->LocalEndpoint();
  t.peer = *SystemUDPConn::Dial(ex, UDPAddrText(t.encAddr));
  t.stranger = *SystemUDPConn::Dial(ex, UDPAddrText(t.encAddr));
  co_return t;
}

awaitable<Bytes> RecvRaw(SystemUDPConn& c) {
  Bytes buf(MaxUDPBufferSize);
  auto r = co_await c.ReadFromUDP(buf);
  if (!r) throw std::runtime_error(r.error().Message());
  buf.resize(r->n);
  co_return buf;
}

awaitable<void> SendRaw(SystemUDPConn& c, const Bytes& b) {
  auto w = co_await c.WriteMsgUDP(b, {}, std::nullopt);
  if (!w) throw std::runtime_error(w.error().Message());
}

TEST(RelayEncryptUDPConn, PassThroughCodecFlagsOnlyItsPeer) {
  Runtime rt(2);
  rt.RunBlocking([]() -> awaitable<void> {
    auto t = co_await MakeTrio();
    EXPECT_TRUE(t.enc->AddCodec(t.peer->LocalEndpoint(), kKeyA, pb::ENCRYPTION_NONE, false));
    Bytes buf(MaxUDPBufferSize);
    co_await SendRaw(*t.peer, Hex("0102030405"));
    auto a = co_await t.enc->ReadFromUDPEncrypted(buf);
    EXPECT_TRUE(a->encrypted);
    EXPECT_EQ(a->n, 5u);
    EXPECT_EQ(a->from, t.peer->LocalEndpoint());
    co_await SendRaw(*t.stranger, Hex("0607"));
    auto b = co_await t.enc->ReadFromUDPEncrypted(buf);
    EXPECT_FALSE(b->encrypted);
    EXPECT_EQ(testutil::ToHex(ByteSpan(buf.data(), b->n)), "0607");
    // Writes to the peer pass its codec; to anyone else they go out as given.
    auto w = co_await t.enc->WriteMsgUDPEncrypted(Hex("aa"), {}, t.peer->LocalEndpoint());
    EXPECT_TRUE(w->encrypted);
    EXPECT_EQ(testutil::ToHex(co_await RecvRaw(*t.peer)), "aa");
    auto w2 = co_await t.enc->WriteMsgUDPEncrypted(Hex("bb"), {}, t.stranger->LocalEndpoint());
    EXPECT_FALSE(w2->encrypted);
    EXPECT_EQ(testutil::ToHex(co_await RecvRaw(*t.stranger)), "bb");
    auto bad = t.enc->AddCodec(t.peer->LocalEndpoint(), kKeyA, static_cast<pb::EncryptionAlgo>(9), false);
    EXPECT_EQ(bad.error().Message(), "unsupported encryption algo 9");
  }());
}

TEST(RelayEncryptUDPConn, CipheredDatagramsOnTheWire) {
  Runtime rt(2);
  struct Case {
    pb::EncryptionAlgo algo;
    size_t nonce;
    size_t maxPlain;
  };
  for (auto c : {Case{pb::ENCRYPTION_XSALSA20_POLY1305, 24, 65487}, Case{pb::ENCRYPTION_AES_GCM, 12, 65499}}) {
    rt.RunBlocking([c]() -> awaitable<void> {
      auto t = co_await MakeTrio("::1");
      auto peerEp = t.peer->LocalEndpoint();
      // The peer's side of the same key, as an initiator, to seal and open by hand.
      auto cipher = *MakeCipher(kKeyA, c.algo);
      stream::Encoder peerEnc(cipher, true, false);
      stream::Decoder peerDec(cipher, true, false, true);
      CO_ASSERT(t.enc->AddCodec(peerEp, kKeyA, c.algo, false));  // responder
      for (int i = 0; i < 8; ++i) {
        auto w = co_await t.enc->WriteMsgUDPEncrypted(Hex("68656c6c6f"), {}, peerEp);
        EXPECT_TRUE(w->encrypted);
        EXPECT_EQ(w->n, 5u);
        auto raw = co_await RecvRaw(*t.peer);
        EXPECT_EQ(raw.size(), c.nonce + 5 + 16);
        EXPECT_EQ(raw[0] & 0x80, 0x80);  // the responder's direction bit
        Bytes plain(64);
        EXPECT_EQ(*peerDec.Decode(plain, raw), 5u);
        Bytes sealed(peerEnc.EncodedSize(3));
        peerEnc.Encode(sealed, Hex("010203"));
        EXPECT_EQ(sealed[0] & 0x80, 0);
        co_await SendRaw(*t.peer, sealed);
        Bytes buf(MaxUDPBufferSize);
        auto r = co_await t.enc->ReadFromUDPEncrypted(buf);
        EXPECT_TRUE(r->encrypted);
        EXPECT_EQ(testutil::ToHex(ByteSpan(buf.data(), r->n)), "010203");
      }
      // The largest plaintext that fits one datagram goes out; one byte more is refused.
      Bytes big(c.maxPlain, 0x33);
      auto ok = co_await t.enc->WriteMsgUDPEncrypted(big, {}, peerEp);
      EXPECT_TRUE(ok) << (ok ? "" : ok.error().Message());
      EXPECT_EQ((co_await RecvRaw(*t.peer)).size(), MaxUDPBufferSize);
      big.push_back(0);
      auto tooBig = co_await t.enc->WriteMsgUDPEncrypted(big, {}, peerEp);
      CO_ASSERT(!(tooBig));
      EXPECT_EQ(tooBig.error().Message(), "message too long");

      // A datagram whose plaintext is larger than the caller's buffer is refused.
      Bytes sealed(peerEnc.EncodedSize(100));
      peerEnc.Encode(sealed, Bytes(100, 1));
      co_await SendRaw(*t.peer, sealed);
      Bytes small(99);
      auto r = co_await t.enc->ReadFromUDPEncrypted(small);
      CO_ASSERT(!(r));
      EXPECT_EQ(r.error().Message(), "short buffer");
      // Tampered and truncated datagrams fail to open, and the socket goes on reading.
      sealed[sealed.size() / 2] ^= 4;
      co_await SendRaw(*t.peer, sealed);
      co_await SendRaw(*t.peer, Bytes(c.nonce, 0));
      Bytes buf(MaxUDPBufferSize);
      auto bad = co_await t.enc->ReadFromUDPEncrypted(buf);
      EXPECT_FALSE(bad);
      auto trunc = co_await t.enc->ReadFromUDPEncrypted(buf);
      CO_ASSERT(!(trunc));
      EXPECT_EQ(trunc.error().Message(), fmt::format("invalid ciphertext size {}", c.nonce));
    }());
  }
}

TEST(RelayEncryptUDPConn, SecondAddCodecReplacesTheFirst) {
  Runtime rt(2);
  rt.RunBlocking([]() -> awaitable<void> {
    auto t = co_await MakeTrio();
    auto ep = t.peer->LocalEndpoint();
    CO_ASSERT(t.enc->AddCodec(ep, kKeyA, pb::ENCRYPTION_XSALSA20_POLY1305, false));
    CO_ASSERT(t.enc->AddCodec(ep, kKeyB, pb::ENCRYPTION_XSALSA20_POLY1305, false));
    Bytes buf(MaxUDPBufferSize);
    for (auto* key : {&kKeyA, &kKeyB}) {
      stream::Encoder e(*MakeCipher(*key, pb::ENCRYPTION_XSALSA20_POLY1305), true, false);
      Bytes sealed(e.EncodedSize(2));
      e.Encode(sealed, Hex("abcd"));
      co_await SendRaw(*t.peer, sealed);
      auto r = co_await t.enc->ReadFromUDPEncrypted(buf);
      if (key == &kKeyA) {
        CO_ASSERT(!(r));
        EXPECT_EQ(r.error().Message(), "decrypt failed");
      } else {
        CO_ASSERT(r);
        EXPECT_EQ(r->n, 2u);
      }
    }
  }());
}

TEST(RelayEncryptUDPConn, Closed) {
  Runtime rt(2);
  rt.RunBlocking([]() -> awaitable<void> {
    auto t = co_await MakeTrio();
    Bytes buf(MaxUDPBufferSize);
    // A read in flight is woken by Close.
    auto closer = [](std::shared_ptr<EncryptUDPConn> c) -> awaitable<void> {
      co_await SleepFor(std::chrono::milliseconds(50));
      c->Close();
    };
    auto r = co_await (t.enc->ReadFromUDPEncrypted(buf) && closer(t.enc));
    CO_ASSERT(!(r));
    EXPECT_EQ(r.error(), util::ErrClosedPipe());
    EXPECT_TRUE(t.enc->IsClosed());
    auto again = co_await t.enc->ReadFromUDPEncrypted(buf);
    EXPECT_EQ(again.error(), util::ErrClosedPipe());
    auto w = co_await t.enc->WriteMsgUDPEncrypted(Hex("00"), {}, t.peer->LocalEndpoint());
    EXPECT_EQ(w.error(), util::ErrClosedPipe());
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(t.enc->SetDeadline(now).error(), ErrClosed());
    EXPECT_EQ(t.enc->SetReadDeadline(now).error(), ErrClosed());
    EXPECT_EQ(t.enc->SetWriteDeadline(now).error(), ErrClosed());
  }());
}

TEST(RelayEncryptUDPConn, PingTask) {
  Runtime rt(2);
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  rt.RunBlocking([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto receiver = *SystemUDPConn::Listen(ex, "127.0.0.1:0");
    auto toPeer = *SystemUDPConn::Dial(ex, UDPAddrText(receiver->LocalEndpoint()));
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto stopper = [](CancelFunc c, std::shared_ptr<SystemUDPConn> p) -> awaitable<void> {
      // Two pings arrive (the first at once), then the task is told to stop.
      for (int i = 0; i < 2; ++i) {
        auto b = co_await RecvRaw(*p);
        EXPECT_EQ(testutil::ToHex(b), "000000003001");
      }
      c();
    };
    co_await (sendPingMsg(toPeer, ctx, std::chrono::milliseconds(20)) && stopper(cancel, receiver));
    // Once the task has ended nothing more comes.
    receiver->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(150));
    Bytes buf(64);
    auto none = co_await receiver->ReadFromUDP(buf);
    CO_ASSERT(!(none));
    EXPECT_TRUE(none.error().Timeout());
    toPeer->Close();
    co_await sendPingMsg(toPeer, Context::Background(), std::chrono::milliseconds(1));
  }());
  log::SetSink(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("write udp ping msg error: io: read/write on closed pipe"), std::string::npos) << lines[0];
}

// A send that fails while the socket stays open (here: refused, nobody listens at the port yet)
// is logged, and pinging goes on: once the peer listens again, pings reach it.
TEST(RelayEncryptUDPConn, PingGoesOnAfterAFailedSend) {
  Runtime rt(2);
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto gone = *SystemUDPConn::Listen(ex, "127.0.0.1:0");
    const auto addr = UDPAddrText(gone->LocalEndpoint());
    gone->Close();
    gone.reset();
    auto toPeer = *SystemUDPConn::Dial(ex, addr);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto run = [](std::shared_ptr<SystemUDPConn> c, Context done) -> awaitable<void> {
      co_await sendPingMsg(c, done, std::chrono::milliseconds(20));
    };
    Spawn(ex, run(toPeer, ctx));
    auto failed = [&] {
      std::lock_guard lk(mu);
      return std::any_of(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("write udp ping msg error:") != std::string::npos; });
    };
    co_await EventuallyCo(failed, std::chrono::seconds(10));
    CO_ASSERT(failed());
    auto back = SystemUDPConn::Listen(ex, addr);
    CO_ASSERT(back.has_value());
    (*back)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    auto b = co_await RecvRaw(**back);
    EXPECT_EQ(testutil::ToHex(b), "000000003001");
    cancel();
    toPeer->Close();
    (*back)->Close();
  }());
  log::SetSink(nullptr);
}

// A read starts on the socket's strand while its caller waits on a strand of its own. Reads given
// deadlines of microseconds are cancelled by their timers on the caller's thread just as they
// start on the socket's, over and over, and the tasks are cancelled at the end while reads run.
TEST(RelaySystemUDPConn, ReadsCancelledAsTheyStartOnTheSocketsStrand) {
  Runtime rt(4);
  auto c = *SystemUDPConn::Listen(rt.GetExecutor(), "127.0.0.1:0");
  TaskGroup group;
  constexpr int kTasks = 4, kReads = 2500;
  std::array<std::atomic<int>, kTasks> timedOut{};
  for (int t = 0; t < kTasks; ++t) {
    group.Spawn(rt.MakeStrand(), [](std::shared_ptr<SystemUDPConn> c, std::atomic<int>* timedOut) -> awaitable<void> {
      Bytes buf(64);
      for (int i = 0;; ++i) {
        c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::microseconds(5 + 10 * (i % 8)));
        auto r = co_await c->ReadFromUDP(buf);
        if (!r) ++*timedOut;  // its deadline passed
      }
    }(c, &timedOut[t]));
  }
  // A cancellation lost on the way leaves its read, and then its task, waiting for a datagram that
  // never comes.
  auto within = [](std::chrono::seconds limit, auto done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  for (int t = 0; t < kTasks; ++t) {
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return timedOut[t].load() >= kReads; }))
        << "task " << t << ": reads given deadlines stopped ending after " << timedOut[t].load();
  }
  group.Cancel();
  EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return group.Size() == 0; })) << "cancelled tasks still run";
  c->Close();
}

}  // namespace
}  // namespace karvel::relay
