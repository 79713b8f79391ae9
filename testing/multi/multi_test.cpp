// The multi-client, its sessions and the tunnel over the local overlay, on real loopback sockets.
#include <gtest/gtest.h>

#include <thread>

#include "app/tunnel/tunnel.h"
#include "base/conn.h"
#include "base/log.h"
#include "client/errors.h"
#include "session/errors.h"
#include "testing/link/transfer.h"
#include "testing/multi/fixture.h"

namespace karvel::testing {
namespace {

using namespace std::chrono_literals;
using client::MultiClient;

TEST(Identifiers, PrefixesAddAndStrip) {
  EXPECT_EQ(client::addIdentifier("abc", 2), "__2__.abc");
  EXPECT_EQ(client::addIdentifier("", 2), "__2__");
  EXPECT_EQ(client::addIdentifier("abc", -1), "abc");
  struct {
    const char* in;
    const char* addr;
    const char* prefix;
  } cases[] = {
      {"__12__.abc.def", "abc.def", "__12__"}, {"__3__.abc.0a1b", "abc.0a1b", "__3__"},
      {"abc", "abc", ""},                      {"__1__", "__1__", ""},
      {"__x__.abc", "__x__.abc", ""},          {"___1__.abc", "___1__.abc", ""},
  };
  for (auto& c : cases) {
    auto [a, p] = client::removeIdentifier(c.in);
    EXPECT_EQ(a, c.addr) << c.in;
    EXPECT_EQ(p, c.prefix) << c.in;
  }
  EXPECT_EQ(client::addMultiClientPrefix({"xyz.0a1b"}, 3), std::vector<std::string>{"__3__.xyz.0a1b"});
}

class MultiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = LocalOverlayNet::Start(rt_.GetExecutor(), 2);
    ASSERT_TRUE(n) << n.error().Message();
    net_ = std::move(*n);
  }
  void TearDown() override {
    for (auto& m : mcs_) m->Close();
    mcs_.clear();
    net_->Close();
  }
  std::shared_ptr<MultiClient> Start(const std::string& id, client::ClientConfig conf) {
    auto m = StartMultiClient(rt_, conf, id);
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    if (!m) return nullptr;
    mcs_.push_back(*m);
    return *m;
  }
  std::shared_ptr<MultiClient> Start(const std::string& id) { return Start(id, net_->Config()); }

  Runtime rt_{4};
  std::unique_ptr<LocalOverlayNet> net_;
  std::vector<std::shared_ptr<MultiClient>> mcs_;
};

awaitable<std::shared_ptr<client::Message>> NextMsg(std::shared_ptr<client::OnMessage> h, int32_t ms) {
  auto m = co_await h->NextWithTimeout(ms);
  co_return m ? *m : nullptr;
}

TEST_F(MultiTest, SendDeliversOnceWithBaseAddressAndReplies) {
  auto a = Start("alice");
  auto b = Start("bob");
  ASSERT_TRUE(a && b);
  // Every sub-client of b must be registered before a sends, or some copies are held.
  ASSERT_TRUE(net_->overlay().overlay()->WaitFor([&](const localnode::OverlayStats& st) {
    int n = 0;
    for (int i = 0; i < 4; ++i) n += st.registrations.count(client::addIdentifier(b->Address(), i)) ? 1 : 0;
    return n == 4;
  }));
  auto holder = rt_.RunBlocking(a->SendText(client::NewStringArray(b->Address()), "ping"));
  ASSERT_TRUE(holder) << holder.error().Message();
  auto got = rt_.RunBlocking(NextMsg(b->OnMessage, 20000));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Src, a->Address());
  EXPECT_EQ(std::string(got->Data.begin(), got->Data.end()), "ping");
  auto r = rt_.RunBlocking(got->ReplyText("pong"));
  ASSERT_TRUE(r) << r.error().Message();
  auto reply = rt_.RunBlocking(NextMsg(*holder, 20000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->Data.begin(), reply->Data.end()), "pong");
  EXPECT_EQ(reply->Src, b->Address());
  // The other three copies of "ping" are duplicates and never delivered.
  ASSERT_TRUE(net_->overlay().overlay()->WaitFor([&](const localnode::OverlayStats& st) {
    return st.deliveredTo.count(client::addIdentifier(b->Address(), 3)) > 0;
  }));
  EXPECT_FALSE(rt_.RunBlocking(NextMsg(b->OnMessage, 300)));
}

TEST_F(MultiTest, SessionCarriesDataBothWaysOverFourCarriers) {
  auto a = Start("alice");
  auto b = Start("bob");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->Listen(std::nullopt));
  auto [as, bs] = rt_.RunBlocking([](std::shared_ptr<MultiClient> a, std::shared_ptr<MultiClient> b)
                                      -> awaitable<std::pair<zeq::SessionPtr, zeq::SessionPtr>> {
    client::DialConfig dc;
    dc.DialTimeout = 20000;
    auto dial = a->DialWithConfig(b->Address(), &dc);
    auto accept = b->AcceptSession();
    auto [d, acc] = co_await (std::move(dial) && std::move(accept));
    EXPECT_TRUE(d) << (d ? "" : d.error().Message());
    EXPECT_TRUE(acc) << (acc ? "" : acc.error().Message());
    co_return std::pair{d ? *d : nullptr, acc ? *acc : nullptr};
  }(a, b));
  ASSERT_TRUE(as && bs);
  EXPECT_EQ(bs->RemoteAddr()->String(), a->Address());
  EXPECT_EQ(as->Connections().size(), 4u);
  EXPECT_TRUE(rt_.RunBlocking(testlink::CheckTransfer(as, bs, 512 * 1024)));
  as->Close();
  bs->Close();
}

TEST_F(MultiTest, AdmissionPatterns) {
  auto a = Start("alice");
  auto b = Start("bob");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(b->shouldAcceptAddr(a->Address()));  // Listen never called: nobody
  ASSERT_TRUE(b->Listen(client::StringArray()));
  EXPECT_FALSE(b->shouldAcceptAddr(a->Address()));  // an empty list: nobody
  ASSERT_TRUE(b->Listen(client::NewStringArray("lic")));
  EXPECT_TRUE(b->shouldAcceptAddr(a->Address()));  // unanchored
  EXPECT_FALSE(b->shouldAcceptAddr("bob.00"));
  EXPECT_FALSE(b->Listen(client::NewStringArray("(")));
  EXPECT_TRUE(b->shouldAcceptAddr(a->Address()));  // a bad list changes nothing
  ASSERT_TRUE(b->Listen(client::StringArray()));
  // A refused caller's dial times out; the listener's table stays empty.
  auto d = rt_.RunBlocking([](std::shared_ptr<MultiClient> a, std::string to) -> awaitable<Result<zeq::SessionPtr>> {
    client::DialConfig dc;
    dc.DialTimeout = 1500;
    co_return co_await a->DialWithConfig(to, &dc);
  }(a, b->Address()));
  EXPECT_FALSE(d);
  EXPECT_EQ(b->SessionCount(), 0u);
}

TEST_F(MultiTest, CloseEndsAcceptAndSends) {
  auto b = Start("bob");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Listen(std::nullopt));
  std::thread closer([b] {
    std::this_thread::sleep_for(50ms);
    b->Close();
  });
  auto s = rt_.RunBlocking(b->AcceptSession());
  closer.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error() == client::ErrClosed);
  EXPECT_EQ(s.error().Message(), "use of closed network connection");
  EXPECT_TRUE(b->IsClosed());
  EXPECT_TRUE(b->Close());  // twice is fine
}

TEST_F(MultiTest, NoSubClientMeansCreationFails) {
  client::ClientConfig conf = net_->Config();
  conf.SeedRPCServerAddr = client::NewStringArray("http://127.0.0.1:1");
  conf.ConnectRetries = 1;
  conf.RPCTimeout = 500;
  auto acct = client::NewAccount({});
  ASSERT_TRUE(acct);
  auto m = rt_.RunBlocking(client::NewMultiClient(*acct, "x", 2, false, &conf));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "failed to create client");
}

// An echo server: writes back what it reads until the peer closes.
awaitable<void> Echo(std::shared_ptr<TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Spawn(co_await asio::this_coro::executor, [](std::shared_ptr<Conn> c) -> awaitable<void> {
      char buf[8192];
      for (;;) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n) break;
        if (!co_await c->Write(asio::buffer(buf, *n))) break;
      }
      c->Close();
    }(*c));
  }
}

TEST_F(MultiTest, TunnelCarriesTcpThroughTheOverlay) {
  // server: overlay -> echo; client: local port -> server's overlay address.
  auto echoL = TcpListener::Listen(rt_.GetExecutor(), "127.0.0.1:0");
  ASSERT_TRUE(echoL);
  std::shared_ptr<TcpListener> echo(std::move(*echoL));
  Spawn(rt_.GetExecutor(), Echo(echo));

  auto cc = std::make_shared<client::ClientConfig>(net_->Config());
  tunnel::Config sconf;
  sconf.ClientConfig = cc;
  auto sacct = client::NewAccount({});
  ASSERT_TRUE(sacct);
  auto st = rt_.RunBlocking(tunnel::NewTunnel(*sacct, "srv", "", echo->Addr(), false, &sconf, nullptr));
  ASSERT_TRUE(st) << st.error().Message();
  auto server = *st;
  EXPECT_TRUE(server->FromVYX());
  EXPECT_FALSE(server->ToVYX());

  tunnel::Config cconf;
  cconf.ClientConfig = cc;
  cconf.DialConfig = std::make_shared<client::DialConfig>();
  cconf.DialConfig->DialTimeout = 20000;
  auto cacct = client::NewAccount({});
  ASSERT_TRUE(cacct);
  auto ct = rt_.RunBlocking(tunnel::NewTunnel(*cacct, "cli", "127.0.0.1:0", server->From(), false, &cconf, nullptr));
  ASSERT_TRUE(ct) << ct.error().Message();
  auto clientT = *ct;
  EXPECT_TRUE(clientT->ToVYX());

  Spawn(rt_.GetExecutor(), [](std::shared_ptr<tunnel::Tunnel> t) -> awaitable<void> { co_await t->Start(); }(server));
  Spawn(rt_.GetExecutor(), [](std::shared_ptr<tunnel::Tunnel> t) -> awaitable<void> { co_await t->Start(); }(clientT));
  // The client tunnel listens on a free port: find it through its listener's address.
  std::string local = clientT->ListenerAddrs().at(0);
  auto echoed = rt_.RunBlocking([](std::string addr) -> awaitable<std::string> {
    auto c = co_await TcpConn::Dial(addr, 5s);
    if (!c) co_return "dial: " + c.error().Message();
    std::string data(200000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    auto w = co_await (*c)->Write(asio::buffer(data));
    if (!w) co_return "write: " + w.error().Message();
    std::string got;
    char buf[8192];
    while (got.size() < data.size()) {
      auto n = co_await (*c)->Read(asio::buffer(buf));
      if (!n) co_return "read: " + n.error().Message();
      got.append(buf, *n);
    }
    (*c)->Close();
    co_return got == data ? "ok" : "mismatch";
  }(local));
  EXPECT_EQ(echoed, "ok");
  server->Close();
  clientT->Close();
  echo->Close();
}

}  // namespace
}  // namespace karvel::testing
