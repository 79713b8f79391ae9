// The relay connection against local relay nodes: the connect loop, its balance check and its
// pauses, TCP and UDP to the chosen relay, and the move to another relay when that one is gone.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "client/errors.h"
#include "relay/localworld_test.h"
#include "relay/testutil_test.h"

namespace karvel::relay {
namespace {

using namespace std::chrono_literals;
using testutil::LocalWorld;

// Polls cond for up to 10 s: generous, the machine is busy.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A connect notification, or false when the notification is closed or none comes within 10 s.
awaitable<bool> NextConnect(Common& c) {
  auto r = co_await (c.GetOnNodeConnect().Next() || SleepFor(10s));
  co_return r.index() == 0 && std::get<0>(r);
}

// CreateServerConn, ended by closing the endpoint when it has not connected within 20 s (the
// loop itself tries for as long as the endpoint is open).
Status ConnectOrGiveUp(LocalWorld& w, const std::shared_ptr<Common>& c, bool force) {
  std::atomic<bool> done{false};
  std::thread guard([&] {
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(20ms);
    if (!done) w.rt.RunBlocking(c->Close());
  });
  auto st = w.rt.RunBlocking(c->CreateServerConn(force));
  done = true;
  guard.join();
  return st;
}

CommonSettings WithUDP() {
  CommonSettings st;
  pb::ServiceMetadata want;
  want.add_service_tcp(5001);
  want.add_service_udp(5000);
  st.ReverseMetadata = want;
  return st;
}

TEST(RelayConnect, TCPAndUDPToTheBestRelayThenAnotherWhenItIsGone) {
  LocalWorld w;
  auto best = w.AddRelay(2, {.price = "0.001"});
  auto second = w.AddRelay(3, {.price = "0.002,0.003", .faults = {.measurementWriteDelay = 30ms}});
  auto third = w.AddRelay(4, {.price = "0.001", .faults = {.measurementWriteDelay = 100ms}});
  auto st = WithUDP();
  st.MeasureBandwidth = true;
  st.MeasurementBytesDownLink = 4096;
  auto c = w.NewEndpoint(st);

  ASSERT_TRUE(ConnectOrGiveUp(w, c, false));
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(c->GetRemoteVyxAddress(), best->Address());
  EXPECT_TRUE(w.rt.RunBlocking(NextConnect(*c)));
  auto md = c->GetMetadata();
  EXPECT_EQ(md->ip(), "127.0.0.2");
  EXPECT_EQ(md->tcp_port(), best->TCPPort());
  ASSERT_EQ(md->service_udp_size(), 1);  // the ports the exit asks for replace the relay's
  EXPECT_EQ(md->service_udp(0), 5000u);
  auto prices = c->GetPrice();
  EXPECT_EQ(prices.entryToExit.String(), "0.00100000");
  // No beneficiary: the relay is paid at the wallet address of its overlay key.
  auto pk = client::ClientAddrToPubKey(best->Address());
  ASSERT_TRUE(pk);
  EXPECT_EQ(c->GetPaymentReceiver(), *client::PubKeyToWalletAddr(*pk));
  // The measurement and the connection; the relay may count the second just after the client is done.
  EXPECT_TRUE(Eventually([&] { return best->Stats().handshakes == 2; })) << best->Stats().handshakes;

  // Connected: the getters hand out the connection without a new selection.
  auto tcpConn = w.rt.RunBlocking(c->GetServerTCPConn(false));
  ASSERT_TRUE(tcpConn);
  EXPECT_EQ(*tcpConn, c->GetTCPConn());
  auto udpConn = w.rt.RunBlocking(c->GetServerUDPConn(false));
  ASSERT_TRUE(udpConn && *udpConn);
  auto writeChan = w.rt.RunBlocking(c->GetServerUDPWriteChan(false));
  ASSERT_TRUE(writeChan);
  EXPECT_EQ(best->Stats().handshakes, 2);

  // A datagram through the relay's UDP codec.
  c->startUDPReaderWriter(*udpConn);
  Bytes dg = {0, 1, 0, 0, 'h', 'i'};
  EXPECT_TRUE((*writeChan)->TrySend(dg));
  EXPECT_TRUE(Eventually([&] { return best->Stats().udpDatagrams >= 1; }));

  // The relay dies (its subscription stays): the next forced selection reaches another one.
  w.rt.RunBlocking(best->Close());
  ASSERT_TRUE(ConnectOrGiveUp(w, c, true));
  EXPECT_EQ(c->GetRemoteVyxAddress(), second->Address());
  EXPECT_EQ(c->GetMetadata()->tcp_port(), second->TCPPort());
  EXPECT_EQ(c->GetPrice().exitToEntry.String(), "0.00300000");
  EXPECT_NE(c->GetTCPConn(), *tcpConn);
  EXPECT_NE(c->GetUDPConn(), *udpConn);
  EXPECT_EQ(third->Stats().handshakes, 2);  // measured in both selections, never connected
  EXPECT_TRUE(w.rt.RunBlocking(NextConnect(*c)));
  w.rt.RunBlocking(c->Close());
  auto closedAt = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.rt.RunBlocking(NextConnect(*c)));  // closed: no connect to take, and no wait
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 5s);
}

// The candidates are tried in the order the hook leaves them: a relay that answers with another
// key fails, and the next one is tried a second later; its beneficiary is the one paid.
TEST(RelayConnect, AFailedConnectMovesOnToTheNextCandidate) {
  LocalWorld w;
  auto payee = testutil::NewWallet();
  auto impostor = w.AddRelay(2, {.faults = {.wrongKey = true}});
  auto honest = w.AddRelay(3, {.beneficiaryAddr = payee->Address()});
  CommonSettings st;
  const std::string first = impostor->Address();
  st.SortMeasuredNodes = [first](Nodes& ns) {
    std::partition(ns.begin(), ns.end(), [&](const auto& n) { return n->Address == first; });
  };
  auto c = w.NewEndpoint(st);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ConnectOrGiveUp(w, c, false));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(c->GetRemoteVyxAddress(), honest->Address());
  EXPECT_EQ(c->GetPaymentReceiver(), payee->Address());
  EXPECT_EQ(impostor->Stats().handshakes, 1);  // it answered, with the wrong key
  EXPECT_EQ(honest->Stats().handshakes, 1);
  w.rt.RunBlocking(c->Close());
}

TEST(RelayConnect, IPv6RelayIsDialledWithBrackets) {
  LocalWorld w;
  localrelay::RelayOptions o;
  o.host = "::1";
  auto r = localrelay::Relay::Start(w.rt.GetExecutor(), w.net->ledger(), o);
  ASSERT_TRUE(r) << r.error().Message();
  w.relays.push_back(*r);
  auto c = w.NewEndpoint(WithUDP());
  ASSERT_TRUE(ConnectOrGiveUp(w, c, false));
  EXPECT_EQ(c->GetMetadata()->ip(), "::1");
  EXPECT_TRUE(c->GetUDPConn());
  EXPECT_EQ((*r)->Stats().handshakes, 1);
  w.rt.RunBlocking(c->Close());
}

TEST(RelayConnect, MinimumBalanceAgainstTheLedger) {
  LocalWorld w;
  auto relay = w.AddRelay(2, {.price = "0.001"});
  auto wallet = testutil::NewWallet(w.net->SeedURLs());
  auto& ledger = *w.net->ledger();
  CommonSettings st;
  st.MinBalance = "0.01";
  ServiceInfo info{.MaxPrice = "0.01"};

  // Below the minimum: refused before any relay is searched or dialled.
  ledger.SetBalance(wallet->Address(), "0.009");
  auto c = w.NewEndpoint(st, info, {.Name = "reverse"}, wallet);
  auto low = w.rt.RunBlocking(c->CreateServerConn(false));
  ASSERT_FALSE(low);
  EXPECT_TRUE(low.error().Is(client::ErrInsufficientBalance));
  EXPECT_EQ(relay->Stats().accepted, 0);
  ledger.SetBalance(wallet->Address(), "0.01");
  EXPECT_TRUE(w.rt.RunBlocking(c->CreateServerConn(false)));
  w.rt.RunBlocking(c->Close());

  // Both maximum prices zero: no balance is asked, so an empty wallet connects.
  ledger.SetBalance(wallet->Address(), "0");
  auto asked = w.net->seed(0).Requests("getbalancebyaddr");
  auto free = w.NewEndpoint(st, {.MaxPrice = "0"}, {.Name = "reverse"}, wallet);
  relay->SetFaults({});
  auto freeRelay = w.AddRelay(3, {.price = "0"});
  EXPECT_TRUE(w.rt.RunBlocking(free->CreateServerConn(false)));
  EXPECT_EQ(free->GetRemoteVyxAddress(), freeRelay->Address());
  EXPECT_EQ(w.net->seed(0).Requests("getbalancebyaddr"), asked);
  w.rt.RunBlocking(free->Close());

  // A maximum price that does not parse ends the loop while a minimum balance is set.
  auto bad = w.NewEndpoint(st, {.MaxPrice = "lots"}, {.Name = "reverse"}, wallet);
  EXPECT_FALSE(w.rt.RunBlocking(bad->CreateServerConn(false)));
  w.rt.RunBlocking(bad->Close());

  // Asked to, the loop waits for the balance instead of giving up.
  st.InsufficientBalanceRetry = 100ms;
  auto patient = w.NewEndpoint(st, info, {.Name = "reverse"}, wallet);
  auto done = std::make_shared<std::atomic<int>>(0);
  Spawn(w.rt.GetExecutor(), [](std::shared_ptr<Common> c, std::shared_ptr<std::atomic<int>> done) -> awaitable<void> {
    auto st = co_await c->CreateServerConn(false);
    *done = st ? 1 : 2;
  }(patient, done));
  EXPECT_TRUE(Eventually([&] { return w.net->seed(0).Requests("getbalancebyaddr") >= asked + 3; }));
  EXPECT_EQ(done->load(), 0);
  ledger.SetBalance(wallet->Address(), "1");
  EXPECT_TRUE(Eventually([&] { return done->load() != 0; }));
  EXPECT_EQ(done->load(), 1);
  w.rt.RunBlocking(patient->Close());
}

// A pass that connects nothing (here: every relay too dear) pauses before the next one, and a
// close ends the loop with "closed".
TEST(RelayConnect, APassWithoutConnectPausesAndCloseEndsTheLoop) {
  LocalWorld w;
  w.AddRelay(2, {.price = "5"});
  w.AddRelay(3, {.price = "6"});
  auto c = w.NewEndpoint({}, {.MaxPrice = "1"});
  auto before = w.net->seed(0).Requests("getsubscribers");
  auto result = std::make_shared<std::atomic<int>>(0);
  Spawn(w.rt.GetExecutor(), [](std::shared_ptr<Common> c, std::shared_ptr<std::atomic<int>> result) -> awaitable<void> {
    auto st = co_await c->CreateServerConn(false);
    *result = !st && st.error().Is(ErrClosed()) ? 1 : 2;
  }(c, result));
  std::this_thread::sleep_for(1500ms);
  auto queries = w.net->seed(0).Requests("getsubscribers") - before;
  EXPECT_GE(queries, 2);   // a probe and a page per pass
  EXPECT_LE(queries, 8);   // two or three passes, not a busy loop
  w.rt.RunBlocking(c->Close());
  EXPECT_TRUE(Eventually([&] { return result->load() != 0; }));
  EXPECT_EQ(result->load(), 1);
}

}  // namespace
}  // namespace karvel::relay
