// The local relay node against an exit-side client that finds it on the ledger and dials it with
// the relay handshake's dialing role.
#include "testing/localrelay/local_relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime.h"
#include "chain/common/bytes.h"
#include "client/account.h"
#include "relay/testutil_test.h"
#include "relay/udp_conn.h"
#include "relay/util/io.h"
#include "relay/wire.h"

namespace karvel::localrelay {
namespace {

using namespace std::chrono_literals;
using chain::common::Bytes;

// A relay as an exit learns it from the topic's subscribers.
struct Found {
  std::string address;
  pb::ServiceMetadata md;
  Bytes pub;
};

std::vector<Found> FindRelays(const localnet::Ledger& ledger, const std::string& topic) {
  std::vector<Found> out;
  for (const auto& [addr, info] : ledger.Subscribers(topic)) {
    auto md = relay::ReadMetadata(info.meta);
    auto pub = client::ClientAddrToPubKey(addr);
    EXPECT_TRUE(md && pub) << addr;
    if (md && pub) out.push_back(Found{addr, *md, *pub});
  }
  return out;
}

Bytes Pub(const relay::Key32& k) { return Bytes(k.begin(), k.end()); }

// Bytes of a framed handshake message: the exit's hello (with md's fields) and the relay's answer.
int64_t HelloSize(pb::ConnectionMetadata md = {}) {
  md.set_public_key(std::string(32, 'k'));
  return 4 + static_cast<int64_t>(md.ByteSizeLong());
}
int64_t AnswerSize() {
  pb::ConnectionMetadata md;
  md.set_public_key(std::string(32, 'k'));
  md.set_nonce(std::string(32, 'n'));
  return 4 + static_cast<int64_t>(md.ByteSizeLong());
}

// The exit's side: dial the advertised TCP port and run the dialing role of the handshake.
struct Dialed {
  Result<relay::Common::Wrapped> wrapped = Fail("not run");
  std::shared_ptr<Conn> conn;
};
awaitable<Dialed> DialRelay(relay::Common& exit, const Found& f, const pb::ConnectionMetadata* md = nullptr) {
  Dialed d;
  auto c = co_await TcpConn::Dial(JoinHostPort(f.md.ip(), static_cast<uint16_t>(f.md.tcp_port())), 10s);
  if (!c) {
    d.wrapped = Fail(c.error());
    co_return d;
  }
  d.conn = *c;
  d.wrapped = co_await exit.wrapConn(d.conn, f.pub, md);
  co_return d;
}

// The UDP handshake towards the relay, then data datagrams until the relay has counted one.
awaitable<bool> UDPHandshakeAndSend(relay::Common& exit, Relay& relay, const Found& f, const std::string& nonce) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = relay::SystemUDPConn::Dial(ex, JoinHostPort(f.md.ip(), static_cast<uint16_t>(f.md.udp_port())));
  CO_ASSERT(sock.has_value());
  udp::endpoint ep(asio::ip::make_address(f.md.ip()), static_cast<uint16_t>(f.md.udp_port()));
  auto enc = co_await exit.wrapUDPConn(*sock, ep, f.pub, chain::common::ToBytes(nonce));
  CO_ASSERT(enc.has_value());
  const Bytes data{0x07, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};
  auto before = relay.Stats().udpDatagrams;
  bool seen = false;
  for (int i = 0; i < 200 && !seen; i++) {  // UDP: resend until one arrives
    auto w = co_await (*enc)->WriteMsgUDPEncrypted(data, {}, std::nullopt);
    EXPECT_TRUE(w && w->encrypted);
    co_await SleepFor(50ms);
    seen = relay.Stats().udpDatagrams > before;
  }
  // Counted against the connection that the TCP handshake named.
  auto connID = relay::ConnID(Pub(exit.PublicKey()), chain::common::ToBytes(nonce));
  EXPECT_GE(relay.UDPBytesFromExit(connID), data.size());
  (*enc)->Close();
  co_return seen;
}

// The relay's counters once it has accepted n connections and finished the handshake part of
// each (its side may finish after the exit's).
RelayStats Settled(const Relay& r, int n) {
  auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto s = r.Stats();
    if ((s.accepted >= n && s.handshakes + s.handshakeFailures + s.refused == s.accepted) ||
        std::chrono::steady_clock::now() > end) {
      EXPECT_EQ(s.accepted, n);
      return s;
    }
    std::this_thread::sleep_for(10ms);
  }
}

class LocalRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acct_ = *chain::vault::NewAccount();
    exit_ = std::make_unique<relay::Common>(rt_.GetExecutor(), acct_, pb::ENCRYPTION_NONE, false);
  }
  void TearDown() override {
    rt_.RunBlocking([&]() -> awaitable<void> {
      for (auto& r : relays_) co_await r->Close();
      co_await exit_->Close();
    }());
  }
  std::shared_ptr<Relay> StartRelay(RelayOptions o = {}) {
    auto r = Relay::Start(rt_.GetExecutor(), ledger_, std::move(o));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    relays_.push_back(*r);
    return *r;
  }
  Found FindOne(const Relay& r) {
    for (auto& f : FindRelays(*ledger_, r.Topic())) {
      if (f.address == r.Address()) return f;
    }
    ADD_FAILURE() << "relay not among the subscribers";
    return {};
  }

  Runtime rt_{4};
  std::shared_ptr<localnet::Ledger> ledger_ = std::make_shared<localnet::Ledger>();
  chain::vault::Account acct_;
  std::unique_ptr<relay::Common> exit_;
  std::vector<std::shared_ptr<Relay>> relays_;
};

TEST_F(LocalRelayTest, AdvertisesOnTheLedgerAndAnswersTCPAndUDPHandshakes) {
  ledger_->SetHeight(500);
  auto wallet = *client::PubKeyToWalletAddr(Pub(acct_.PublicKey));
  RelayOptions a;
  a.price = "0.001";
  RelayOptions b;
  b.price = "0.002,0.003";
  b.identifier = "relay";
  b.beneficiaryAddr = wallet;
  b.subscriptionDuration = 100;
  auto ra = StartRelay(a), rb = StartRelay(b);
  RelayOptions other;
  other.serviceName = "other";
  auto rc = StartRelay(other);

  auto found = FindRelays(*ledger_, "vesk_v1.reverse");
  ASSERT_EQ(found.size(), 2u);  // the relay of another service is not in this topic
  EXPECT_EQ(FindRelays(*ledger_, "vesk_v1.other").size(), 1u);
  EXPECT_EQ(rb->Address(), "relay." + chain::common::HexEncode(rb->PublicKey()));
  EXPECT_EQ(ledger_->Subscribers(rb->Topic()).at(rb->Address()).expiresAt, 600);
  for (auto [r, price, beneficiary] : {std::tuple{ra, "0.001", ""}, std::tuple{rb, "0.002,0.003", wallet.c_str()}}) {
    auto f = FindOne(*r);
    EXPECT_EQ(f.md.ip(), "127.0.0.1");
    EXPECT_EQ(f.md.tcp_port(), r->TCPPort());
    EXPECT_EQ(f.md.udp_port(), r->UDPPort());
    EXPECT_EQ(f.md.price(), price);
    EXPECT_EQ(f.md.beneficiary_addr(), beneficiary);
    EXPECT_EQ(f.pub, Pub(r->PublicKey()));
    EXPECT_TRUE(relay::ParsePrice(f.md.price()).has_value());

    rt_.RunBlocking([&, r = r]() -> awaitable<void> {
      auto d = co_await DialRelay(*exit_, f);
      CO_ASSERT(d.wrapped.has_value());
      EXPECT_EQ(d.wrapped->peer.nonce().size(), 32u);
      EXPECT_TRUE(co_await UDPHandshakeAndSend(*exit_, *r, f, d.wrapped->peer.nonce()));
      d.conn->Close();
    }());
    EXPECT_EQ(Settled(*r, 1).handshakes, 1);
  }
}

// Each knob alone, set at run time on a relay that has served a clean handshake before, and the
// relay serving cleanly again once the knob is cleared.
TEST_F(LocalRelayTest, FaultKnobsShowTheirEffectOnTheExit) {
  auto r = StartRelay();
  auto f = FindOne(*r);
  struct Case {
    const char* name;
    RelayFaults faults;
    std::string wantError;  // empty: any failure (the exit may see the end, a reset or a broken pipe)
  };
  RelayFaults slow, wrong, refuse, cutEarly;
  slow.acceptDelay = 2s;  // longer than the exit waits below
  wrong.wrongKey = true;
  refuse.refuse = true;
  cutEarly.closeAfterBytes = 20;  // inside the exit's first message
  const Case cases[] = {
      {"slow accept", slow, "i/o timeout"},
      {"wrong key", wrong, "public key mismatch"},
      {"refuse", refuse, ""},
      {"close after 20 bytes", cutEarly, ""},
  };
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Settled(*r, connections);
    r->SetFaults(c.faults);
    exit_->SetHandshakeTimeout(500ms);
    rt_.RunBlocking([&]() -> awaitable<void> {
      auto d = co_await DialRelay(*exit_, f);
      CO_ASSERT(!d.wrapped.has_value());
      if (!c.wantError.empty()) {
        EXPECT_EQ(d.wrapped.error().Message(), c.wantError);
      }
      if (d.conn) d.conn->Close();
    }());
    auto after = Settled(*r, ++connections);
    // Only the wrong key completes the relay's side of the handshake.
    EXPECT_EQ(after.handshakes, before.handshakes + (c.faults.wrongKey ? 1 : 0));
    EXPECT_EQ(after.refused, before.refused + (c.faults.refuse ? 1 : 0));
    r->SetFaults({});
    exit_->SetHandshakeTimeout(10s);
    rt_.RunBlocking([&]() -> awaitable<void> {
      auto d = co_await DialRelay(*exit_, f);
      CO_ASSERT(d.wrapped.has_value());
      d.conn->Close();
    }());
    ++connections;
  }
}

TEST_F(LocalRelayTest, SlowAcceptDelaysTheAnswer) {
  RelayOptions o;
  o.faults.acceptDelay = 400ms;
  auto r = StartRelay(o);
  auto f = FindOne(*r);
  rt_.RunBlocking([&]() -> awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    auto d = co_await DialRelay(*exit_, f);
    CO_ASSERT(d.wrapped.has_value());  // within the 10 s that the exit waits
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    d.conn->Close();
  }());
}

// A byte limit past the handshake lets it complete and cuts the connection later: the relay
// reads 10 bytes more and then closes.
TEST_F(LocalRelayTest, CloseAfterBytesCutsAnEstablishedConnection) {
  RelayOptions o;
  o.faults.closeAfterBytes = HelloSize() + AnswerSize() + 10;
  auto r = StartRelay(o);
  auto f = FindOne(*r);
  rt_.RunBlocking([&]() -> awaitable<void> {
    auto d = co_await DialRelay(*exit_, f);
    CO_ASSERT(d.wrapped.has_value());
    Bytes some(9, 'x');
    CO_ASSERT(co_await d.conn->Write(asio::buffer(some)));
    EXPECT_EQ(Settled(*r, 1).handshakes, 1);
    Bytes more(5, 'y');  // passes the limit
    co_await d.conn->Write(asio::buffer(more));
    uint8_t b[16];
    auto rd = co_await (d.conn->Read(asio::buffer(b)) || SleepFor(10s));
    CO_ASSERT(rd.index() == 0);  // the relay closed rather than holding on
    EXPECT_FALSE(std::get<0>(rd).has_value());
    d.conn->Close();
  }());
}

awaitable<Result<std::size_t>> ReadAll(Conn& c) {
  std::size_t total = 0;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto r = co_await c.Read(asio::buffer(buf));
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return total;
      co_return Fail(r.error());
    }
    total += *r;
  }
}

TEST_F(LocalRelayTest, MeasurementConnectionsGetTheBytesAskedFor) {
  auto r = StartRelay();
  auto f = FindOne(*r);
  struct Case {
    uint32_t bytes;
    int64_t cutAfter;  // above 0: the relay's byte limit leaves this many bytes of the answer
    std::size_t want;
  };
  const Case cases[] = {{100000, 0, 100000}, {1, 0, 1}, {5000, 1000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    pb::ConnectionMetadata md;
    md.set_is_measurement(true);
    md.set_measurement_bytes_downlink(c.bytes);
    RelayFaults fl;
    if (c.cutAfter > 0) fl.closeAfterBytes = HelloSize(md) + AnswerSize() + c.cutAfter;
    r->SetFaults(fl);
    rt_.RunBlocking([&]() -> awaitable<void> {
      auto d = co_await DialRelay(*exit_, f, &md);
      CO_ASSERT(d.wrapped.has_value());
      auto n = co_await ReadAll(*d.wrapped->conn);
      CO_ASSERT(n.has_value());
      EXPECT_EQ(*n, c.want);
      d.conn->Close();
    }());
  }
  EXPECT_EQ(r->Stats().measurements, 2);
}

TEST(BandwidthMeasurementServer, EndsWithTheContextOrTheTimeout) {
  Runtime rt(2);
  rt.RunBlocking([&]() -> awaitable<void> {
    // The reader never reads, so the sender blocks once the socket buffers are full.
    for (bool byTimeout : {true, false}) {
      auto pair = co_await relay::testutil::MakeTcpPair();
      auto [ctx, cancel] = WithCancel(Context::Background());
      if (!byTimeout) {
        auto ex = co_await asio::this_coro::executor;
        Spawn(ex, [](CancelFunc c) -> awaitable<void> {
          co_await SleepFor(300ms);
          c();
        }(cancel));
      }
      auto st = co_await BandwidthMeasurementServerContext(ctx, *pair.acceptor, 64u << 20,
                                                           byTimeout ? 300ms : std::chrono::milliseconds(0));
      CO_ASSERT(!st.has_value());
      EXPECT_EQ(st.error().Message(), byTimeout ? "i/o timeout" : "context canceled");
      pair.dialer->Close();
      pair.acceptor->Close();
    }
  }());
}

}  // namespace
}  // namespace karvel::localrelay
