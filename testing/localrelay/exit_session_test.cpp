// The local relay's exit sessions against a tiny exit made of the relay handshake's dialing role
// and the multiplexer's client side: the service exchange, public TCP connections as streams,
// public UDP datagrams as flows, payments claimed on the local ledger, the cut-off of an exit that
// does not pay, and the relay killed mid-transfer.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/eventually_test.h"
#include "base/runtime.h"
#include "chain/common/bytes.h"
#include "chain/crypto/hash.h"
#include "client/account.h"
#include "client/wallet.h"
#include "relay/mux/session.h"
#include "relay/payment.h"
#include "relay/testutil_test.h"
#include "relay/udp_conn.h"
#include "relay/wire.h"
#include "testing/localnet/rpc_server.h"
#include "testing/localrelay/local_relay.h"

namespace karvel::localrelay {
namespace {

using namespace std::chrono_literals;
using chain::common::Bytes;
using relay::Fixed64;

Fixed64 Tokens(const char* t) { return *chain::common::StringToFixed64(t); }

Bytes RandomBytes(std::size_t n) {
  Bytes b(n);
  chain::crypto::RandomFill(std::span<uint8_t>(b.data(), b.size()));
  return b;
}

// The exit's side of one relay session.
struct TinyExit {
  std::shared_ptr<Conn> tcp;
  std::shared_ptr<relay::EncryptUDPConn> udp;
  std::shared_ptr<relay::mux::Session> mux;
  pb::ServiceMetadata answer;
  std::string connID;
  void Close() {
    if (mux) mux->Close();
    if (tcp) tcp->Close();
    if (udp) udp->Close();
  }
};

// Handshakes (TCP, then UDP), the multiplexer's client side and the service exchange.
awaitable<Result<TinyExit>> ConnectExit(relay::Common& ep, const Relay& r, std::vector<uint32_t> tcp,
                                        std::vector<uint32_t> udp) {
  TinyExit x;
  auto c = co_await TcpConn::Dial(r.TCPAddr(), 10s);
  if (!c) co_return Fail(c.error());
  x.tcp = *c;
  const Bytes relayKey(r.PublicKey().begin(), r.PublicKey().end());
  auto w = co_await ep.wrapConn(x.tcp, relayKey);
  if (!w) co_return Fail(w.error());
  x.connID = relay::ConnID(ep.PublicKey(), chain::common::AsBytes(w->peer.nonce()));
  auto ex = co_await asio::this_coro::executor;
  auto sock = relay::SystemUDPConn::Dial(ex, r.UDPAddr());
  if (!sock) co_return Fail(sock.error());
  udp::endpoint relayUDP(asio::ip::make_address(r.Host()), r.UDPPort());
  auto enc = co_await ep.wrapUDPConn(*sock, relayUDP, relayKey, chain::common::AsBytes(w->peer.nonce()));
  if (!enc) co_return Fail(enc.error());
  x.udp = *enc;
  auto m = relay::mux::Session::Client(ex, w->conn);
  if (!m) co_return Fail(m.error());
  x.mux = *m;
  auto first = co_await x.mux->OpenStream();
  if (!first) co_return Fail(first.error());
  auto req = relay::CreateRawMetadata(0, tcp, udp, "", 0, 0, "", "");
  if (auto st = co_await relay::WriteVarBytes(**first, chain::common::AsBytes(req)); !st) co_return Fail(st.error());
  auto ans = co_await relay::ReadVarBytes(**first, relay::MaxServiceMetadataSize);
  if (!ans) co_return Fail(ans.error());
  auto md = relay::ReadMetadata(std::string_view(reinterpret_cast<const char*>(ans->data()), ans->size()));
  if (!md) co_return Fail(md.error());
  x.answer = *md;
  co_return x;
}

// Serves the streams the relay opens: records their metadata and echoes their bytes.
struct EchoServer {
  std::mutex mu;
  std::vector<pb::StreamMetadata> seen;
  std::atomic<bool> sessionEnded{false};
  std::vector<pb::StreamMetadata> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
};

awaitable<void> EchoStream(std::shared_ptr<relay::mux::Stream> s, EchoServer* es) {
  auto md = co_await relay::readStreamMetadata(*s);
  if (!md) {
    s->Close();
    co_return;
  }
  {
    std::lock_guard lk(es->mu);
    es->seen.push_back(*md);
  }
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto r = co_await s->Read(asio::buffer(buf));
    if (!r) break;
    if (!co_await s->Write(asio::buffer(buf.data(), *r))) break;
  }
  co_await s->CloseWrite();
  s->Close();
}

awaitable<void> ServeEcho(std::shared_ptr<relay::mux::Session> mux, EchoServer* es, TaskGroup* tasks) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await mux->AcceptStream();
    if (!s) break;
    tasks->Spawn(ex, EchoStream(*s, es));
  }
  es->sessionEnded = true;
}

// Sends data through a public TCP port and reads the echo back at the same time; the bytes read.
awaitable<Result<Bytes>> EchoThrough(std::string addr, Bytes data) {
  auto c = co_await TcpConn::Dial(addr, 10s);
  if (!c) co_return Fail(c.error());
  auto conn = *c;
  auto writer = [](std::shared_ptr<Conn> conn, const Bytes* d) -> awaitable<Status> {
    for (std::size_t off = 0; off < d->size(); off += 65536) {
      auto n = std::min<std::size_t>(65536, d->size() - off);
      auto w = co_await conn->Write(asio::buffer(d->data() + off, n));
      if (!w) co_return Fail(w.error());
    }
    co_return Status{};
  };
  auto reader = [](std::shared_ptr<Conn> conn, std::size_t want) -> awaitable<Result<Bytes>> {
    Bytes got;
    std::vector<uint8_t> buf(65536);
    while (got.size() < want) {
      auto r = co_await conn->Read(asio::buffer(buf));
      if (!r) co_return Fail(r.error());
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return got;
  };
  auto [w, r] = co_await (writer(conn, &data) && reader(conn, data.size()));
  conn->Close();
  if (!w) co_return Fail(w.error());
  co_return r;
}

class ExitSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = localnet::LocalNet::Start(1);
    ASSERT_TRUE(n) << n.error().Message();
    net_ = std::move(*n);
    net_->ledger()->SetHeight(1000);
    acct_ = *chain::vault::NewAccount();
    exit_ = std::make_unique<relay::Common>(rt_.GetExecutor(), acct_, pb::ENCRYPTION_NONE, false);
  }
  void TearDown() override {
    rt_.RunBlocking([&]() -> awaitable<void> {
      for (auto& x : exits_) x.Close();
      co_await tasks_.Wait();
      for (auto& r : relays_) co_await r->Close();
      co_await exit_->Close();
    }());
    net_->Close();
  }
  std::shared_ptr<Relay> StartRelay(RelayOptions o = {}) {
    o.seedRPCServerAddr = net_->SeedURLs();
    auto r = Relay::Start(rt_.GetExecutor(), net_->ledger(), std::move(o));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    relays_.push_back(*r);
    return *r;
  }
  // Connects the exit and starts its echo server.
  TinyExit& Connect(const Relay& r, std::vector<uint32_t> tcp = {0}, std::vector<uint32_t> udp = {0},
                    EchoServer* es = nullptr, relay::Common* ep = nullptr) {
    auto x = rt_.RunBlocking(ConnectExit(ep ? *ep : *exit_, r, tcp, udp));
    EXPECT_TRUE(x) << x.error().Message();
    exits_.push_back(x ? *x : TinyExit{});
    if (x && es) tasks_.Spawn(rt_.GetExecutor(), ServeEcho(x->mux, es, &tasks_));
    return exits_.back();
  }
  // Outlives the echo tasks, which end in TearDown.
  EchoServer& NewEcho() { return echos_.emplace_back(); }
  SessionRecord OnlySession(const Relay& r) {
    auto s = r.Sessions();
    EXPECT_EQ(s.size(), 1u);
    return s.empty() ? SessionRecord{} : s.front();
  }

  Runtime rt_{4};
  std::unique_ptr<localnet::LocalNet> net_;
  chain::vault::Account acct_;
  std::unique_ptr<relay::Common> exit_;
  std::vector<std::shared_ptr<Relay>> relays_;
  std::deque<TinyExit> exits_;  // references to its elements stay valid
  std::deque<EchoServer> echos_;
  TaskGroup tasks_;
};

uint16_t FreePort() {
  // A port free for TCP and UDP a moment ago.
  asio::io_context io;
  for (;;) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto p = a.local_endpoint().port();
    a.close();
    asio::ip::udp::socket u(io);
    ErrorCode ec;
    u.open(asio::ip::udp::v4(), ec);
    u.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), p), ec);
    if (!ec) return p;
  }
}

// The answer lists the public ports in the order asked; random ports of one index share one
// number for TCP and UDP; a port asked for by number is that number; each public port is open.
TEST_F(ExitSessionTest, ServiceExchangeHandsOutWorkingPublicPorts) {
  auto r = StartRelay();
  const uint16_t fixed = FreePort();
  struct Case {
    std::vector<uint32_t> tcp, udp;
  };
  const Case cases[] = {{{0}, {0}}, {{0, 0}, {0}}, {{}, {0, 0}}, {{fixed}, {fixed}}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto& x = Connect(*r, c.tcp, c.udp);
    ASSERT_EQ(static_cast<std::size_t>(x.answer.service_tcp_size()), c.tcp.size());
    ASSERT_EQ(static_cast<std::size_t>(x.answer.service_udp_size()), c.udp.size());
    EXPECT_TRUE(x.answer.ip().empty());
    for (std::size_t i = 0; i < c.tcp.size() && i < c.udp.size(); ++i) {
      EXPECT_EQ(x.answer.service_tcp(static_cast<int>(i)), x.answer.service_udp(static_cast<int>(i)));
    }
    for (std::size_t i = 0; i < c.tcp.size(); ++i) {
      if (c.tcp[i] != 0) {
        EXPECT_EQ(x.answer.service_tcp(static_cast<int>(i)), c.tcp[i]);
      }
      auto d = rt_.RunBlocking(TcpConn::Dial(
          JoinHostPort(r->Host(), static_cast<uint16_t>(x.answer.service_tcp(static_cast<int>(i)))), 5s));
      EXPECT_TRUE(d) << "public TCP port " << i;
      if (d) (*d)->Close();
    }
    ASSERT_TRUE(Eventually([&] { return r->Sessions().size() == n + 1; }));
    auto rec = r->Sessions()[n];
    EXPECT_EQ(rec.tcpPorts, std::vector<uint32_t>(x.answer.service_tcp().begin(), x.answer.service_tcp().end()));
    EXPECT_EQ(rec.udpPorts, std::vector<uint32_t>(x.answer.service_udp().begin(), x.answer.service_udp().end()));
    x.Close();
    ++n;
  }
  // A session's ports close with it.
  auto port = static_cast<uint16_t>(exits_[0].answer.service_tcp(0));
  ASSERT_TRUE(Eventually([&] { return r->Sessions()[0].ended; }));
  EXPECT_FALSE(rt_.RunBlocking(TcpConn::Dial(JoinHostPort(r->Host(), port), 5s)));
  EXPECT_EQ(r->Stats().sessions, 4);
}

// The exit's reachability test (it dials its own public port) arrives as a stream within 3 s;
// then parallel connections on two public ports arrive as streams naming their port and carry
// their bytes intact both ways, and the relay's byte counts are the bytes carried.
TEST_F(ExitSessionTest, PublicTCPConnectionsArriveAsStreamsWithTheirMetadata) {
  auto r = StartRelay();
  auto& es = NewEcho();
  auto& x = Connect(*r, {0, 0}, {0}, nullptr);
  const std::string host = r->Host();
  auto addr = [&](int i) { return JoinHostPort(host, static_cast<uint16_t>(x.answer.service_tcp(i))); };

  rt_.RunBlocking([&]() -> awaitable<void> {
    auto dial = TcpConn::Dial(addr(0), 3s);
    x.mux->SetDeadline(std::chrono::steady_clock::now() + 3s);
    auto [d, s] = co_await (std::move(dial) && x.mux->AcceptStream());
    x.mux->SetDeadline(std::nullopt);
    CO_ASSERT(d.has_value() && s.has_value());
    auto md = co_await relay::readStreamMetadata(**s);
    CO_ASSERT(md.has_value());
    EXPECT_EQ(md->service_id(), 0u);
    EXPECT_EQ(md->port_id(), 0u);
    EXPECT_FALSE(md->is_payment());
    (*s)->Close();
    (*d)->Close();
  }());
  tasks_.Spawn(rt_.GetExecutor(), ServeEcho(x.mux, &es, &tasks_));

  constexpr int kConns = 6;
  constexpr std::size_t kSize = 3u << 20;
  std::vector<Bytes> sent;
  for (int i = 0; i < kConns; ++i) sent.push_back(RandomBytes(kSize));
  std::vector<std::thread> ts;
  std::vector<Result<Bytes>> got(kConns, Fail("not run"));
  for (int i = 0; i < kConns; ++i) {
    ts.emplace_back([&, i] { got[i] = rt_.RunBlocking(EchoThrough(addr(i % 2), sent[i])); });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(got[i]) << i << ": " << got[i].error().Message();
    EXPECT_TRUE(*got[i] == sent[i]) << i;
  }
  auto seen = es.Seen();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kConns));
  int onSecond = 0;
  for (auto& md : seen) {
    EXPECT_EQ(md.service_id(), 0u);
    EXPECT_LT(md.port_id(), 2u);
    onSecond += md.port_id() == 1 ? 1 : 0;
  }
  EXPECT_EQ(onSecond, kConns / 2);
  auto rec = OnlySession(*r);
  EXPECT_EQ(rec.streams, kConns + 1);
  EXPECT_EQ(rec.bytesEntryToExit, kConns * kSize);
  EXPECT_EQ(rec.bytesExitToEntry, kConns * kSize);
}

// Two public senders on one public UDP port: the exit sees each as its own flow (never flow 0),
// a sender's second datagram in the same flow; the exit's answers reach the right sender.
TEST_F(ExitSessionTest, PublicUDPDatagramsTravelAsFlowsBothWays) {
  auto r = StartRelay();
  auto& x = Connect(*r, {0}, {0, 0});
  ASSERT_EQ(x.answer.service_udp_size(), 2);
  rt_.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<relay::SystemUDPConn>> senders;
    const int ports[] = {0, 0, 1};
    for (int p : ports) {
      auto s = relay::SystemUDPConn::Dial(ex, JoinHostPort(r->Host(), static_cast<uint16_t>(x.answer.service_udp(p))));
      CO_ASSERT(s.has_value());
      senders.push_back(*s);
    }
    std::map<int, relay::DataPrefix> flowOf;
    std::vector<uint8_t> buf(relay::MaxUDPBufferSize);
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 3; ++i) {
        const std::string msg = "hello " + std::to_string(i) + "/" + std::to_string(round);
        // UDP: send again until the exit has it.
        std::optional<relay::DataPrefix> prefix;
        for (int tries = 0; tries < 50 && !prefix; ++tries) {
          co_await senders[i]->WriteMsgUDP(chain::common::AsBytes(msg), {}, std::nullopt);
          auto rd = co_await (x.udp->ReadFromUDPEncrypted(buf) || SleepFor(200ms));
          if (rd.index() != 0 || !std::get<0>(rd)) continue;
          auto& got = *std::get<0>(rd);
          EXPECT_TRUE(got.encrypted);
          auto dg = relay::ParseDataDatagram(relay::ByteSpan(buf.data(), got.n));
          CO_ASSERT(dg.has_value());
          EXPECT_EQ(std::string(dg->payload.begin(), dg->payload.end()), msg);
          prefix = dg->prefix;
        }
        CO_ASSERT(prefix.has_value());
        EXPECT_NE(prefix->conn_id, 0);
        EXPECT_EQ(prefix->service_id, 0);
        EXPECT_EQ(prefix->port_id, ports[i]);
        if (round == 0) {
          flowOf[i] = *prefix;
        } else {
          EXPECT_EQ(flowOf[i], *prefix) << "a sender's second datagram is in its first flow";
        }
        // The answer, behind the same prefix.
        Bytes answer(4);
        relay::PutDataPrefix(std::span<uint8_t, 4>(answer.data(), 4), *prefix);
        const std::string reply = "re: " + msg;
        answer.insert(answer.end(), reply.begin(), reply.end());
        bool back = false;
        for (int tries = 0; tries < 50 && !back; ++tries) {
          co_await x.udp->WriteMsgUDPEncrypted(answer, {}, std::nullopt);
          auto rd = co_await (senders[i]->ReadFromUDP(buf) || SleepFor(200ms));
          if (rd.index() != 0 || !std::get<0>(rd)) continue;
          EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::get<0>(rd)->n)), reply);
          back = true;
        }
        EXPECT_TRUE(back) << msg;
      }
    }
    EXPECT_NE(flowOf[0].conn_id, flowOf[1].conn_id);
    EXPECT_NE(flowOf[0].conn_id, flowOf[2].conn_id);
    for (auto& s : senders) s->Close();
  }());
  // The relay counts a datagram to the exit once its send has ended, which can be after the exit
  // has read it.
  EXPECT_TRUE(Eventually([&] {
    auto rec = OnlySession(*r);
    return rec.datagramsToExit >= 6u && rec.datagramsFromExit >= 6u;
  }));
  auto rec = OnlySession(*r);
  EXPECT_GE(rec.datagramsToExit, 6u);
  EXPECT_GE(rec.datagramsFromExit, 6u);
  EXPECT_EQ(r->UDPBytesFromExit(x.connID), rec.bytesExitToEntry);
}

// Payments on the payment stream are claimed against the ledger: the relay records the claimed
// total beside the cost of the bytes it carried, and submits it when the session ends.
TEST_F(ExitSessionTest, PaymentsAreClaimedAndRecordedBesideTheBytesCarried) {
  RelayOptions o;
  o.price = "0.1,0.2";
  o.payments.claimLingerMs = 10000;
  auto r = StartRelay(o);
  auto acct = client::NewAccount(Bytes(32, 7));
  ASSERT_TRUE(acct);
  client::WalletConfig wc;
  wc.ScryptConfig.N = 1024;
  wc.SeedRPCServerAddr = client::StringArray(net_->SeedURLs());
  auto payer = client::NewWallet(*acct, &wc);
  ASSERT_TRUE(payer);
  net_->ledger()->SetBalance((*payer)->Address(), "1000");
  const std::string relayWallet = *client::PubKeyToWalletAddr(Bytes(r->PublicKey().begin(), r->PublicKey().end()));

  auto& es = NewEcho();
  auto& x = Connect(*r, {0}, {0}, &es);
  auto stream = rt_.RunBlocking(relay::openPaymentStream(relay::PaymentSession{
      [&]() -> awaitable<Result<std::shared_ptr<Conn>>> {
        auto s = co_await x.mux->OpenStream();
        if (!s) co_return Fail(s.error());
        co_return std::shared_ptr<Conn>(*s);
      },
      [&] { x.mux->Close(); }}));
  ASSERT_TRUE(stream) << stream.error().Message();
  ASSERT_TRUE(Eventually([&] { return OnlySession(*r).paymentStream; }));
  auto tricklet = (*payer)->NewTricklet(relayWallet, "0", relay::kTrickletDuration);
  ASSERT_TRUE(tricklet);

  const std::string addr = JoinHostPort(r->Host(), static_cast<uint16_t>(x.answer.service_tcp(0)));
  Fixed64 paid;
  for (int i = 0; i < 2; ++i) {
    auto data = RandomBytes((3u << 20) + 12345);
    auto got = rt_.RunBlocking(EchoThrough(addr, data));
    ASSERT_TRUE(got && *got == data);
    auto rec = OnlySession(*r);
    // The exit pays what it counted itself.
    const Fixed64 due = relay::AddAmounts(relay::PriceBytes(rec.bytesEntryToExit, Tokens("0.1")),
                                          relay::PriceBytes(rec.bytesExitToEntry, Tokens("0.2")));
    ASSERT_EQ(due, rec.cost);
    auto st = rt_.RunBlocking(relay::sendTricklet(**tricklet, **stream,
                                                  Fixed64(due.GetData() - paid.GetData()), "0", 100ms));
    ASSERT_TRUE(st) << st.error().Message();
    paid = due;
    ASSERT_TRUE(Eventually([&] { return OnlySession(*r).claimed == due; })) << i;
  }
  EXPECT_FALSE(OnlySession(*r).cutOff);

  // The session ends; the relay submits what it claimed.
  x.Close();
  ASSERT_TRUE(Eventually([&] { return OnlySession(*r).ended; }));
  rt_.RunBlocking(r->Close());
  EXPECT_EQ(net_->ledger()->Balance(relayWallet), paid.String());
}

// An exit that carries traffic and pays nothing is cut off by a relay with the knob on and seen
// by the exit as the end of its session; a relay with the knob off keeps it.
TEST_F(ExitSessionTest, AnExitThatDoesNotPayIsCutOffWhenTheKnobIsOn) {
  auto opts = [](bool cutOff) {
    RelayOptions o;
    o.price = "0.1";
    o.payments.cutOff = cutOff;
    auto& t = o.payments.timing;
    t.sample = 20ms;
    t.delay = 100ms;
    t.poll = 10ms;
    t.interval = 300ms;
    t.unpaidBytes = 1u << 20;
    t.grace = 300ms;
    t.claimPause = 50ms;
    return o;
  };
  auto strict = StartRelay(opts(true));
  auto lenient = StartRelay(opts(false));
  auto& esStrict = NewEcho();
  auto& esLenient = NewEcho();
  auto& xs = Connect(*strict, {0}, {0}, &esStrict);
  relay::Common other(rt_.GetExecutor(), *chain::vault::NewAccount(), pb::ENCRYPTION_NONE, false);
  auto& xl = Connect(*lenient, {0}, {0}, &esLenient, &other);
  for (auto* x : {&xs, &xl}) {
    auto host = x == &xs ? strict->Host() : lenient->Host();
    auto data = RandomBytes(4u << 20);
    auto got = rt_.RunBlocking(EchoThrough(JoinHostPort(host, static_cast<uint16_t>(x->answer.service_tcp(0))), data));
    // On a slow machine the strict relay may cut the exit off during the transfer already.
    if (x == &xl) {
      ASSERT_TRUE(got && *got == data);
    }
  }
  ASSERT_TRUE(Eventually([&] { return esStrict.sessionEnded.load(); }));
  EXPECT_TRUE(xs.mux->IsClosed());
  auto rec = OnlySession(*strict);
  EXPECT_TRUE(rec.cutOff);
  ASSERT_TRUE(Eventually([&] { return OnlySession(*strict).ended; }));
  EXPECT_FALSE(rt_.RunBlocking(
      TcpConn::Dial(JoinHostPort(strict->Host(), static_cast<uint16_t>(xs.answer.service_tcp(0))), 5s)));

  std::this_thread::sleep_for(1s);  // well past the grace the strict relay gave
  EXPECT_FALSE(OnlySession(*lenient).cutOff);
  EXPECT_FALSE(xl.mux->IsClosed());
  rt_.RunBlocking([&]() -> awaitable<void> {
    for (auto& x : exits_) x.Close();
    co_await tasks_.Wait();
    co_await other.Close();
  }());
}

// The kill knob fires mid-transfer: the public connection breaks, the exit's session ends, and
// neither the public port nor the relay's own port takes connections any more.
TEST_F(ExitSessionTest, KilledMidTransferTheRelayClosesEverything) {
  auto r = StartRelay();
  auto& es = NewEcho();
  auto& x = Connect(*r, {0}, {0}, &es);
  RelayFaults f;
  f.killAfterBytes = 2u << 20;
  r->SetFaults(f);
  const std::string pub = JoinHostPort(r->Host(), static_cast<uint16_t>(x.answer.service_tcp(0)));
  auto got = rt_.RunBlocking(EchoThrough(pub, RandomBytes(16u << 20)));
  EXPECT_FALSE(got);
  ASSERT_TRUE(Eventually([&] { return es.sessionEnded.load(); }));
  auto rec = OnlySession(*r);
  EXPECT_LT(rec.bytesEntryToExit + rec.bytesExitToEntry, 32u << 20);
  EXPECT_GE(rec.bytesEntryToExit + rec.bytesExitToEntry, 2u << 20);
  EXPECT_FALSE(rt_.RunBlocking(TcpConn::Dial(pub, 5s)));
  EXPECT_FALSE(rt_.RunBlocking(TcpConn::Dial(r->TCPAddr(), 5s)));
}

}  // namespace
}  // namespace karvel::localrelay

namespace karvel::localrelay {
namespace {

// A public client that half-closes still gets the exit's answer: its end reaches the exit as the
// end of the stream, and the public connection closes only once the exit has finished too.
TEST_F(ExitSessionTest, APublicHalfCloseReachesTheExitAndTheAnswerStillComesBack) {
  auto r = StartRelay();
  auto& es = NewEcho();
  auto& x = Connect(*r, {0}, {0}, &es);
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address(r->Host()), static_cast<uint16_t>(x.answer.service_tcp(0))));
  const std::string msg(100000, 'q');
  asio::write(s, asio::buffer(msg));
  s.shutdown(tcp::socket::shutdown_send);
  std::string got;
  ErrorCode ec;
  std::array<char, 65536> buf{};
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    got.append(buf.data(), n);
    if (ec) break;
  }
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, msg);
}

// With room for two flows, a third public sender takes the place of the one silent longest: the
// exit's answers to the forgotten flow go nowhere, and the forgotten sender gets a new flow.
TEST_F(ExitSessionTest, UDPFlowsAreBoundedAndTheLongestSilentIsForgotten) {
  RelayOptions o;
  o.maxUDPFlows = 2;
  auto r = StartRelay(o);
  auto& x = Connect(*r, {0}, {0});
  rt_.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto pub = JoinHostPort(r->Host(), static_cast<uint16_t>(x.answer.service_udp(0)));
    std::vector<std::shared_ptr<relay::SystemUDPConn>> senders;
    for (int i = 0; i < 3; ++i) senders.push_back(*relay::SystemUDPConn::Dial(ex, pub));
    std::vector<uint8_t> buf(relay::MaxUDPBufferSize);
    // The flow of one datagram from sender i, as the exit sees it.
    auto flowOf = [&](int i) -> awaitable<std::optional<uint16_t>> {
      for (int tries = 0; tries < 50; ++tries) {
        co_await senders[i]->WriteMsgUDP(chain::common::AsBytes(std::to_string(i)), {}, std::nullopt);
        auto rd = co_await (x.udp->ReadFromUDPEncrypted(buf) || SleepFor(200ms));
        if (rd.index() != 0 || !std::get<0>(rd)) continue;
        auto dg = relay::ParseDataDatagram(relay::ByteSpan(buf.data(), std::get<0>(rd)->n));
        if (dg && std::string(dg->payload.begin(), dg->payload.end()) == std::to_string(i)) co_return dg->prefix.conn_id;
      }
      co_return std::nullopt;
    };
    auto f0 = co_await flowOf(0);
    co_await SleepFor(20ms);
    auto f1 = co_await flowOf(1);
    co_await SleepFor(20ms);
    auto f2 = co_await flowOf(2);  // sender 0 is forgotten
    CO_ASSERT(f0 && f1 && f2);
    EXPECT_NE(*f0, *f1);
    EXPECT_NE(*f2, *f1);
    EXPECT_NE(*f2, *f0);
    // An answer to the forgotten flow reaches nobody.
    Bytes answer(4);
    relay::PutDataPrefix(std::span<uint8_t, 4>(answer.data(), 4), relay::DataPrefix{*f0, 0, 0});
    answer.push_back('!');
    co_await x.udp->WriteMsgUDPEncrypted(answer, {}, std::nullopt);
    auto rd = co_await (senders[0]->ReadFromUDP(buf) || SleepFor(300ms));
    EXPECT_EQ(rd.index(), 1u);
    auto again = co_await flowOf(0);
    CO_ASSERT(again.has_value());
    EXPECT_NE(*again, *f0);
    EXPECT_NE(*again, *f2);
    for (auto& s : senders) s->Close();
  }());
}

}  // namespace
}  // namespace karvel::localrelay
