// Relay sessions end to end in a local world: a ledger with its seed server, a local overlay node,
// local relay nodes on their own loopback addresses, and a server and a client that each have a
// multi-client on the overlay. The server listens with a funded wallet, so its four exits rent
// public ports on the relays; the client learns them over overlay messages and dials through them.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/errors.h"
#include "relaysession/client.h"
#include "relay/wire.h"
#include "relaysession/errors.h"
#include "testing/link/transfer.h"
#include "testing/localrelay/local_world.h"

namespace karvel::relaysession {
namespace {

using namespace std::chrono_literals;
using relay::testutil::LocalWorld;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

awaitable<Result<std::shared_ptr<client::MultiClient>>> StartMC(client::Account acct, client::ClientConfig conf,
                                                                std::string id) {
  auto mc = co_await client::NewMultiClient(acct, id, 4, false, &conf);
  if (!mc) co_return Fail(mc.error());
  auto r = co_await ((*mc)->OnNodeConnect->Next() || SleepFor(30s));
  if (r.index() != 0) {
    (*mc)->Close();
    co_return Fail("no node connection");
  }
  // Every sub-client, so that requests and replies don't wait for late ones.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((*mc)->GetClients().size() < 4) {
    if (std::chrono::steady_clock::now() >= until) {
      (*mc)->Close();
      co_return Fail("not every sub-client was created");
    }
    co_await SleepFor(5ms);
  }
  co_return *mc;
}

// One side: an account, its multi-client and the relay-session client over it.
struct Side {
  client::Account account;
  std::shared_ptr<client::MultiClient> mc;
  std::shared_ptr<VeskSessionClient> vs;
};

class RelaySessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.net->ledger()->SetHeight(1000);
    for (int host = 2; host <= 6; ++host) {
      localrelay::RelayOptions o;
      o.price = "0.001";
      o.seedRPCServerAddr = w_.net->SeedURLs();
      w_.AddRelay(host, o);
    }
  }
  void TearDown() override {
    for (auto* s : {&server_, &client_, &stranger_}) {
      if (s->vs) s->vs->Close();
    }
    // The exits close in the background; give them a moment before the relays go.
    std::this_thread::sleep_for(200ms);
  }

  Side MakeSide(const std::string& id, const Config& cfg, std::shared_ptr<client::Wallet> wallet = nullptr) {
    Side s;
    auto acct = client::NewAccount({});
    EXPECT_TRUE(acct);
    s.account = *acct;
    client::ClientConfig cc;
    cc.SeedRPCServerAddr = client::NewStringArrayFromVector(w_.net->SeedURLs());
    cc.MinReconnectInterval = 50;
    cc.MaxReconnectInterval = 500;
    auto mc = w_.rt.RunBlocking(StartMC(s.account, cc, id));
    EXPECT_TRUE(mc) << (mc ? "" : mc.error().Message());
    if (!mc) return s;
    s.mc = *mc;
    auto vs = VeskSessionClient::NewVeskSessionClient(s.account, s.mc, wallet, &cfg);
    EXPECT_TRUE(vs) << (vs ? "" : vs.error().Message());
    if (vs) s.vs = *vs;
    return s;
  }

  static Config ServerConfig() {
    Config c;
    c.VeskMaxPrice = "1";
    c.VeskDialTimeout = 5000;
    return c;
  }
  static Config ClientConfig() {
    Config c;
    c.ReconnectRetries = 30;
    c.ReconnectInterval = 300;
    return c;
  }

  // A listening server whose four exits have all connected, and a client.
  void StartBoth(std::optional<client::StringArray> patterns = std::nullopt) {
    auto wallet = relay::testutil::NewWallet(w_.net->SeedURLs());
    w_.net->ledger()->SetBalance(wallet->Address(), "1000");
    server_ = MakeSide("server", ServerConfig(), wallet);
    client_ = MakeSide("client", ClientConfig());
    ASSERT_TRUE(server_.vs && client_.vs);
    ASSERT_TRUE(server_.vs->Listen(patterns));
    ASSERT_TRUE(Eventually([&] {
      auto a = server_.vs->GetPubAddrs();
      if (!a || a->Addrs->size() != 4) return false;
      return std::all_of(a->Addrs->begin(), a->Addrs->end(), [](const auto& e) { return Usable(e); });
    })) << "not every exit connected";
    EXPECT_TRUE(server_.vs->NodeConnected());
  }

  std::pair<zeq::SessionPtr, zeq::SessionPtr> Connect(const Side& from) {
    auto acc = std::async(std::launch::async, [&] {
      return w_.rt.RunBlocking([](std::shared_ptr<VeskSessionClient> vs) -> awaitable<Result<zeq::SessionPtr>> {
        auto r = co_await (vs->AcceptSession() || SleepFor(60s));
        if (r.index() == 1) co_return Fail("no session accepted");
        co_return std::get<0>(std::move(r));
      }(server_.vs));
    });
    client::DialConfig dc;
    dc.DialTimeout = 30000;
    auto d = w_.rt.RunBlocking(from.vs->DialWithConfig(server_.mc->Address(), &dc));
    EXPECT_TRUE(d) << (d ? "" : d.error().Message());
    auto a = acc.get();
    EXPECT_TRUE(a) << (a ? "" : a.error().Message());
    if (!d || !a) return {};
    return {*d, *a};
  }

  // The time limit allows for a sanitizer build on a busy machine; a stall still ends the check.
  ::testing::AssertionResult Transfer(zeq::SessionPtr a, zeq::SessionPtr b, std::size_t bytes, uint64_t seed = 1) {
    testlink::TransferOptions o;
    o.timeout = 240s;
    o.seedAB = seed;
    o.seedBA = seed + 1;
    return w_.rt.RunBlocking(testlink::CheckTransfer(a, b, bytes, o));
  }

  // The local relay that exit i of the server uses now.
  std::shared_ptr<localrelay::Relay> RelayOfExit(std::size_t i) {
    auto e = server_.vs->ExitAt(i);
    if (!e) return nullptr;
    for (auto& r : w_.relays) {
      if (r->Host() == e->GetReverseIP()) return r;
    }
    return nullptr;
  }

  LocalWorld w_;
  Side server_, client_, stranger_;
};

// The largest transfer: 64 MiB each way at once over the four relay connections, verified byte for
// byte; the client's session has one carrier per exit.
TEST_F(RelaySessionE2E, SixtyFourMiBEachWayOverFourRelayConnections) {
  StartBoth();
  auto [d, a] = Connect(client_);
  ASSERT_TRUE(d && a);
  EXPECT_TRUE(Transfer(d, a, 64u << 20));
  // Four live relay connections on each side.
  EXPECT_EQ(server_.vs->SessionCount(), 1u);
  auto addrs = server_.vs->GetPubAddrs();
  ASSERT_TRUE(addrs);
  int64_t live = 0;
  for (const auto& e : *addrs->Addrs) live += client_.vs->AddrConnCount(server_.mc->Address(), e->String());
  EXPECT_EQ(live, 4);
  // Prices come with the server's own list, not with what dialers are told.
  for (const auto& e : *addrs->Addrs) EXPECT_FALSE(e->InPrice.empty());
}

// A relay killed in the middle of a transfer: the connection through it is lost, the exit finds
// another relay, the client redials that index and the transfer completes intact.
TEST_F(RelaySessionE2E, SessionSurvivesARelayKilledMidTransfer) {
  StartBoth();
  auto [d, a] = Connect(client_);
  ASSERT_TRUE(d && a);
  auto victim = RelayOfExit(1);
  ASSERT_NE(victim, nullptr);
  const std::string victimHost = victim->Host();
  auto transfer = std::async(std::launch::async, [&, d = d, a = a] { return Transfer(d, a, 24u << 20, 7); });
  std::this_thread::sleep_for(1500ms);
  victim->Kill();
  EXPECT_TRUE(transfer.get());
  // Exit 1 moved to another relay, and the client holds a connection to its new address again.
  ASSERT_TRUE(Eventually([&] {
    auto e = server_.vs->ExitAt(1);
    return e && !e->GetReverseIP().empty() && e->GetReverseIP() != victimHost;
  }));
  ASSERT_TRUE(Eventually([&] {
    auto addrs = server_.vs->GetPubAddrs();
    return addrs && Usable((*addrs->Addrs)[1]) &&
           client_.vs->AddrConnCount(server_.mc->Address(), (*addrs->Addrs)[1]->String()) > 0;
  })) << "index 1 was not redialled";
  EXPECT_TRUE(Transfer(d, a, 1u << 20, 9));
}

// The exchange over the overlay, with one entry spoilt on the way: an empty entry 0, and in a second
// session an entry 2 that leads nowhere. Either way the session runs on the other carriers.
TEST_F(RelaySessionE2E, UnusableEntryZeroOrTwoStillGivesAWorkingSession) {
  StartBoth();
  auto mc = client_.mc;
  struct Spoil {
    std::mutex mu;
    int entry = 0;
  };
  auto spoil = std::make_shared<Spoil>();
  client_.vs->SetPubAddrSource([mc, spoil](Context ctx, std::string remote, std::string sid) -> awaitable<Result<PubAddrs>> {
    RequestSender send = [mc](std::string r, std::vector<uint8_t> req) -> awaitable<Result<std::shared_ptr<client::OnMessage>>> {
      co_return co_await mc->SendBinary(client::NewStringArray(r), std::move(req), nullptr);
    };
    auto got = co_await RequestPubAddrs(ctx, send, remote, sid);
    if (!got) co_return got;
    int entry;
    {
      std::lock_guard lk(spoil->mu);
      entry = spoil->entry;
    }
    auto& e = (*got->Addrs)[static_cast<std::size_t>(entry)];
    if (entry == 0) {
      e = PubAddr{};
    } else {
      // A port nobody listens on: the dial of this entry fails.
      auto free = GetFreePort(0);
      e->IP = "127.0.0.1";
      e->Port = free ? *free : 1;
    }
    co_return got;
  });
  for (int entry : {0, 2}) {
    SCOPED_TRACE(entry);
    {
      std::lock_guard lk(spoil->mu);
      spoil->entry = entry;
    }
    auto [d, a] = Connect(client_);
    ASSERT_TRUE(d && a);
    EXPECT_TRUE(Transfer(d, a, 4u << 20, 11 + entry));
    d->Close();
    a->Close();
  }
}

// A caller that no accept pattern admits gets no answer to its address request, so no session.
TEST_F(RelaySessionE2E, CallerOutsideTheAcceptPatternsGetsNothing) {
  StartBoth();
  // A second Listen changes only the patterns: listeners and exits stay.
  const auto listeners = server_.vs->ListenerAddrs();
  const auto exit0 = server_.vs->ExitAt(0);
  ASSERT_TRUE(server_.vs->Listen(client::NewStringArray("^client\\.")));
  EXPECT_EQ(server_.vs->ListenerAddrs(), listeners);
  EXPECT_EQ(server_.vs->ExitAt(0), exit0);
  stranger_ = MakeSide("stranger", ClientConfig());
  ASSERT_TRUE(stranger_.vs);
  client::DialConfig dc;
  dc.DialTimeout = 4000;
  auto d = w_.rt.RunBlocking(stranger_.vs->DialWithConfig(server_.mc->Address(), &dc));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), ErrDeadlineExceeded()) << d.error().Message();
  EXPECT_EQ(server_.vs->SessionCount(), 0u);
  // The admitted client still gets through.
  auto [cd, ca] = Connect(client_);
  ASSERT_TRUE(cd && ca);
  EXPECT_TRUE(Transfer(cd, ca, 1u << 20));
}

// Datagrams both ways through exit 0's public UDP port, with the client's first SESSIONID
// datagram lost on purpose.
TEST_F(RelaySessionE2E, UdpBothWaysWithTheFirstSessionIdLost) {
  StartBoth();
  auto lus = server_.vs->ListenUDP();
  ASSERT_TRUE(lus) << lus.error().Message();
  client_.vs->DropSessionIDsForTest(1);
  client::DialConfig dc;
  dc.DialTimeout = 20000;
  auto us = w_.rt.RunBlocking(client_.vs->DialUDPWithConfig(server_.mc->Address(), &dc));
  ASSERT_TRUE(us) << us.error().Message();
  auto listener = *lus;
  auto dialer = *us;
  // Datagrams may be lost even on loopback: a few tries, each waiting a while for its answer.
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i) {
    const std::string ping = "ping " + std::to_string(i);
    auto got = w_.rt.RunBlocking(
        [](std::shared_ptr<UdpSession> l, std::shared_ptr<UdpSession> d, std::string ping) -> awaitable<std::string> {
          if (!co_await d->Write(asio::buffer(ping))) co_return "";
          std::vector<char> buf(2048);
          auto r = co_await (l->ReadFrom(asio::buffer(buf)) || SleepFor(3s));
          if (r.index() == 1 || !std::get<0>(r)) co_return "";
          auto dg = *std::get<0>(r);
          if (std::string(buf.data(), dg.n) != ping || !dg.from) co_return "";
          const std::string pong = "pong:" + ping;
          if (!co_await l->WriteTo(asio::buffer(pong), &*dg.from)) co_return "";
          auto back = co_await (d->Read(asio::buffer(buf)) || SleepFor(3s));
          if (back.index() == 1 || !std::get<0>(back)) co_return "";
          co_return std::string(buf.data(), *std::get<0>(back));
        }(listener, dialer, ping));
    answered = got == "pong:" + ping;
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(listener->RegisteredDialers(), 1u);
  dialer->Close();
}

// Every exit replaced while a transfer runs: the old exits linger for the running session, so the
// transfer completes intact, and afterwards every index has moved and a new session works.
TEST_F(RelaySessionE2E, RotateAllUnderTraffic) {
  StartBoth();
  std::vector<std::shared_ptr<relay::VeskExit>> before;
  for (std::size_t i = 0; i < 4; ++i) before.push_back(server_.vs->ExitAt(i));
  auto [d, a] = Connect(client_);
  ASSERT_TRUE(d && a);
  auto transfer = std::async(std::launch::async, [&, d = d, a = a] { return Transfer(d, a, 24u << 20, 21); });
  auto rotated = w_.rt.RunBlocking(server_.vs->RotateAll());
  EXPECT_TRUE(rotated) << rotated.error().Message();
  EXPECT_TRUE(transfer.get());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(server_.vs->ExitAt(i), before[i]) << i;
  d->Close();
  a->Close();
  auto [d2, a2] = Connect(client_);
  ASSERT_TRUE(d2 && a2);
  EXPECT_TRUE(Transfer(d2, a2, 1u << 20, 31));
}

// A preset relay node set before Listen is where every exit of the start goes.
TEST_F(RelaySessionE2E, PresetNodeTakesEveryExitOfTheStart) {
  auto chosen = w_.relays[2];
  auto md = relay::ReadMetadata(chosen->Metadata());
  ASSERT_TRUE(md) << md.error().Message();
  relay::Node node;
  node.Address = chosen->Address();
  node.MetadataRaw = chosen->Metadata();
  node.Metadata = std::make_shared<const std::remove_cvref_t<decltype(*md)>>(*md);
  auto wallet = relay::testutil::NewWallet(w_.net->SeedURLs());
  w_.net->ledger()->SetBalance(wallet->Address(), "1000");
  server_ = MakeSide("server", ServerConfig(), wallet);
  ASSERT_TRUE(server_.vs);
  server_.vs->SetVeskNode(node);
  ASSERT_TRUE(server_.vs->Listen(std::nullopt));
  ASSERT_TRUE(Eventually([&] {
    auto a = server_.vs->GetPubAddrs();
    return a && std::all_of(a->Addrs->begin(), a->Addrs->end(), [](const auto& e) { return Usable(e); });
  }));
  const auto addrs = server_.vs->GetPubAddrs();
  ASSERT_TRUE(addrs);
  for (const auto& e : *addrs->Addrs) EXPECT_EQ(e->IP, chosen->Host());
}

// A new exit that closes without ever connecting (here: the wallet is below the new minimum
// balance) does not take the place of the working one; the session goes on over the old exits.
TEST_F(RelaySessionE2E, RotationKeepsTheWorkingExitWhenTheNewOneNeverConnects) {
  StartBoth();
  auto [d, a] = Connect(client_);
  ASSERT_TRUE(d && a);
  const auto before = server_.vs->ExitAt(0);
  Config broke;
  broke.VeskMinBalance = "100000";
  ASSERT_TRUE(server_.vs->SetConfig(broke));
  auto st = w_.rt.RunBlocking(server_.vs->RotateOne(0));
  EXPECT_FALSE(st);
  EXPECT_EQ(server_.vs->ExitAt(0), before);
  EXPECT_FALSE(before->IsClosed());
  auto addrs = server_.vs->GetPubAddrs();
  ASSERT_TRUE(addrs);
  EXPECT_TRUE(Usable((*addrs->Addrs)[0]));
  EXPECT_TRUE(Transfer(d, a, 1u << 20, 41));
}

// Close while a rotation waits for a new exit that cannot find a relay (its price limit is below
// every relay's): the rotation ends with the closed error instead of waiting for ever.
TEST_F(RelaySessionE2E, CloseEndsARotationThatWaits) {
  StartBoth();
  Config cheap;
  cheap.VeskMaxPrice = "0.00001";
  ASSERT_TRUE(server_.vs->SetConfig(cheap));
  auto vs = server_.vs;
  auto rotation = std::async(std::launch::async, [&, vs] { return w_.rt.RunBlocking(vs->RotateOne(2)); });
  std::this_thread::sleep_for(1500ms);
  vs->Close();
  ASSERT_EQ(rotation.wait_for(30s), std::future_status::ready) << "the rotation still waits after Close";
  auto st = rotation.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrClosed());
}

// Close right after Listen, while the exits are still being made: none of them is registered, and
// what was made is closed.
TEST_F(RelaySessionE2E, NothingIsRegisteredAfterClose) {
  auto wallet = relay::testutil::NewWallet(w_.net->SeedURLs());
  w_.net->ledger()->SetBalance(wallet->Address(), "1000");
  server_ = MakeSide("server", ServerConfig(), wallet);
  ASSERT_TRUE(server_.vs);
  ASSERT_TRUE(server_.vs->Listen(std::nullopt));
  server_.vs->Close();
  // Long enough for every exit of the start to be made (each makes its own overlay client).
  std::this_thread::sleep_for(5s);
  for (std::size_t i = 0; i < server_.vs->NumExits(); ++i) EXPECT_EQ(server_.vs->ExitAt(i), nullptr) << i;
  EXPECT_FALSE(server_.vs->NodeConnected());
  EXPECT_EQ(server_.vs->Listen(std::nullopt).error(), ErrClosed());
}

}  // namespace
}  // namespace karvel::relaysession
