// The reverse exit against real local relay nodes on loopback, end to end: the exit finds its
// relay on the local ledger, a TCP echo service and a UDP echo service behind the exit are reached
// through the relay's public ports, a killed relay is replaced by another one, and the relay's
// claimed payments are compared with the bytes it carried.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "base/eventually_test.h"
#include "chain/crypto/hash.h"
#include "relay/exit.h"
#include "relay/localworld_test.h"
#include "relay/payment.h"
#include "relay/testutil_test.h"

namespace karvel::relay {
namespace {

using namespace std::chrono_literals;
using testutil::EchoTCP;
using testutil::EchoUDP;
using testutil::LocalWorld;

Fixed64 Tokens(const char* t) { return *chain::common::StringToFixed64(t); }

Bytes RandomBytes(std::size_t n) {
  Bytes b(n);
  chain::crypto::RandomFill(std::span<uint8_t>(b.data(), b.size()));
  return b;
}

// ---- public clients ----

// What came back of data sent through a public TCP port while the echo was read at the same time.
struct EchoResult {
  Status status;            // the first error of writing or reading, if any
  std::size_t got = 0;      // bytes read back
  chain::crypto::Sha256Digest hash{};  // of the bytes read back
};

awaitable<EchoResult> EchoThrough(std::string addr, const Bytes* data) {
  EchoResult res;
  auto c = co_await TcpConn::Dial(addr, 10s);
  if (!c) {
    res.status = Fail(c.error());
    co_return res;
  }
  auto conn = *c;
  auto writer = [](std::shared_ptr<Conn> conn, const Bytes* d) -> awaitable<Status> {
    for (std::size_t off = 0; off < d->size(); off += 65536) {
      auto n = std::min<std::size_t>(65536, d->size() - off);
      auto w = co_await conn->Write(asio::buffer(d->data() + off, n));
      if (!w) co_return Fail(w.error());
    }
    co_return Status{};
  };
  auto reader = [](std::shared_ptr<Conn> conn, std::size_t want, Bytes* got) -> awaitable<Status> {
    std::vector<uint8_t> buf(65536);
    while (got->size() < want) {
      auto r = co_await conn->Read(asio::buffer(buf));
      if (!r) co_return Fail(r.error());
      got->insert(got->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return Status{};
  };
  Bytes got;
  got.reserve(data->size());
  auto [w, r] = co_await (writer(conn, data) && reader(conn, data->size(), &got));
  conn->Close();
  res.status = !w ? w : r;
  res.got = got.size();
  res.hash = chain::crypto::Sha256(got);
  co_return res;
}

// n connections at once, each echoing its own data.
std::vector<EchoResult> ParallelEcho(Runtime& rt, const std::string& addr, const std::vector<Bytes>& data) {
  std::vector<std::future<EchoResult>> fs;
  for (const auto& d : data) {
    auto p = std::make_shared<std::promise<EchoResult>>();
    fs.push_back(p->get_future());
    asio::co_spawn(rt.MakeStrand(), EchoThrough(addr, &d), [p](std::exception_ptr ep, EchoResult r) {
      if (ep) r.status = Fail("echo threw");
      p->set_value(std::move(r));
    });
  }
  std::vector<EchoResult> out;
  for (auto& f : fs) out.push_back(f.get());
  return out;
}

// One datagram to a public UDP port from a fresh socket, and the answer (nullopt: none in 5 s).
awaitable<std::optional<std::string>> UDPRoundTrip(std::shared_ptr<SystemUDPConn> s, udp::endpoint to, std::string msg) {
  auto w = co_await s->WriteMsgUDP(chain::common::AsBytes(msg), {}, to);
  if (!w) co_return std::nullopt;
  Bytes buf(65536);
  auto r = co_await (s->ReadFromUDP(MutSpan(buf.data(), buf.size())) || SleepFor(5s));
  if (r.index() == 1 || !std::get<0>(r)) co_return std::nullopt;
  co_return std::string(reinterpret_cast<const char*>(buf.data()), std::get<0>(r)->n);
}

// ---- the world: ledger, local relays, local services and one exit ----

struct World {
  LocalWorld w;
  std::shared_ptr<TcpListener> tcpService;
  std::shared_ptr<SystemUDPConn> udpService;
  std::shared_ptr<client::Wallet> wallet;
  std::shared_ptr<VeskExit> exit;
  std::promise<Status> done;
  std::future<Status> result = done.get_future();
  bool started = false;

  World() {
    w.net->ledger()->SetHeight(1000);
    tcpService = std::shared_ptr<TcpListener>(*TcpListener::Listen(w.rt.GetExecutor(), "127.0.0.1:0"));
    udpService = *SystemUDPConn::Listen(w.rt.GetExecutor(), "127.0.0.1:0");
    Spawn(w.rt.GetExecutor(), EchoTCP(tcpService));
    Spawn(w.rt.GetExecutor(), EchoUDP(udpService));
    wallet = testutil::NewWallet(w.net->SeedURLs());
    w.net->ledger()->SetBalance(wallet->Address(), "1000");
  }

  // A relay that claims its payments on the local ledger.
  std::shared_ptr<localrelay::Relay> AddRelay(int host, localrelay::RelayOptions o = {}) {
    o.seedRPCServerAddr = w.net->SeedURLs();
    return w.AddRelay(host, std::move(o));
  }

  // The exit, started: it chooses among the relays on the ledger.
  void StartExit(std::optional<PayerTiming> payer = std::nullopt) {
    Service svc{.Name = "e2e", .TCP = {tcpService->Port()}, .UDP = {udpService->LocalEndpoint().port()}};
    ExitConfiguration cfg;
    cfg.Reverse = true;
    cfg.ReverseRandomPorts = true;
    cfg.ReverseMaxPrice = "1";
    cfg.DialTimeout = 5;
    cfg.SeedRPCServerAddr = w.net->SeedURLs();
    auto e = w.rt.RunBlocking(NewVeskExit({svc}, wallet, nullptr, &cfg));
    ASSERT_TRUE(e) << e.error().Message();
    exit = *e;
    if (payer) exit->SetPayerTimingForTest(*payer);
    started = true;
    asio::co_spawn(w.rt.MakeStrand(), exit->StartReverse(true), [this](std::exception_ptr ep, Status st) {
      if (ep) st = Fail("StartReverse threw");
      done.set_value(std::move(st));
    });
  }

  bool NextConnect(std::chrono::seconds limit = 30s) {
    return w.rt.RunBlocking([](VeskExit& e, std::chrono::seconds limit) -> awaitable<bool> {
      auto r = co_await (e.GetOnNodeConnect().Next() || SleepFor(limit));
      co_return r.index() == 0 && std::get<0>(r);
    }(*exit, limit));
  }

  // The relay the exit is connected to now.
  std::shared_ptr<localrelay::Relay> Current() {
    for (auto& r : w.relays) {
      if (r->Host() == exit->GetReverseIP()) return r;
    }
    return nullptr;
  }
  std::string PublicTCP() { return JoinHostPort(exit->GetReverseIP(), static_cast<uint16_t>(exit->GetReverseTCPPorts().at(0))); }
  udp::endpoint PublicUDP() {
    return udp::endpoint(asio::ip::make_address(exit->GetReverseIP()), static_cast<uint16_t>(exit->GetReverseUDPPorts().at(0)));
  }

  Status Finish() {
    if (!exit) return {};
    w.rt.RunBlocking(exit->Close());
    if (!started) return {};
    started = false;
    if (result.wait_for(30s) != std::future_status::ready) return Fail("StartReverse did not return");
    return result.get();
  }

  ~World() {
    Finish();
    tcpService->Close();
    udpService->Close();
  }
};

void ExpectIntact(const std::vector<EchoResult>& got, const std::vector<Bytes>& sent) {
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].status) << "connection " << i << ": " << got[i].status.error().Message();
    EXPECT_EQ(got[i].got, sent[i].size()) << "connection " << i;
    EXPECT_EQ(got[i].hash, chain::crypto::Sha256(sent[i])) << "connection " << i;
  }
}

// ---- tests ----

// 64 MiB each way over four parallel public connections arrive intact, and datagrams from two
// public senders come back answered to each of them.
TEST(RelayExitE2E, TCPAndUDPThroughTheRelaysPublicPorts) {
  World x;
  x.AddRelay(2, {.price = "0.001"});
  x.StartExit();
  ASSERT_TRUE(x.NextConnect());
  ASSERT_NE(x.Current(), nullptr);
  ASSERT_EQ(x.exit->GetReverseTCPPorts().size(), 1u);
  ASSERT_EQ(x.exit->GetReverseUDPPorts().size(), 1u);

  std::vector<Bytes> data;
  for (int i = 0; i < 4; ++i) data.push_back(RandomBytes(16u << 20));
  auto got = ParallelEcho(x.w.rt, x.PublicTCP(), data);
  ExpectIntact(got, data);
  // Both directions were counted by the relay: 64 MiB each way, plus the datagrams below at most.
  auto rec = x.Current()->Sessions().back();
  EXPECT_GE(rec.bytesEntryToExit, 64u << 20);
  EXPECT_GE(rec.bytesExitToEntry, 64u << 20);
  EXPECT_GE(rec.streams, 4);

  auto a = *SystemUDPConn::Listen(x.w.rt.GetExecutor(), "127.0.0.1:0");
  auto b = *SystemUDPConn::Listen(x.w.rt.GetExecutor(), "127.0.0.1:0");
  for (int i = 0; i < 5; ++i) {
    // UDP may lose a datagram even on loopback under load: a few tries each.
    std::optional<std::string> ra, rb;
    for (int t = 0; t < 5 && !ra; ++t) ra = x.w.rt.RunBlocking(UDPRoundTrip(a, x.PublicUDP(), "a" + std::to_string(i)));
    for (int t = 0; t < 5 && !rb; ++t) rb = x.w.rt.RunBlocking(UDPRoundTrip(b, x.PublicUDP(), "b" + std::to_string(i)));
    EXPECT_EQ(ra.value_or("<none>"), "re:a" + std::to_string(i));
    EXPECT_EQ(rb.value_or("<none>"), "re:b" + std::to_string(i));
  }
  // The relay counts a datagram to the exit once its send has ended, which can be after the
  // answer is back.
  EXPECT_TRUE(Eventually([&] {
    auto s = x.Current()->Sessions().back();
    return s.datagramsToExit >= 10u && s.datagramsFromExit >= 10u;
  }));
  rec = x.Current()->Sessions().back();
  EXPECT_GE(rec.datagramsToExit, 10u);
  EXPECT_GE(rec.datagramsFromExit, 10u);
  EXPECT_EQ(x.exit->NumFlows(), 2u);
  a->Close();
  b->Close();
  EXPECT_TRUE(x.Finish());
}

// The relay dies mid-transfer: every cut transfer ends with an error, never a short success; the
// exit moves to the other relay on the ledger, serves new connections there and pays it at its
// own prices.
TEST(RelayExitE2E, AKilledRelayIsReplacedByAnotherOne) {
  World x;
  auto r1 = x.AddRelay(2, {.price = "0.001"});
  auto r2 = x.AddRelay(3, {.price = "0.002,0.003"});
  PayerTiming pt;
  pt.poll = 20ms;
  pt.unpaidBytes = 1u << 20;
  pt.interval = 500ms;
  pt.retryPause = 100ms;
  x.StartExit(pt);
  ASSERT_TRUE(x.NextConnect());
  auto first = x.Current();
  ASSERT_NE(first, nullptr);
  auto other = first == r1 ? r2 : r1;

  auto f = first->Faults();
  f.killAfterBytes = 8 << 20;
  first->SetFaults(f);
  std::vector<Bytes> data;
  for (int i = 0; i < 2; ++i) data.push_back(RandomBytes(16u << 20));
  auto cut = ParallelEcho(x.w.rt, x.PublicTCP(), data);
  for (std::size_t i = 0; i < cut.size(); ++i) {
    EXPECT_FALSE(cut[i].status) << "connection " << i << " ended as a success after " << cut[i].got << " bytes";
    EXPECT_LT(cut[i].got, data[i].size());
  }

  ASSERT_TRUE(x.NextConnect(60s));
  ASSERT_EQ(x.Current(), other);
  std::vector<Bytes> again{RandomBytes(4u << 20), RandomBytes(4u << 20)};
  ExpectIntact(ParallelEcho(x.w.rt, x.PublicTCP(), again), again);
  auto a = *SystemUDPConn::Listen(x.w.rt.GetExecutor(), "127.0.0.1:0");
  std::optional<std::string> ra;
  for (int t = 0; t < 5 && !ra; ++t) ra = x.w.rt.RunBlocking(UDPRoundTrip(a, x.PublicUDP(), "after"));
  EXPECT_EQ(ra.value_or("<none>"), "re:after");
  a->Close();
  EXPECT_FALSE(x.exit->IsClosed());
  // The payments follow the exit to the new relay: they cover what it carried at its prices (the
  // bytes the killed relay carried last and was not paid for yet go to it too).
  ASSERT_TRUE(Eventually([&] {
    auto s = other->Sessions().back();
    return s.paymentStream && s.cost.GetData() > 0 && s.claimed.GetData() + 200 >= s.cost.GetData();
  })) << "claimed " << other->Sessions().back().claimed.String() << " of " << other->Sessions().back().cost.String();
  EXPECT_TRUE(x.Finish());
}

// With a small payment threshold the relay's claimed total reaches the cost of the bytes it
// carried at its two prices within one payment period of the last traffic, and what it submits
// on the ledger is that total.
TEST(RelayExitE2E, TheRelaysClaimedPaymentsMatchTheBytesCarriedAtItsPrices) {
  World x;
  auto r = x.AddRelay(2, {.price = "0.01,0.02", .payments = {.claimLingerMs = 20000}});
  PayerTiming pt;
  pt.poll = 20ms;
  pt.unpaidBytes = 1u << 20;
  pt.interval = 500ms;
  pt.retryPause = 100ms;
  x.StartExit(pt);
  ASSERT_TRUE(x.NextConnect());
  ASSERT_EQ(x.Current(), r);

  std::vector<Bytes> data;
  for (int i = 0; i < 4; ++i) data.push_back(RandomBytes((3u << 20) + 1000u * static_cast<unsigned>(i)));
  ExpectIntact(ParallelEcho(x.w.rt, x.PublicTCP(), data), data);
  auto a = *SystemUDPConn::Listen(x.w.rt.GetExecutor(), "127.0.0.1:0");
  std::optional<std::string> ra;
  for (int t = 0; t < 5 && !ra; ++t) ra = x.w.rt.RunBlocking(UDPRoundTrip(a, x.PublicUDP(), std::string(1000, 'u')));
  EXPECT_TRUE(ra);
  a->Close();

  // Traffic has stopped: within one interval (and a loaded machine's slack) all of it is paid.
  auto rec = r->Sessions().back();
  const Fixed64 due = AddAmounts(PriceBytes(rec.bytesEntryToExit, Tokens("0.01")),
                                 PriceBytes(rec.bytesExitToEntry, Tokens("0.02")));
  EXPECT_EQ(rec.cost, due);
  EXPECT_GT(due.GetData(), 0);
  // Each payment prices the bytes since the last one, truncating both amounts to whole units, so
  // the claimed total may lag the relay's price of all bytes by two units a payment; a few dozen
  // payments carry this traffic.
  constexpr int64_t kDust = 200;
  auto settled = [&] {
    auto s = r->Sessions().back();
    return s.claimed <= s.cost && s.cost.GetData() - s.claimed.GetData() <= kDust;
  };
  ASSERT_TRUE(Eventually(settled)) << "claimed " << r->Sessions().back().claimed.String() << " of "
                                   << r->Sessions().back().cost.String();
  rec = r->Sessions().back();
  // The exit paid for the bytes it counted itself, which are the ones the relay counted.
  EXPECT_EQ(x.exit->BytesEntryToExit(), rec.bytesEntryToExit);
  EXPECT_EQ(x.exit->BytesExitToEntry(), rec.bytesExitToEntry);
  EXPECT_FALSE(rec.cutOff);

  EXPECT_TRUE(x.Finish());
  const std::string relayWallet = *client::PubKeyToWalletAddr(Bytes(r->PublicKey().begin(), r->PublicKey().end()));
  x.w.rt.RunBlocking(r->Close());
  EXPECT_EQ(x.w.net->ledger()->Balance(relayWallet), rec.claimed.String());
}

// An exit whose payments never come (its payer waits far longer than the relay allows) is cut off
// by a relay with the knob on; the exit sees its session end and connects again.
TEST(RelayExitE2E, ARelayThatCutsOffANonPayingExitIsSeenByTheExit) {
  World x;
  localrelay::RelayOptions o{.price = "0.01"};
  auto& t = o.payments.timing;
  t.sample = 20ms;
  t.delay = 100ms;
  t.poll = 10ms;
  t.interval = 300ms;
  t.unpaidBytes = 1u << 20;
  t.grace = 300ms;
  t.claimPause = 50ms;
  auto r = x.AddRelay(2, o);
  PayerTiming never;
  never.unpaidBytes = uint64_t(1) << 40;
  never.interval = std::chrono::hours(1);
  x.StartExit(never);
  ASSERT_TRUE(x.NextConnect());

  std::vector<Bytes> data{RandomBytes(4u << 20)};
  // The cut-off may come during the transfer already on a slow machine; either way is fine here.
  (void)ParallelEcho(x.w.rt, x.PublicTCP(), data);
  ASSERT_TRUE(Eventually([&] { return !r->Sessions().empty() && r->Sessions().front().cutOff; }));
  EXPECT_TRUE(Eventually([&] { return r->Sessions().front().ended; }));
  // The exit noticed: it connected again (a second session on the relay), and is still running.
  ASSERT_TRUE(x.NextConnect(60s));
  EXPECT_TRUE(Eventually([&] { return r->Sessions().size() >= 2; }));
  EXPECT_FALSE(x.exit->IsClosed());
  EXPECT_TRUE(x.Finish());
}

}  // namespace
}  // namespace karvel::relay
