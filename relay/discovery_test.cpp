// Candidate relays: metadata decoding, the overlay-address filter, the orders and the work pool,
// and gathering and filtering over the local ledger on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/log.h"
#include "base/runtime.h"
#include "client/account.h"
#include "client/wallet.h"
#include "relay/discovery.h"
#include "relay/measure.h"
#include "testing/localnet/rpc_server.h"

namespace karvel::relay {
namespace {

// Puts tcp + 1 in as the second port and leaves the price text unchecked, so a test can build
// metadata whose price does not parse.
std::string Meta(const std::string& ip, uint32_t tcp, const std::string& price = "0.001") {
  return CreateRawMetadata(0, {}, {}, ip, tcp, tcp + 1, price, "");
}

TEST(RelayCandidates, UndialableMetadataIsRefusedAndIPv6IsBracketed) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"", false},
                                         {"%%%", false},
                                         {Meta("", 30000), false},
                                         {Meta("10.1.2.3", 0), false},
                                         {Meta("10.1.2.3", 30000), true}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeCandidateMetadata(c.text).has_value(), c.ok);
  }
  EXPECT_EQ(JoinHostPort("10.1.2.3", 30000), "10.1.2.3:30000");
  EXPECT_EQ(JoinHostPort("2001:db8::1", 30000), "[2001:db8::1]:30000");

  // A refresh that finds nothing usable keeps the candidate's own metadata.
  Node n;
  n.Metadata = std::make_shared<const pb::ServiceMetadata>(*decodeCandidateMetadata(Meta("10.0.0.1", 1000)));
  EXPECT_EQ(refreshedMetadata(n, client::Subscription{}).ip(), "10.0.0.1");
  EXPECT_EQ(refreshedMetadata(n, Fail("query failed")).ip(), "10.0.0.1");
  EXPECT_EQ(refreshedMetadata(n, client::Subscription{.Meta = Meta("10.0.0.2", 1000)}).ip(), "10.0.0.2");
}

TEST(RelayCandidates, VyxFilterDecides) {
  auto f = nlohmann::json::parse(R"({"allow":[{"address":"a"},{"address":"b"}],"disallow":[{"address":"b"}]})")
               .get<VyxFilter>();
  auto onlyEmpty = nlohmann::json::parse(R"({"allow":[{"address":""}]})").get<VyxFilter>();
  VyxFilter denyOnly;
  denyOnly.Disallow = {{.Address = "x"}};
  struct Case {
    const VyxFilter* filter;
    std::string addr;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{&f, "a", true},
                                         {&f, "b", false},  // a disallow match wins over an allow match
                                         {&f, "c", false},
                                         {&f, "", true},  // an empty client
                                         {&onlyEmpty, "z", true},
                                         {&denyOnly, "x", false},
                                         {&denyOnly, "y", true},
                                         {nullptr, "y", true}}) {
    SCOPED_TRACE(c.addr);
    VyxClient who{.Address = c.addr};
    EXPECT_EQ(IsAllow(c.filter, &who), c.allowed);
  }
  EXPECT_FALSE(f.Empty());
  EXPECT_TRUE(onlyEmpty.Empty());
  EXPECT_TRUE(IsEmpty(nullptr));
  EXPECT_EQ(nlohmann::json(f).get<VyxFilter>().Disallow[0].Address, "b");
}

TEST(RelayCandidates, OrdersAndWorkPool) {
  Nodes ns;
  for (auto [d, b] : {std::pair{3.f, 10.f}, {1.f, 30.f}, {2.f, 20.f}}) {
    auto n = std::make_shared<Node>();
    n->Delay = d;
    n->Bandwidth = b;
    ns.push_back(n);
  }
  SortByDelay(ns);
  EXPECT_EQ((std::vector<float>{ns[0]->Delay, ns[1]->Delay, ns[2]->Delay}), (std::vector<float>{1, 2, 3}));
  SortByBandwidth(ns);
  EXPECT_EQ((std::vector<float>{ns[0]->Bandwidth, ns[1]->Bandwidth, ns[2]->Bandwidth}),
            (std::vector<float>{30, 20, 10}));

  // Every job runs, never more than the worker count at once.
  Runtime rt(4);
  std::atomic<int> running{0}, peak{0}, ran{0};
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto queue = std::make_shared<Channel<Job>>(ex, 1);
    auto wg = std::make_shared<WaitGroup>();
    TaskGroup tasks;
    WorkPool(ex, 3, queue, wg, tasks);
    for (int i = 0; i < 20; ++i) {
      // Counted before the job is sent: a worker could finish it first, and Wait might then see
      // zero too early. The job has no Done call of its own; the pool makes it.
      wg->Add(1);
      co_await queue->Send([&]() -> awaitable<void> {
        int now = ++running;
        int p = peak.load();
        // A failed exchange reloads p, so the loop ends when this job's count is stored or another
        // job has recorded one at least as high.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // Keeps the job in flight long enough for others to overlap with it, so that a pool
        // running too many would show in peak.
        co_await SleepFor(std::chrono::milliseconds(5));
        --running;
        ++ran;
      });
    }
    co_await wg->Wait();
    // Closing comes after the last job is done and before the wait for the workers, which go on
    // asking the queue for jobs until it is closed.
    queue->Close();
    co_await tasks.Wait();
  }());
  EXPECT_EQ(ran.load(), 20);
  EXPECT_LE(peak.load(), 3);
}

// Runs the gathering through a wallet that talks to one local node, so tests can set up
// subscribers in the ledger and then read back which queries were sent. The node's request counts
// add up over the whole test, so a test that gathers twice must expect the queries of both calls.
class RelayGather : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = localnet::LocalNet::Start(1);
    ASSERT_TRUE(n);
    net = std::move(*n);
    auto acct = client::NewAccount({});
    ASSERT_TRUE(acct);
    client::WalletConfig wc;
    wc.ScryptConfig.N = 1024;
    wc.SeedRPCServerAddr = client::StringArray(net->SeedURLs());
    auto w = client::NewWallet(*acct, &wc);
    ASSERT_TRUE(w);
    wallet = *w;
  }
  void AddRelays(int n) {
    for (int i = 0; i < n; ++i) {
      net->ledger()->Subscribe(kTopic, Addr(i), {.meta = Meta("10.0." + std::to_string(i / 250) + "." +
                                                                  std::to_string(i % 250 + 1),
                                                              20000 + i)});
    }
  }
  static std::string Addr(int i) { return "relay" + std::to_string(i) + ".abcdef"; }
  Result<Candidates> Gather(GatherOptions o) {
    o.topic = kTopic;
    o.serviceName = "reverse";
    return rt.RunBlocking(vyxFilterContext(Context::Background(), *wallet, o));
  }
  // The prefixes of the count queries, in order.
  std::vector<std::string> CountPrefixes() {
    std::vector<std::string> out;
    for (const auto& r : net->seed(0).RequestLog()) {
      if (r.method == "getsubscriberscount") out.push_back(r.params.value("subscriberHashPrefix", ""));
    }
    return out;
  }
  void ExpectTrueMetas(const Candidates& c) {
    auto subs = net->ledger()->Subscribers(kTopic);
    // at() throws for an address the ledger does not know, so this also catches invented ones. It
    // does not suit results with favourites or given texts, which differ from the ledger.
    for (const auto& a : c.addrs) EXPECT_EQ(c.metas.at(a), subs.at(a).meta) << a;
  }

  static constexpr const char* kTopic = "vesk_v1.reverse";
  // Declared first so that it is destroyed last, after the net and the wallet that were used with
  // it.
  Runtime rt{2};
  std::unique_ptr<localnet::LocalNet> net;
  std::shared_ptr<client::Wallet> wallet;
};

TEST_F(RelayGather, FewerThanAPageIsOneCountAndOnePageWithoutPrefix) {
  auto none = Gather({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "there is no service providers for reverse");
  AddRelays(3);
  auto c = Gather({.batchSize = 128});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->addrs.size(), 3u);
  ExpectTrueMetas(*c);
  EXPECT_EQ(CountPrefixes(), std::vector<std::string>{""});
  EXPECT_EQ(net->seed(0).Requests("getsubscribers"), 3);  // two probes (one per gathering) and one page
}

TEST_F(RelayGather, ManySubscribersArePagedByHashPrefix) {
  AddRelays(600);
  // The probe fills its page of 4, so the topic is split by prefix: 600 subscribers over 256
  // prefixes are about 2.3 each, and a few prefixes reach the target.
  auto c = Gather({.batchSize = 4});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_GE(c->addrs.size(), 4u);
  ExpectTrueMetas(*c);
  auto prefixes = CountPrefixes();
  ASSERT_FALSE(prefixes.empty());
  EXPECT_LT(prefixes.size(), 20u);
  // The jump needs index 3 at the earliest: with nothing found, 4 / (1 / 3) = 12 exceeds 8 after
  // the third prefix, while 4 / (1 / 2) = 8 after the second does not.
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    // The random keys can leave the first prefixes walked (nearly) empty; the walk then ends with
    // one page over the whole topic, after at least three of them.
    if (i + 1 == prefixes.size() && i >= 3 && prefixes[i].empty()) continue;
    EXPECT_EQ(prefixes[i].size(), 2u) << "one byte in hex, prefix " << i << " of " << prefixes.size();
  }
}

TEST_F(RelayGather, SparsePrefixesJumpToOneWholeTopicPage) {
  AddRelays(40);  // about 0.16 per prefix: the first prefix already calls for the jump
  auto c = Gather({.batchSize = 32});
  ASSERT_TRUE(c) << c.error().Message();
  auto prefixes = CountPrefixes();
  // The jump follows the first prefix if it yields at most two subscribers: (32 - 2) / 3 = 10 is
  // above 8, (32 - 3) / 4 = 7.25 is not. At 0.16 expected per prefix, more than two are rare.
  ASSERT_EQ(prefixes.size(), 2u);
  EXPECT_EQ(prefixes[0].size(), 2u);
  EXPECT_EQ(prefixes[1], "");
  EXPECT_GE(c->addrs.size(), 8u);  // the last page has 8, the first 32
  ExpectTrueMetas(*c);
}

TEST_F(RelayGather, AllowListAndFavourites) {
  AddRelays(3);
  VyxFilter f;
  // The trailing entry has no address and is skipped without a query, so the two ledger addresses
  // are the only ones looked up.
  f.Allow = {{.Address = Addr(0)}, {.Address = "given", .Metadata = "given-meta"}, {.Address = Addr(1)}, {}};
  // Limited to one failure, which falls on the first address because the list is queried one entry
  // at a time, in order.
  net->seed(0).SetFault("getsubscription", localnet::Fault{.errorCode = -1, .errorMessage = "boom", .times = 1});
  auto c = Gather({.vyxFilter = &f});
  ASSERT_TRUE(c) << c.error().Message();
  // The first query failed and its entry was skipped; the given text was used without a query.
  EXPECT_EQ(c->metas, (std::map<std::string, std::string>{{"given", "given-meta"},
                                                          {Addr(1), net->ledger()->Subscribers(kTopic)[Addr(1)].meta}}));
  EXPECT_EQ(net->seed(0).Requests("getsubscription"), 2);
  EXPECT_EQ(net->seed(0).Requests("getsubscribers"), 0);

  VyxFilter nobody;
  nobody.Allow = {{.Address = Addr(0)}};
  net->seed(0).SetFault("getsubscription", localnet::Fault{.errorCode = -1, .errorMessage = "boom"});
  auto none = Gather({.vyxFilter = &nobody});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "none of the VYX address whitelist can provide service");
  net->seed(0).ClearFaults();

  // Favourites join the chain-wide search and replace a gathered text.
  auto dir = std::filesystem::temp_directory_path() / ("relay-fav-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  storage::MeasureStorage store(dir.string(), kTopic);
  // Filed under its IP but merged by its address, so it takes relay 2's place and the total stays
  // at three. Gathering passes its text on undecoded.
  ASSERT_TRUE(store.AddFavoriteNode("10.9.9.9", {.IP = "10.9.9.9", .Address = Addr(2), .Metadata = "fav",
                                                 .MinBandwidth = 5}));
  auto withFav = Gather({.store = &store});
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(withFav);
  EXPECT_EQ(withFav->addrs.size(), 3u);
  EXPECT_EQ(withFav->metas.at(Addr(2)), "fav");
}

TEST(RelayFilter, EachFilterAlone) {
  Runtime rt(1);
  std::map<std::string, std::string> metas = {
      {"cheap", Meta("10.1.0.1", 1000, "0.001")},
      {"atmax", Meta("10.1.0.2", 1000, "0.01,0.02")},
      {"backdear", Meta("10.1.0.3", 1000, "0.001,0.03")},  // exit-to-entry above the second maximum
      {"dear", Meta("10.1.0.4", 1000, "0.5")},
      {"broken", "%%%"},
      {"empty", ""},
      {"badprice", Meta("10.1.0.5", 1000, "lots")},
      {"v6", Meta("2001:db8::7", 1000, "0.001")},
  };
  std::vector<std::string> addrs;
  for (auto& [a, m] : metas) addrs.push_back(a);
  auto names = [](const Nodes& ns) {
    std::set<std::string> out;
    for (auto& n : ns) out.insert(n->Address);
    return out;
  };
  // atmax equals both limits and passes, since the comparison includes the maximum; backdear fails
  // on 0.03 against 0.02 although its first price is low.
  FilterOptions base{.maxPrice = "0.01,0.02"};
  EXPECT_EQ(names(rt.RunBlocking(filterSubscribers(addrs, metas, base))),
            (std::set<std::string>{"cheap", "atmax", "v6"}));

  VyxFilter deny;
  deny.Disallow = {{.Address = "cheap"}};
  auto o = base;
  o.vyxFilter = &deny;
  EXPECT_EQ(names(rt.RunBlocking(filterSubscribers(addrs, metas, o))), (std::set<std::string>{"atmax", "v6"}));

  geo::IPFilter ipf;
  ipf.Disallow = {{.IP = "10.1.0.0/16"}};
  o = base;
  o.ipFilter = &ipf;
  EXPECT_EQ(names(rt.RunBlocking(filterSubscribers(addrs, metas, o))), (std::set<std::string>{"v6"}));

  auto dir = std::filesystem::temp_directory_path() / ("relay-avoid-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  storage::MeasureStorage store(dir.string(), "vesk_v1.reverse");
  for (int i = 1; i <= 4; ++i) {
    std::string ip = "10.1.7." + std::to_string(i);
    store.AddAvoidNode(ip, {.IP = ip, .Address = "x" + std::to_string(i)});
  }
  o = base;
  o.store = &store;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto kept = names(rt.RunBlocking(filterSubscribers(addrs, metas, o)));
  // The sink holds a reference to lines, so it is taken out before that vector goes out of scope.
  log::SetSink(nullptr);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(kept, (std::set<std::string>{"v6"}));
  bool logged = false;
  for (auto& l : lines) logged |= l.find("disallow avoid subnet: 10.1.0.0/16, ip: 10.1.0.1") != std::string::npos;
  EXPECT_TRUE(logged);

  // Nodes carry what they were decoded from.
  auto ns = rt.RunBlocking(filterSubscribers({"cheap"}, metas, base));
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(ns[0]->MetadataRaw, metas["cheap"]);
  EXPECT_EQ(ns[0]->Metadata->tcp_port(), 1000u);
  EXPECT_EQ(ns[0]->Delay, 0.f);
}

}  // namespace
}  // namespace karvel::relay

namespace karvel::relay {
namespace {

// Loopback listeners that accept and drop, standing in for relays' TCP ports.
struct Listeners {
  std::vector<std::unique_ptr<TcpListener>> ls;
  std::vector<uint16_t> ports;
  Listeners(Executor ex, int n) {
    for (int i = 0; i < n; ++i) {
      // Port 0 lets the system pick a free port; the number after the last colon of the bound
      // address is the one it chose.
      auto l = TcpListener::Listen(ex, "127.0.0.1:0");
      EXPECT_TRUE(l);
      auto a = (*l)->Addr();
      ports.push_back(static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
      ls.push_back(std::move(*l));
    }
  }
};

// Takes a port the system has just handed out and gives it up again, so a dial there is refused as
// long as nothing else has bound it.
uint16_t ClosedPort(Executor ex) {
  auto l = TcpListener::Listen(ex, "127.0.0.1:0");
  auto a = (*l)->Addr();
  (*l)->Close();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// A dial function that waits per port before a real loopback dial, and records the peak of
// dials at once.
struct SlowDialer {
  // Filled before the measurement starts: concurrent dials read it without a lock.
  std::map<uint16_t, std::chrono::milliseconds> wait;
  std::atomic<int> running{0}, peak{0}, calls{0};
  // The returned function refers to this object, so the dialer must outlive each measurement that
  // uses it.
  client::DialContextFunc Func() {
    return [this](Context, std::string, std::string address) -> awaitable<Result<tcp::socket>> {
      ++calls;
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
      if (auto it = wait.find(port); it != wait.end()) co_await SleepFor(it->second);
      tcp::socket s(co_await asio::this_coro::executor);
      // use_tuple hands back the error as a value, so a refused connection reaches the decrement
      // below instead of leaving by exception.
      auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
      --running;
      if (ec) co_return Fail(ec.message());
      co_return std::move(s);
    };
  }
};

// The port goes into the address, which is how the tests tell which listener a result stands for.
// A port given twice makes two nodes with the same address.
Nodes NodesAt(const std::vector<uint16_t>& ports) {
  Nodes out;
  for (auto p : ports) {
    auto n = std::make_shared<Node>();
    n->Address = "relay." + std::to_string(p);
    n->Metadata = std::make_shared<const pb::ServiceMetadata>(*decodeCandidateMetadata(Meta("127.0.0.1", p)));
    out.push_back(n);
  }
  return out;
}

TEST(RelayDelay, FastestFirstUnreachableDroppedAndBounded) {
  Runtime rt(4);
  Listeners l(rt.GetExecutor(), 3);
  auto closed = ClosedPort(rt.GetExecutor());
  using std::chrono::milliseconds;
  SlowDialer dialer;
  // The pauses are far apart so that small timing noise does not change the order: 10, 150, then
  // 300 ms. The closed port has none and fails fast, so ranking it instead of dropping it would
  // show.
  dialer.wait = {{l.ports[0], milliseconds(300)}, {l.ports[1], milliseconds(10)}, {l.ports[2], milliseconds(150)},
                 {closed, milliseconds(0)}};
  auto ports = l.ports;
  ports.push_back(closed);
  auto got = rt.RunBlocking(measureDelay(Context::Background(), NodesAt(ports), 64, 32, milliseconds(5000),
                                         dialer.Func()));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Address, "relay." + std::to_string(l.ports[1]));
  EXPECT_EQ(got[1]->Address, "relay." + std::to_string(l.ports[2]));
  EXPECT_EQ(got[2]->Address, "relay." + std::to_string(l.ports[0]));
  EXPECT_GE(got[2]->Delay, 300.f);

  // keep cuts the list; a probe longer than the time-out is dropped.
  auto kept = rt.RunBlocking(measureDelay(Context::Background(), NodesAt(l.ports), 64, 1, milliseconds(200),
                                          dialer.Func()));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->Address, "relay." + std::to_string(l.ports[1]));

  // The system dialer: reachable ports answer, a closed one is dropped.
  auto plain = rt.RunBlocking(measureDelay(Context::Background(), NodesAt(ports), 64, 32, milliseconds(5000), nullptr));
  EXPECT_EQ(plain.size(), 3u);

  // No more probes at once than workers.
  SlowDialer slow;
  // Twelve nodes share one listener, so the wait map ends up with one entry. Three workers at 20
  // ms a probe need at least four rounds, and equal addresses must not be merged.
  std::vector<uint16_t> many(12, l.ports[0]);
  for (auto p : many) slow.wait[p] = milliseconds(20);
  auto all = rt.RunBlocking(measureDelay(Context::Background(), NodesAt(many), 3, 32, milliseconds(5000), slow.Func()));
  EXPECT_EQ(all.size(), 12u);
  EXPECT_LE(slow.peak.load(), 3);
}

}  // namespace
}  // namespace karvel::relay
