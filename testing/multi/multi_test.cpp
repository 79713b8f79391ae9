// The multi-client, its sessions and the tunnel over the local overlay, on real loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "base/eventually_test.h"
#include "app/tunnel/tunnel.h"
#include "base/conn.h"
#include "base/log.h"
#include "app/admin/admin.h"
#include "client/errors.h"
#include "session/errors.h"
#include "session/pb/packet.pb.h"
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
  // A session has one carrier per sub-client that exists when it is made.
  ASSERT_EQ(a->GetClients().size(), 4u);
  ASSERT_EQ(b->GetClients().size(), 4u);
  ASSERT_TRUE(b->Listen(std::nullopt));
  auto [as, bs] = DialAndAccept(rt_, a, b);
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
  {
    // A bare key names that key only: the identifier is the caller's own choice.
    const std::string key = a->Address().substr(a->Address().rfind('.') + 1);
    const std::string other(64, 'e');
    std::string upper = key;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
      std::string pattern, addr;
      bool want;
    };
    const std::vector<Case> cases = {
        {key, a->Address(), true},           {key, key, true},
        {upper, a->Address(), true},         {key, key + "." + other, false},
        {key, "x" + key + "y." + other, false}, {key + "$", key + "." + other, false},
        {key.substr(1), key + "." + other, true},  // not a whole key: matched anywhere
    };
    for (const auto& c : cases) {
      ASSERT_TRUE(b->Listen(client::NewStringArray(c.pattern)));
      EXPECT_EQ(b->shouldAcceptAddr(c.addr), c.want) << c.pattern << " / " << c.addr;
    }
  }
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

// Waits (polling) until pred holds; false when it never did within the limit.
std::size_t ReplyEntries(const std::shared_ptr<MultiClient>& m) {
  std::size_t n = 0;
  for (auto& [i, c] : m->GetClients()) n += c->responseChannels().Size();
  return n;
}

// Whether the holder's wait ends (with a reply or closed) within a generous limit.
awaitable<bool> HolderEnds(std::shared_ptr<client::OnMessage> h) {
  auto next = h->Next();
  auto sleep = SleepFor(20s);
  auto r = co_await (std::move(next) || std::move(sleep));
  co_return r.index() == 0;
}

// The sub-clients send at once: a send stalled on one of them (here its name lookup, as a write
// waiting for its time-out would) holds up neither the others nor the caller.
TEST_F(MultiTest, FanOutSendsThroughEverySubClientAtOnce) {
  auto a = Start("alice");
  ASSERT_TRUE(a);
  ASSERT_TRUE(Eventually([&] { return a->GetClients().size() == 4; }));
  auto release = std::make_shared<Channel<bool>>(rt_.GetExecutor(), 1);
  for (auto& [i, c] : a->GetClients()) {
    // Index 0 comes first in the sub-client map.
    bool stall = i == 0;
    c->SetRegistrantLookupForTest([stall, release](Context, std::string) -> awaitable<Result<std::string>> {
      if (stall) co_await release->Receive();
      co_return std::string(64, 'e');
    });
  }
  auto sent = rt_.RunBlocking([](std::shared_ptr<MultiClient> a) -> awaitable<std::optional<Status>> {
    client::MessageConfig mc;
    mc.NoReply = true;
    auto send = a->SendText(client::NewStringArray("bob"), "x", &mc);
    auto r = co_await (std::move(send) || SleepFor(10s));
    if (r.index() == 1) co_return std::nullopt;
    auto& h = std::get<0>(r);
    co_return h ? Status{} : Status(Fail(h.error()));
  }(a));
  release->Close();
  ASSERT_TRUE(sent.has_value()) << "the send waited for the stalled sub-client";
  EXPECT_TRUE(*sent);
}

TEST_F(MultiTest, ReplyWaitsEndWithoutAReply) {
  client::ClientConfig conf = net_->Config();
  conf.MsgCacheExpiration = 1500;
  auto a = Start("alice", conf);
  auto b = Start("bob");
  ASSERT_TRUE(a && b);
  auto to = client::NewStringArray(b->Address());

  // With the default (long) reply lifetime: what is left behind must go at once, not at expiry.
  auto c = Start("carol");
  ASSERT_TRUE(c);
  // Nothing went out: no reply entry is left behind.
  auto bad = rt_.RunBlocking(c->SendText(client::NewStringArray("not a valid address!"), "x"));
  EXPECT_FALSE(bad);
  EXPECT_TRUE(Eventually([&] { return ReplyEntries(c) == 0; }));
  // The caller drops its holder.
  auto h = rt_.RunBlocking(c->SendText(to, "nobody answers"));
  ASSERT_TRUE(h) << h.error().Message();
  // One entry per sub-client made by the time of the send (the others may still be coming).
  EXPECT_GE(ReplyEntries(c), 1u);
  h->reset();
  EXPECT_TRUE(Eventually([&] { return ReplyEntries(c) == 0; }));

  // A second send under the id of a pending one finds no free entry; its wait still ends at the
  // reply lifetime instead of never.
  client::MessageConfig mconf;
  mconf.MessageID = client::Bytes{1, 2, 3, 4, 5, 6, 7, 8};
  auto first = rt_.RunBlocking(a->SendText(to, "one", &mconf));
  ASSERT_TRUE(first) << first.error().Message();
  auto second = rt_.RunBlocking(a->SendText(to, "two", &mconf));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(rt_.RunBlocking(HolderEnds(*second)));
  EXPECT_TRUE(rt_.RunBlocking(HolderEnds(*first)));

  // Close ends a pending wait.
  h = rt_.RunBlocking(c->SendText(to, "pending"));
  ASSERT_TRUE(h) << h.error().Message();
  c->Close();
  EXPECT_TRUE(rt_.RunBlocking(HolderEnds(*h)));
}

// A resolver that maps one name to an address.
class MapResolver : public client::Resolver {
 public:
  MapResolver(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  Result<std::string> Resolve(const std::string& a) override { return a == from_ ? to_ : std::string(); }
  awaitable<Result<std::string>> ResolveContext(Context, std::string a) override { co_return Resolve(a); }

 private:
  std::string from_, to_;
};

class PlainOnly : public client::PlainResolver {
 public:
  Result<std::string> Resolve(const std::string&) override { return std::string(); }
};

TEST_F(MultiTest, DestinationsGoThroughTheResolvers) {
  auto b = Start("bob");
  ASSERT_TRUE(b);
  client::ClientConfig conf = net_->Config();
  conf.Resolvers.Append(std::make_shared<MapResolver>("bob-alias", b->Address()));
  auto a = Start("alice", conf);
  ASSERT_TRUE(a);
  auto r = rt_.RunBlocking(a->ResolveDest("bob-alias"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, b->Address());
  auto h = rt_.RunBlocking(a->SendText(client::NewStringArray("bob-alias"), "via alias"));
  ASSERT_TRUE(h) << h.error().Message();
  auto got = rt_.RunBlocking(NextMsg(b->OnMessage, 20000));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->Data.begin(), got->Data.end()), "via alias");

  // One sub-client's send: its peer of the same index gets it, under the base address.
  auto one = rt_.RunBlocking(a->SendTextWithClient(2, client::NewStringArray("bob-alias"), "only two"));
  ASSERT_TRUE(one) << one.error().Message();
  got = rt_.RunBlocking(NextMsg(b->OnMessage, 20000));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->Data.begin(), got->Data.end()), "only two");
  EXPECT_EQ(got->Src, a->Address());
  auto none = rt_.RunBlocking(a->SendTextWithClient(9, client::NewStringArray(b->Address()), "x"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error() == client::ErrNilClient);

  // A resolver without the context form is refused before anything is made.
  client::ClientConfig badConf = net_->Config();
  badConf.Resolvers.Append(std::make_shared<PlainOnly>());
  auto acct = client::NewAccount({});
  ASSERT_TRUE(acct);
  auto m = rt_.RunBlocking(client::NewMultiClient(*acct, "x", 4, false, &badConf));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "resolver doesn't implement Resolver interface");
}

TEST_F(MultiTest, ChainQueriesWithoutNodeAddressesAskTheSeedOnce) {
  auto a = Start("alice");
  ASSERT_TRUE(a);
  net_->net().ledger()->SetBalance(a->OwnWalletAddress(), "12.5");
  int before = net_->net().seed(0).Requests("getbalancebyaddr");
  auto bal = rt_.RunBlocking(a->Balance());
  ASSERT_TRUE(bal) << bal.error().Message();
  EXPECT_EQ(bal->String(), "12.50000000");
  EXPECT_EQ(net_->net().seed(0).Requests("getbalancebyaddr") - before, 1);

  // The administration method of the same name asks the tunnel's multi-client by default.
  tunnel::Config tconf;
  tconf.ClientConfig = std::make_shared<client::ClientConfig>(net_->Config());
  auto t = rt_.RunBlocking(tunnel::NewTunnel(a->GetAccount(), "", "", "127.0.0.1:1", false, &tconf, a));
  ASSERT_TRUE(t) << t.error().Message();
  auto cfg = std::make_shared<config::Config>();
  config::Config merged;
  admin::TokenStore tokens{600s, 300s};
  admin::Admin adm(rt_.GetExecutor(), cfg, &merged, *t, "v0", &tokens);
  admin::rpcReq req;
  req.method = "getBalance";
  auto resp = rt_.RunBlocking(adm.handleRequest(req, admin::kPermAccepted));
  EXPECT_TRUE(resp.error.empty()) << resp.error;
  EXPECT_EQ(resp.result, "12.50000000");
}

// An encoded session packet that is not a handshake.
std::string DataPacket() {
  zeq::pb::Packet p;
  p.set_sequence_id(1);
  p.set_data("x");
  return p.SerializeAsString();
}

awaitable<Status> SendSessionPacket(std::shared_ptr<MultiClient> from, std::string to, std::string id,
                                    std::string data) {
  client::payloads::Payload p;
  p.set_type(client::payloads::SESSION);
  p.set_message_id(id);
  p.set_data(data);
  std::vector<std::string> dests{client::addIdentifier(to, 0)};
  co_return co_await from->GetClient(0)->sendTimeout(std::move(dests), std::move(p), true, 0, 10s);
}

TEST_F(MultiTest, DiscardedSessionsLeaveTheTable) {
  auto a = Start("alice");
  auto b = Start("bob");
  ASSERT_TRUE(a && b);
  // Both sub-clients 0 must be registered, or the packet is held by the node.
  ASSERT_TRUE(net_->overlay().overlay()->WaitFor([&](const localnode::OverlayStats& st) {
    return st.registrations.count(client::addIdentifier(a->Address(), 0)) &&
           st.registrations.count(client::addIdentifier(b->Address(), 0));
  }));
  ASSERT_TRUE(Eventually([&] { return a->GetClient(0) != nullptr; }));
  ASSERT_TRUE(b->Listen(std::nullopt));
  // A first packet that is not a handshake queues a session whose Accept fails.
  auto s = rt_.RunBlocking(SendSessionPacket(a, b->Address(), "12345678", DataPacket()));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(Eventually([&] { return b->SessionCount() == 1; }));
  auto accepted = std::make_shared<Channel<bool>>(rt_.GetExecutor(), 1);
  Spawn(rt_.GetExecutor(), [](std::shared_ptr<MultiClient> b, std::shared_ptr<Channel<bool>> out) -> awaitable<void> {
    auto r = co_await b->AcceptSession();
    out->TrySend(bool(r));
  }(b, accepted));
  EXPECT_TRUE(Eventually([&] { return b->SessionCount() == 0; }));
  b->Close();
  auto r = rt_.RunBlocking(accepted->Receive());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(MultiTest, EndedSessionsLeaveBothTablesWithoutLaterTraffic) {
  auto a = Start("alice");
  auto b = Start("bob");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->Listen(std::nullopt));
  // Sessions opened and closed one after another, as a tunnel's connections come and go; after
  // the last one no packet arrives that could sweep the tables on its way.
  std::vector<std::weak_ptr<zeq::Session>> ended;
  for (int i = 0; i < 3; ++i) {
    auto [as, bs] = DialAndAccept(rt_, a, b);
    ASSERT_TRUE(as && bs);
    EXPECT_TRUE(rt_.RunBlocking(testlink::CheckTransfer(as, bs, 64 * 1024)));
    as->Close();
    bs->Close();
    ended.push_back(as);
    ended.push_back(bs);
  }
  EXPECT_TRUE(Eventually([&] { return a->SessionCount() == 0 && b->SessionCount() == 0; }))
      << a->SessionCount() << " " << b->SessionCount();
  // Nothing else holds them either: their memory is given back.
  EXPECT_TRUE(Eventually([&] { return std::all_of(ended.begin(), ended.end(), [](auto& w) { return w.expired(); }); }));
  // A session still open stays in the table.
  auto [as, bs] = DialAndAccept(rt_, a, b);
  ASSERT_TRUE(as && bs);
  EXPECT_EQ(a->SessionCount(), 1u);
  EXPECT_TRUE(Eventually([&] { return b->SessionCount() == 1; }));
  as->Close();
  bs->Close();
}

TEST_F(MultiTest, TunnelEndsAndRefusals) {
  auto a = Start("alice");
  ASSERT_TRUE(a);
  auto acct = client::NewAccount({});
  ASSERT_TRUE(acct);
  // Refusals that come before any multi-client is made: a seed list that leads nowhere would
  // give another error if one were.
  tunnel::Config bad;
  bad.ClientConfig = std::make_shared<client::ClientConfig>();
  bad.ClientConfig->SeedRPCServerAddr = client::NewStringArray("http://127.0.0.1:1");
  bad.ClientConfig->ConnectRetries = 1;
  tunnel::Config udp = bad;
  udp.UDP = true;
  struct {
    std::vector<std::string> from, to;
    const tunnel::Config* conf;
    const char* err;
  } refusals[] = {
      {{}, {}, &bad, "from should have same length as to"},
      {{"127.0.0.1:0"}, {"x", "y"}, &bad, "from should have same length as to"},
      {{"127.0.0.1:0"}, {"x"}, &udp, "UDP is only supported in vesk mode"},
      {{"vyx", "127.0.0.1:0"}, {"127.0.0.1:1", "127.0.0.1:2"}, &bad, "multiple tunnels is not supported when from VYX"},
      {{"127.0.0.1:0", ""}, {"127.0.0.1:1", "127.0.0.1:2"}, &bad, "multiple tunnels is not supported when from VYX"},
  };
  for (auto& c : refusals) {
    auto t = rt_.RunBlocking(tunnel::NewTunnels(*acct, "t", c.from, c.to, false, c.conf, nullptr));
    ASSERT_FALSE(t) << c.err;
    EXPECT_EQ(t.error().Message(), c.err);
  }
  // Which ends are the overlay.
  struct {
    const char* from;
    const char* to;
    bool fromVYX, toVYX;
  } ends[] = {
      {"VYX", "127.0.0.1:1080", true, false},
      {"", "xyz.0a1b", true, true},
      {"127.0.0.1:0", "xyz.0a1b", false, true},
  };
  for (auto& e : ends) {
    auto t = rt_.RunBlocking(tunnel::NewTunnel(*acct, "t", e.from, e.to, false, nullptr, a));
    ASSERT_TRUE(t) << e.from << ": " << t.error().Message();
    EXPECT_EQ((*t)->FromVYX(), e.fromVYX) << e.from;
    EXPECT_EQ((*t)->ToVYX(), e.toVYX) << e.to;
    if (e.fromVYX) {
      EXPECT_EQ((*t)->From(), a->Address());
    }
  }
  // "VYX:<port>" is a TCP address (here one that cannot be listened on).
  auto tcp = rt_.RunBlocking(tunnel::NewTunnel(*acct, "t", "VYX:0", "127.0.0.1:1", false, nullptr, a));
  EXPECT_FALSE(tcp);
}

// Blocking socket helpers for the half-close case.
struct BlockingSocket {
  asio::io_context io;
  tcp::socket s{io};
  void Timeouts() {
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Everything up to the end of the stream; "<error>" when the stream failed instead.
  std::string ReadToEnd() {
    std::string got;
    char buf[256];
    for (;;) {
      boost::system::error_code ec;
      auto n = s.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec == asio::error::eof) return got;
      if (ec) return got + "<" + ec.message() + ">";
    }
  }
};

TEST_F(MultiTest, TunnelClosesBothWaysWhenOneEnds) {
  // The far end writes, then shuts down only its write side and goes on reading.
  asio::io_context io;
  tcp::acceptor far(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string farAddr = "127.0.0.1:" + std::to_string(far.local_endpoint().port());
  auto acct = client::NewAccount({});
  ASSERT_TRUE(acct);
  auto a = Start("alice");
  ASSERT_TRUE(a);
  auto t = rt_.RunBlocking(tunnel::NewTunnel(*acct, "t", "127.0.0.1:0", farAddr, false, nullptr, a));
  ASSERT_TRUE(t) << t.error().Message();
  Spawn(rt_.GetExecutor(), [](std::shared_ptr<tunnel::Tunnel> t) -> awaitable<void> { co_await t->Start(); }(*t));
  auto local = (*t)->ListenerAddrs().at(0);
  auto colon = local.rfind(':');

  BlockingSocket near;
  near.s.connect(tcp::endpoint(asio::ip::make_address(local.substr(0, colon)),
                               static_cast<uint16_t>(std::stoi(local.substr(colon + 1)))));
  near.Timeouts();
  BlockingSocket farConn;
  far.accept(farConn.s);
  farConn.Timeouts();
  asio::write(farConn.s, asio::buffer(std::string("bye")));
  farConn.s.shutdown(tcp::socket::shutdown_send);
  // The near end gets the data and then the end of the stream, not a half-open connection...
  EXPECT_EQ(near.ReadToEnd(), "bye");
  // ...and the far end's reading side ends too, though it never closed it.
  std::string rest = farConn.ReadToEnd();
  EXPECT_TRUE(rest.empty() || rest.find("reset") != std::string::npos) << rest;
  (*t)->Close();
}

TEST_F(MultiTest, AdministrationOverTheOverlay) {
  auto acct = client::NewAccount({});
  ASSERT_TRUE(acct);
  std::string path = ::testing::TempDir() + "karvel-multi-admin-" + std::to_string(::getpid()) + ".json";
  std::remove(path.c_str());
  auto loaded = config::LoadOrNewConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto file = std::make_shared<config::Config>(std::move(*loaded));
  config::Config merged;
  merged.Seed = std::string(64, 'c');
  admin::TokenStore tokens{600s, 300s};
  auto adm = std::make_shared<admin::Admin>(rt_.GetExecutor(), file, &merged, nullptr, "v9", &tokens);
  auto conf = std::make_shared<client::ClientConfig>(net_->Config());
  auto done = std::make_shared<Channel<Status>>(rt_.GetExecutor(), 1);
  Spawn(rt_.GetExecutor(), [](std::shared_ptr<admin::Admin> adm, client::Account acct,
                              std::shared_ptr<client::ClientConfig> conf,
                              std::shared_ptr<Channel<Status>> done) -> awaitable<void> {
    auto s = co_await adm->StartVYXServer(acct, "__admin__", conf.get());
    done->TrySend(s);
  }(adm, *acct, conf, done));
  ASSERT_TRUE(Eventually([&] { return !adm->AdminAddr().empty(); }));
  std::string server = adm->AdminAddr();

  auto c = rt_.RunBlocking([](client::Account a, std::shared_ptr<client::ClientConfig> conf)
                               -> awaitable<Result<std::unique_ptr<admin::Client>>> {
    co_return co_await admin::Client::NewClient(a, conf.get());
  }(*acct, conf));
  ASSERT_TRUE(c) << c.error().Message();
  auto cli = std::move(*c);
  cli->SetReplyTimeout(1s);
  auto me = cli->GetMultiClient()->Address();
  // Every sub-client on both sides registered, so no copy is held.
  ASSERT_TRUE(net_->overlay().overlay()->WaitFor([&](const localnode::OverlayStats& st) {
    int n = 0;
    for (int i = 0; i < 4; ++i) {
      n += st.registrations.count(client::addIdentifier(server, i)) ? 1 : 0;
      n += st.registrations.count(client::addIdentifier(me, i)) ? 1 : 0;
    }
    return n == 8;
  }));
  auto call = [&](const std::string& method) {
    return rt_.RunBlocking([](admin::Client* cli, std::string to, std::string method)
                               -> awaitable<std::pair<Status, nlohmann::json>> {
      nlohmann::json out;
      auto s = co_await cli->RPCCall(to, method, nlohmann::json::object(), out);
      co_return std::pair{s, out};
    }(cli.get(), server, method));
  };
  // An unknown sender gets no answer at all.
  auto [s0, r0] = call("getInfo");
  ASSERT_FALSE(s0);
  EXPECT_EQ(s0.error().Message(), "wait for reply timeout");
  cli->SetReplyTimeout(10s);
  // An accepted client may ask for the info but not for the seed.
  ASSERT_TRUE(file->SetAcceptAddrs({"^" + me.substr(0, me.find('.'))}));
  auto [s1, r1] = call("getInfo");
  ASSERT_TRUE(s1) << s1.error().Message();
  EXPECT_EQ(r1["version"], "v9");
  auto [s2, r2] = call("getSeed");
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().Message(), "permission denied");
  // An administrator may.
  ASSERT_TRUE(file->SetAdminAddrs({me}));
  auto [s3, r3] = call("getSeed");
  ASSERT_TRUE(s3) << s3.error().Message();
  EXPECT_EQ(r3, std::string(64, 'c'));

  cli->GetMultiClient()->Close();
  adm->StopVYXServer();
  auto end = rt_.RunBlocking(done->Receive());
  ASSERT_TRUE(end);
  EXPECT_TRUE(*end);
  std::remove(path.c_str());
}

TEST_F(MultiTest, FullAcceptQueueDiscardsTheNewSession) {
  auto a = Start("alice");
  auto b = Start("bob");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(net_->overlay().overlay()->WaitFor([&](const localnode::OverlayStats& st) {
    return st.registrations.count(client::addIdentifier(a->Address(), 0)) &&
           st.registrations.count(client::addIdentifier(b->Address(), 0));
  }));
  ASSERT_TRUE(Eventually([&] { return a->GetClient(0) != nullptr; }));
  ASSERT_TRUE(b->Listen(std::nullopt));
  auto seen = std::make_shared<std::atomic<int>>(0);
  log::SetSink([seen](std::string_view line) {
    if (line.find("Accept session channel full, discard request...") != std::string_view::npos) ++*seen;
  });
  zeq::pb::Packet hs;
  hs.set_handshake(true);
  hs.set_window_size(4 << 20);
  hs.set_mtu(1300);
  hs.add_client_ids("__0__");
  // Nobody accepts: 128 sessions fill the queue, the 129th is discarded and leaves the table.
  for (int i = 0; i < 129; ++i) {
    auto id = fmt::format("q{:07d}", i);
    auto st = rt_.RunBlocking(SendSessionPacket(a, b->Address(), id, hs.SerializeAsString()));
    ASSERT_TRUE(st) << st.error().Message();
  }
  bool discarded = Eventually([&] { return seen->load() == 1; });
  log::SetSink(nullptr);
  ASSERT_TRUE(discarded);
  EXPECT_EQ(b->SessionCount(), 128u);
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
