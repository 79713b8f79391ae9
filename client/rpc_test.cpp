#include "client/rpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "chain/common/uint160.h"
#include "chain/transaction/builders.h"
#include "client/errors.h"
#include "client/resolver.h"
#include "client/wallet.h"
#include "testing/localnet/rpc_server.h"

namespace karvel::client {
namespace {

using localnet::Fault;
using localnet::LocalNet;
using localnet::RpcServer;
using nlohmann::json;

// Captures the process log for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  bool Contains(std::string_view text) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class RPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = LocalNet::Start(3);
    ASSERT_TRUE(n) << n.error().Message();
    net = std::move(*n);
  }
  void TearDown() override { net->Close(); }

  RPCConfig Seeds(std::vector<std::string> urls, int32_t concurrency, int32_t timeoutMs = 10000) {
    return RPCConfig(StringArray(std::move(urls)), timeoutMs, concurrency);
  }

  template <typename T>
  T Run(awaitable<T> a) {
    return rt.RunBlocking(std::move(a));
  }

  Runtime rt{2};
  std::unique_ptr<LocalNet> net;
};

TEST_F(RPCTest, EmptySeedListFailsWithoutRequests) {
  RPCConfig conf = Seeds({}, 0);
  auto r = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "all rpc request failed");
  EXPECT_EQ(CodeOf(r.error()), -50001);
  for (size_t i = 0; i < net->SeedCount(); ++i) EXPECT_EQ(net->seed(i).Requests(), 0);
}

TEST_F(RPCTest, RequestShape) {
  RPCConfig conf = Seeds({net->seed(0).URL()}, 1);
  net->ledger()->SetHeight(77);
  auto h = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, 77);
  auto log = net->seed(0).RequestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw, R"({"id":"karvel-client","method":"getlatestblockheight","params":{}})");

  auto n = Run(GetSubscriptionContext(Context::Background(), "topic", "sub", &conf));
  ASSERT_TRUE(n);
  log = net->seed(0).RequestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].body, json::parse(R"({"id":"karvel-client","method":"getsubscription",
                                         "params":{"topic":"topic","subscriber":"sub"}})"));
  EXPECT_FALSE(log[1].body.contains("jsonrpc"));
}

TEST_F(RPCTest, ErrorAnswerDecidesAndLaterSeedsAreNotAsked) {
  net->seed(0).SetFault("", Fault{.errorCode = 42002, .errorMessage = "INVALID PARAMS", .errorData = "x"});
  RPCConfig conf = Seeds({net->seed(0).URL(), net->seed(1).URL()}, 1);
  auto r = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "INVALID PARAMS: x");
  EXPECT_EQ(CodeOf(r.error()), 42002);
  EXPECT_EQ(net->seed(0).Requests(), 1);
  EXPECT_EQ(net->seed(1).Requests(), 0);

  // Without data the text is the message alone; a code alone is an error answer too.
  net->seed(0).SetFault("", Fault{.errorCode = 7});
  r = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "");
  EXPECT_EQ(CodeOf(r.error()), 7);
  net->seed(0).SetFault("", Fault{.errorMessage = "only message"});
  r = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "only message");
  EXPECT_EQ(CodeOf(r.error()), 0);
  EXPECT_EQ(net->seed(1).Requests(), 0);
}

TEST_F(RPCTest, UndecodableOrFailedAnswersPassToTheNextSeed) {
  struct Case {
    std::string name;
    Fault fault;
    std::string logged;  // a piece of the line the worker logs
  };
  std::vector<Case> cases = {
      {"html error page", Fault{.garbage = true}, "parse error"},
      {"dropped connection", Fault{.drop = true}, "Post \"" + net->seed(0).URL() + "\""},
      {"answer that is not an object", Fault{.rawBody = "[1,2]"}, "cannot decode array into answer"},
      {"error member of the wrong type", Fault{.rawBody = R"({"error":"boom"})"}, "answer error"},
      {"result of the wrong type", Fault{.rawBody = R"({"result":"tall"})"}, "cannot decode string"},
  };
  net->ledger()->SetHeight(5);
  RPCConfig conf = Seeds({net->seed(0).URL(), net->seed(1).URL()}, 1);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    int before0 = net->seed(0).Requests(), before1 = net->seed(1).Requests();
    net->seed(0).SetFault("", tc.fault);
    auto h = Run(GetHeightContext(Context::Background(), &conf));
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(*h, 5);
    EXPECT_EQ(net->seed(0).Requests(), before0 + 1);
    EXPECT_EQ(net->seed(1).Requests(), before1 + 1);
    EXPECT_TRUE(logs.Contains(tc.logged)) << tc.logged;
  }
}

TEST_F(RPCTest, AllFailingGivesCodeMinus50001) {
  net->seed(0).SetFault("", Fault{.drop = true});
  net->seed(1).SetFault("", Fault{.garbage = true});
  RPCConfig conf = Seeds({net->seed(0).URL(), net->seed(1).URL(), "ftp://127.0.0.1:1", "http://"}, 0);
  LogCapture logs;
  auto r = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "all rpc request failed");
  EXPECT_EQ(CodeOf(r.error()), -50001);
  EXPECT_TRUE(logs.Contains("unsupported protocol scheme \"ftp\""));
  EXPECT_TRUE(logs.Contains("no Host"));
}

// A user name and password in a seed URL never reach the log or an error text.
TEST_F(RPCTest, CredentialsInSeedURLsAreNeverShown) {
  const std::string seed = net->seed(0).URL();
  const std::string hostPort = seed.substr(seed.find("://") + 3);
  net->seed(0).SetFault("", Fault{.drop = true});
  const std::vector<std::string> urls = {
      "http://alice:s3cret@" + hostPort,          // dropped by the server
      "http://alice:s3cret@127.0.0.1:1/path",    // nobody listens
      "ftp://alice:s3cret@127.0.0.1:1",          // unsupported scheme
      "alice:s3cret@127.0.0.1:1",                // no scheme at all
      "http://alice:s3cret@",                    // no host
      "http://alice:s3cret@127.0.0.1:x",         // bad port
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    LogCapture logs;
    RPCConfig conf = Seeds({url}, 1, 3000);
    auto r = Run(GetHeightContext(Context::Background(), &conf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(logs.Contains("xxxxx@"));
    EXPECT_FALSE(logs.Contains("alice"));
    EXPECT_FALSE(logs.Contains("s3cret"));
  }
  // A seed URL with credentials still works.
  net->seed(0).ClearFaults();
  net->ledger()->SetHeight(8);
  RPCConfig conf = Seeds({"http://alice:s3cret@" + hostPort}, 1);
  auto h = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, 8);
}

TEST_F(RPCTest, ConcurrencyZeroAsksAllAtOnceAndFirstAnswerWins) {
  RpcServer& slow = net->seed(0);
  RpcServer& failing = net->seed(1);
  RpcServer& good = net->seed(2);
  slow.SetFault("", Fault{.delay = std::chrono::seconds(60)});
  failing.SetFault("", Fault{.drop = true});
  // The good seed holds its answer until the other two have their requests: all three went out
  // before anything was answered.
  good.SetFault("", Fault{.before = [&] {
                  slow.WaitForRequests(1);
                  failing.WaitForRequests(1);
                }});
  net->ledger()->SetHeight(4242);
  RPCConfig conf = Seeds({slow.URL(), failing.URL(), good.URL()}, 0);
  auto h = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, 4242);
  EXPECT_EQ(slow.Requests(), 1);
  EXPECT_EQ(failing.Requests(), 1);
  EXPECT_EQ(good.Requests(), 1);
}

TEST_F(RPCTest, ConcurrencyOneAsksInListOrder) {
  net->seed(0).SetFault("", Fault{.drop = true});
  net->seed(1).SetFault("", Fault{.drop = true});
  RPCConfig conf = Seeds({net->seed(0).URL(), net->seed(1).URL(), net->seed(2).URL()}, 1);
  auto h = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(net->seed(0).Requests(), 1);
  EXPECT_EQ(net->seed(1).Requests(), 1);
  EXPECT_EQ(net->seed(2).Requests(), 1);
}

TEST_F(RPCTest, RequestTimeOutMovesToTheNextSeed) {
  net->seed(0).SetFault("", Fault{.delay = std::chrono::seconds(60)});
  net->ledger()->SetHeight(9);
  RPCConfig conf = Seeds({net->seed(0).URL(), net->seed(1).URL()}, 1, 200);
  LogCapture logs;
  auto h = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, 9);
  EXPECT_TRUE(logs.Contains("context deadline exceeded"));
}

TEST_F(RPCTest, CallerContextEndFailsWithCodeMinus50003) {
  // Cancelled while the request is held by the server.
  auto [ctx, cancel] = WithCancel(Context::Background());
  net->seed(0).SetFault("", Fault{.delay = std::chrono::seconds(60), .before = [c = cancel] { c(); }});
  RPCConfig conf = Seeds({net->seed(0).URL(), net->seed(1).URL()}, 1);
  auto r = Run(GetHeightContext(ctx, &conf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(CodeOf(r.error()), -50003);
  EXPECT_EQ(net->seed(1).Requests(), 0);

  // A deadline that passes while the request waits.
  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto d = Run(GetHeightContext(dctx, &conf));
  dcancel();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "context deadline exceeded");
  EXPECT_EQ(CodeOf(d.error()), -50003);
  EXPECT_TRUE(d.error().Timeout());
}

TEST_F(RPCTest, AnswerMembersMatchWithoutRegardToCase) {
  RPCConfig conf = Seeds({net->seed(0).URL()}, 1);
  net->seed(0).SetFault("", Fault{.rawBody = R"({"RESULT":{"ADDR":"h:1","RpcAddr":"r:2","PUBKEY":"ab","Id":"n1"},
                                                "Error":null})"});
  auto node = Run(GetWsAddrContext(Context::Background(), "client", &conf));
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(*node, (Node{"h:1", "r:2", "ab", "n1"}));

  net->seed(0).SetFault("", Fault{.rawBody = R"({"ERROR":{"CODE":-45022,"MESSAGE":"nope","DATA":"d"}})"});
  auto err = Run(GetWsAddrContext(Context::Background(), "client", &conf));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "nope: d");
  EXPECT_EQ(CodeOf(err.error()), -45022);

  net->seed(0).SetFault("", Fault{.rawBody = R"({"result":{"SyncState":"PERSIST_FINISHED","HEIGHT":12}})"});
  auto state = Run(GetNodeStateContext(Context::Background(), &conf));
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->SyncState, "PERSIST_FINISHED");
  EXPECT_EQ(state->Height, 12);
}

TEST_F(RPCTest, SubscribersResultShapes) {
  RPCConfig conf = Seeds({net->seed(0).URL()}, 1);
  net->seed(0).SetFault("", Fault{.rawBody = R"({"result":{"subscribers":["a.1","b.2"]}})"});
  auto s = Run(GetSubscribersContext(Context::Background(), "t", 0, 10, false, false, {}, &conf));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->subscribers.Map(), (std::map<std::string, std::string>{{"a.1", ""}, {"b.2", ""}}));
  EXPECT_EQ(s->subscribersInTxPool.Len(), 0u);

  struct Bad {
    std::string body;
    bool meta, txPool;
  };
  std::vector<Bad> bad = {
      {R"({"result":{"subscribers":{"a":1}}})", true, false},
      {R"({"result":{"subscribers":["a"]}})", true, false},
      {R"({"result":{"subscribers":{"a":"m"}}})", false, false},
      {R"({"result":{}})", false, false},
      {R"({"result":{"subscribers":[]}})", false, true},
      {R"({"result":{"subscribers":[],"subscribersInTxPool":[3]}})", false, true},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    net->seed(0).SetFault("", Fault{.rawBody = b.body});
    auto r = Run(GetSubscribersContext(Context::Background(), "t", 0, 10, b.meta, b.txPool, {}, &conf));
    EXPECT_FALSE(r);
  }
}

TEST_F(RPCTest, NoncePicksThePoolNonceOnlyWhenAskedAndLarger) {
  RPCConfig conf = Seeds({net->seed(0).URL()}, 1);
  struct Case {
    uint64_t nonce, pool;
    bool txPool;
    int64_t want;
  };
  for (auto c : {Case{5, 7, true, 7}, Case{5, 7, false, 5}, Case{9, 7, true, 9}, Case{9, 7, false, 9}}) {
    net->ledger()->SetNonce("VYXaddr", c.nonce, c.pool);
    auto n = Run(GetNonceContext(Context::Background(), "VYXaddr", c.txPool, &conf));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.want) << c.nonce << "/" << c.pool << " pool=" << c.txPool;
  }
}

TEST_F(RPCTest, QueriesAgainstTheLedger) {
  RPCConfig conf = Seeds({net->seed(0).URL()}, 1);
  auto& ledger = *net->ledger();
  auto bg = Context::Background();

  ledger.SetBalance("VYXrich", "12.5");
  auto bal = Run(GetBalanceContext(bg, "VYXrich", &conf));
  ASSERT_TRUE(bal) << bal.error().Message();
  EXPECT_EQ(bal->Int64(), 1250000000);
  auto none = Run(GetBalanceContext(bg, "VYXpoor", &conf));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Int64(), 0);
  ledger.SetBalance("VYXodd", "1.123456789");
  auto odd = Run(GetBalanceContext(bg, "VYXodd", &conf));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "unsupported precision");

  ledger.Subscribe("relay", "b.key", {.meta = "mb"});
  ledger.Subscribe("relay", "a.key", {.meta = "ma"});
  ledger.Subscribe("relay", "p.key", {.meta = "mp", .inTxPool = true});
  auto subs = Run(GetSubscribersContext(bg, "relay", 0, 100, true, true, {}, &conf));
  ASSERT_TRUE(subs) << subs.error().Message();
  EXPECT_EQ(subs->subscribers.Map(), (std::map<std::string, std::string>{{"a.key", "ma"}, {"b.key", "mb"}}));
  EXPECT_EQ(subs->subscribersInTxPool.Map(), (std::map<std::string, std::string>{{"p.key", "mp"}}));
  auto page = Run(GetSubscribersContext(bg, "relay", 1, 1, false, false, {}, &conf));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->subscribers.Map(), (std::map<std::string, std::string>{{"b.key", ""}}));
  auto count = Run(GetSubscribersCountContext(bg, "relay", {}, &conf));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
  auto params = net->seed(0).RequestLog().back().params;
  EXPECT_EQ(params, json::parse(R"({"topic":"relay","subscriberHashPrefix":""})"));

  ledger.Subscribe("relay", "c.key", {.meta = "mc", .expiresAt = 900});
  auto sub = Run(GetSubscriptionContext(bg, "relay", "c.key", &conf));
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, (Subscription{"mc", 900}));
  auto missing = Run(GetSubscriptionContext(bg, "relay", "nobody", &conf));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Subscription{});

  ledger.SetRegistrant("alice", {.registrant = "abcd", .expiresAt = 1000});
  auto reg = Run(GetRegistrantContext(bg, "alice", &conf));
  ASSERT_TRUE(reg);
  EXPECT_EQ(*reg, (Registrant{"abcd", 1000}));
  auto free = Run(GetRegistrantContext(bg, "bob", &conf));
  ASSERT_TRUE(free);
  EXPECT_EQ(free->registrant, "");

  localnet::NodeAddr node{"127.0.0.1:4000", "127.0.0.1:4001", "aa", "id1"};
  net->SetWsAddr("me.key", node);
  auto ws = Run(GetWsAddrContext(bg, "me.key", &conf));
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(*ws, (Node{"127.0.0.1:4000", "127.0.0.1:4001", "aa", "id1"}));

  net->seed(0).SetSyncState("SYNC_STARTED");
  auto st = Run(GetNodeStateContext(bg, &conf));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->SyncState, "SYNC_STARTED");

  // The ledger takes only what a node would: signed, with the sender's next nonce, funded.
  auto payer = NewWallet(*NewAccount({}), WalletConfig{});
  ASSERT_TRUE(payer);
  ledger.SetNonce((*payer)->Address(), 3, 0);
  ledger.SetBalance((*payer)->Address(), "1");
  chain::common::Uint160 recipient;
  auto tx = chain::transaction::NewTransferAssetTransaction((*payer)->ProgramHash(), recipient, 3,
                                                            chain::common::Fixed64(5), chain::common::Fixed64(0));
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*payer)->SignTransaction(*tx));
  auto hash = Run(SendRawTransactionContext(bg, *tx, &conf));
  ASSERT_TRUE(hash) << hash.error().Message();
  auto txs = ledger.Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(*hash, txs[0].hash);
  EXPECT_EQ(txs[0].hash, tx->Hash().ToHexString());
}

TEST_F(RPCTest, HttpDialHookIsUsed) {
  std::atomic<int> dials{0};
  RPCConfig conf = Seeds({"http://seed.invalid:1"}, 1);
  uint16_t port = net->seed(0).Port();
  conf.HttpDialContext = [&dials, port](Context, std::string network, std::string address)
      -> awaitable<Result<tcp::socket>> {
    ++dials;
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(address, "seed.invalid:1");
    tcp::socket s(co_await asio::this_coro::executor);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto [ec] = co_await s.async_connect(ep, use_tuple);
    if (ec) co_return Fail(ec.message());
    co_return std::move(s);
  };
  net->ledger()->SetHeight(3);
  auto h = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, 3);
  EXPECT_EQ(dials.load(), 1);
}

TEST_F(RPCTest, TlsFailureIsAFailedRequest) {
  // An https URL at a plain HTTP server: the handshake fails, is logged, and the next seed answers.
  net->ledger()->SetHeight(6);
  std::string tlsURL = "https://127.0.0.1:" + std::to_string(net->seed(0).Port());
  RPCConfig conf = Seeds({tlsURL, net->seed(1).URL()}, 1);
  LogCapture logs;
  auto h = Run(GetHeightContext(Context::Background(), &conf));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, 6);
  EXPECT_TRUE(logs.Contains("Post \"" + tlsURL + "\": tls handshake"));
  EXPECT_EQ(net->seed(0).Requests(), 0);
}

// Many calls at once on a pool of threads, against a dropping, a stalled and a good seed, some of
// them cancelled by their caller at once: each ends with the good answer or with -50003, and the
// abandoned requests leave nothing behind.
TEST_F(RPCTest, ManyConcurrentCallsWithAbandonedRequests) {
  Runtime pool(4);
  net->seed(0).SetFault("", Fault{.drop = true});
  net->seed(1).SetFault("", Fault{.delay = std::chrono::seconds(60)});
  net->ledger()->SetHeight(31);
  RPCConfig conf = Seeds({net->seed(0).URL(), net->seed(1).URL(), net->seed(2).URL()}, 0);
  constexpr int kCalls = 40;
  std::vector<std::future<Result<int32_t>>> results;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < kCalls; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (i % 4 == 3) cancel();
    cancels.push_back(cancel);
    auto p = std::make_shared<std::promise<Result<int32_t>>>();
    results.push_back(p->get_future());
    asio::co_spawn(pool.GetExecutor(), GetHeightContext(ctx, &conf),
                   [p](std::exception_ptr e, Result<int32_t> r) {
                     if (e) {
                       p->set_value(Fail("exception"));
                     } else {
                       p->set_value(std::move(r));
                     }
                   });
  }
  int good = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto r = results[i].get();
    if (r) {
      EXPECT_EQ(*r, 31);
      ++good;
    } else {
      EXPECT_EQ(CodeOf(r.error()), -50003) << r.error().Message();
      EXPECT_EQ(i % 4, 3);
    }
  }
  EXPECT_GE(good, kCalls - kCalls / 4);
  for (auto& c : cancels) c();
}

// A resolver that answers from a table, or fails.
class TableResolver : public Resolver {
 public:
  std::function<Result<std::string>(const std::string&)> f;
  Result<std::string> Resolve(const std::string& a) override { return f(a); }
  awaitable<Result<std::string>> ResolveContext(Context, std::string a) override { co_return f(a); }
};

TEST(Resolvers, Chain) {
  Runtime rt(1);
  auto bg = Context::Background();
  auto same = rt.RunBlocking(ResolveDestN(bg, "dest", {}, 16));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "dest");

  auto endless = std::make_shared<TableResolver>();
  int counter = 0;
  endless->f = [&counter](const std::string&) -> Result<std::string> { return "next" + std::to_string(++counter); };
  auto deep = rt.RunBlocking(ResolveDestN(bg, "dest", {endless}, 16));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), ErrResolveLimit);

  auto once = std::make_shared<TableResolver>();
  once->f = [](const std::string& a) -> Result<std::string> { return a == "name" ? "key" : ""; };
  auto r = rt.RunBlocking(ResolveDestN(bg, "name", {once}, 16));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "key");

  auto failing = std::make_shared<TableResolver>();
  failing->f = [](const std::string&) -> Result<std::string> { return Fail("lookup failed"); };
  LogCapture logs;
  auto dests = rt.RunBlocking(ResolveDests(bg, {"x"}, {failing}, 16));
  ASSERT_FALSE(dests);
  EXPECT_EQ(dests.error(), ErrInvalidDestination);
  EXPECT_TRUE(logs.Contains("lookup failed"));
  auto empty = rt.RunBlocking(ResolveDests(bg, {}, {failing}, 16));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace karvel::client
