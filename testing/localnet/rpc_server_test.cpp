/*
 * Exercises the local seed RPC server over real loopback HTTP and compares its JSON answers with
 * the ledger behind it. A fixture test gets a fresh network with one seed, sends requests through
 * Post or Call, and then reads the ledger or the server's request counters to see what the request
 * did. Ledger state that a test sets directly shows up in later answers, so the set-up has to come
 * before the call that reads it. The lifecycle test stands apart: it builds its own ledger and
 * servers, and closes them while client threads keep connecting.
 */
#include "testing/localnet/rpc_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

#include "chain/common/bytes.h"
#include "chain/crypto/hash.h"
#include "chain/transaction/builders.h"
#include "chain/transaction/testutil_test.h"

namespace karvel::localnet {
namespace {

using nlohmann::json;

class RpcServerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use net without a null
  // check.
  void SetUp() override {
    auto n = LocalNet::Start(1);
    ASSERT_TRUE(n) << n.error().Message();
    net = std::move(*n);
  }

  // One POST; nullopt when no answer came.
  std::optional<std::string> Post(const std::string& body) {
    // A new client per request means a connection the server dropped cannot spoil the next
    // request.
    httplib::Client cli("127.0.0.1", net->seed(0).Port());
    cli.set_read_timeout(20, 0);
    auto res = cli.Post("/", body, "application/json");
    if (!res) return std::nullopt;
    return res->body;
  }
  // Without an answer this returns a null json. Indexing that by key gives null again, so a
  // missing answer fails the caller's comparison instead of throwing. A body that is not JSON does
  // throw.
  json Call(const std::string& method, json params = json::object()) {
    auto body = Post(json{{"id", "t"}, {"method", method}, {"params", params}}.dump());
    if (!body) return json();
    return json::parse(*body);
  }

  std::unique_ptr<LocalNet> net;
};

TEST_F(RpcServerTest, ErrorAnswersOfTheServerItself) {
  struct Case {
    std::string body;
    int code;
  };
  // The codes from -32700 to -32601 are the standard JSON-RPC ones for unparsable text, bad params
  // and an unknown method. The number of rows feeds the counter check after the loop, so a new row
  // changes that too.
  for (const auto& c : std::vector<Case>{
           {R"({"id":"t","method":"nosuchmethod","params":{}})", -32601},
           {"not json", -32700},
           {R"({"id":"t","method":"getbalancebyaddr","params":{}})", -32602},
           {R"({"id":"t","method":"getbalancebyaddr","params":{"address":5}})", -32602},
           {R"({"id":"t","method":"getwsaddr","params":{"address":"nobody"}})", -45022},
           {R"({"id":"t","method":"sendrawtransaction","params":{"tx":"zz"}})", -45020},
           {R"({"id":"t","method":"sendrawtransaction","params":{"tx":"ffff"}})", -45020},
       }) {
    SCOPED_TRACE(c.body);
    auto body = Post(c.body);
    ASSERT_TRUE(body);
    auto j = json::parse(*body);
    EXPECT_EQ(j["error"]["code"], c.code);
    EXPECT_FALSE(j.contains("result"));
  }
  // Refused requests count as well, even the body that is not JSON: seven rows give 7, and the two
  // rows naming getbalancebyaddr give 2.
  EXPECT_EQ(net->seed(0).Requests(), 7);
  EXPECT_EQ(net->seed(0).Requests("getbalancebyaddr"), 2);
}

TEST_F(RpcServerTest, FaultsCountDownAndFallBackToMethodless) {
  net->ledger()->SetHeight(3);
  // This fault lasts for one call while the catch-all has no limit, so the three calls below see
  // 11, 22 and 22.
  net->seed(0).SetFault("getlatestblockheight", Fault{.errorCode = 11, .errorMessage = "once", .times = 1});
  net->seed(0).SetFault("", Fault{.errorCode = 22, .errorMessage = "other methods"});
  EXPECT_EQ(Call("getlatestblockheight")["error"]["code"], 11);
  // The method's own fault is used up; the catch-all one applies now.
  EXPECT_EQ(Call("getlatestblockheight")["error"]["code"], 22);
  EXPECT_EQ(Call("getnodestate")["error"]["code"], 22);
  net->seed(0).ClearFaults();
  EXPECT_EQ(Call("getlatestblockheight")["result"], 3);
  EXPECT_EQ(Call("getnodestate")["result"]["syncState"], "PERSIST_FINISHED");

  net->seed(0).SetFault("", Fault{.drop = true, .times = 1});
  EXPECT_FALSE(Post(R"({"id":"t","method":"getnodestate","params":{}})"));
  EXPECT_TRUE(Post(R"({"id":"t","method":"getnodestate","params":{}})"));
}

TEST_F(RpcServerTest, CloseEndsHeldRequests) {
  net->seed(0).SetFault("", Fault{.delay = std::chrono::seconds(120)});
  // Post blocks, so it needs its own thread. A deferred launch would send nothing before get(),
  // and the wait below would never see a request.
  auto pending = std::async(std::launch::async, [this] { return Post(R"({"id":"t","method":"x","params":{}})"); });
  // Close must meet a request the server already holds, not a connection still on its way.
  ASSERT_TRUE(net->seed(0).WaitForRequests(1));
  net->Close();
  EXPECT_FALSE(pending.get());
  net->Close();  // idempotent
}

TEST_F(RpcServerTest, SubscriberHashPrefixAndPaging) {
  auto& ledger = *net->ledger();
  for (const char* s : {"a", "b", "c", "d"}) ledger.Subscribe("t", s, {.meta = std::string("m") + s});
  auto digest = chain::crypto::Sha256(chain::common::AsBytes("c"));
  // Six hex digits are the first three bytes of the hash, enough to pick "c" out of the four
  // subscribers.
  std::string prefix = chain::common::HexEncode(digest).substr(0, 6);
  auto r = Call("getsubscribers", {{"topic", "t"}, {"offset", 0}, {"limit", 10}, {"meta", true},
                                   {"txPool", false}, {"subscriberHashPrefix", prefix}});
  // With meta the answer maps subscriber to meta; without it, it is a plain array. The extra
  // parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(r["result"]["subscribers"], (json{{"c", "mc"}}));
  EXPECT_FALSE(r["result"].contains("subscribersInTxPool"));
  // Offset 1 and limit 2 over a, b, c, d give b and c. Asking for the pool adds its key even when
  // the list is empty.
  auto page = Call("getsubscribers", {{"topic", "t"}, {"offset", 1}, {"limit", 2}, {"meta", false},
                                      {"txPool", true}, {"subscriberHashPrefix", ""}});
  EXPECT_EQ(page["result"]["subscribers"], (json{"b", "c"}));
  EXPECT_EQ(page["result"]["subscribersInTxPool"], json::array());
  EXPECT_EQ(Call("getsubscriberscount", {{"topic", "t"}, {"subscriberHashPrefix", ""}})["result"], 4);
}

TEST_F(RpcServerTest, NodeChoiceForWsAddr) {
  NodeAddr n1{"127.0.0.1:1", "", "aa", "1"}, n2{"127.0.0.1:2", "127.0.0.1:3", "bb", "2"};
  net->AddNode(n1);
  net->AddNode(n2);
  // The same address always gets the same node.
  auto first = Call("getwsaddr", {{"address", "x.key"}})["result"];
  EXPECT_EQ(Call("getwsaddr", {{"address", "x.key"}})["result"], first);
  // Which of the two nodes is chosen is left open; only a stable choice is required.
  EXPECT_TRUE(first == n1.ToJson() || first == n2.ToJson());
  net->SetWsAddr("y.key", n2);
  EXPECT_EQ(Call("getwsaddr", {{"address", "y.key"}})["result"], n2.ToJson());
  // Removing the pin and leaving n1 as the sole node makes the answer certain again.
  net->ledger()->ClearWsAddr("y.key");
  net->ledger()->SetNodes({n1});
  EXPECT_EQ(Call("getwsaddr", {{"address", "y.key"}})["result"], n1.ToJson());

  auto rpc = net->StartNodeRpc();
  ASSERT_TRUE(rpc);
  (*rpc)->SetSyncState("SYNC_STARTED");
  httplib::Client cli("127.0.0.1", (*rpc)->Port());
  auto res = cli.Post("/", R"({"id":"t","method":"getnodestate","params":{}})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["result"]["syncState"], "SYNC_STARTED");
  // The node's own server keeps its own counters, so the request above must not show on the seed.
  EXPECT_EQ(net->seed(0).Requests("getnodestate"), 0);
}

// Close races the accept loop of a server whose clients keep connecting: the acceptor must be
// closed on the strand that runs its accepts (a thread sanitizer run reports the race otherwise).
TEST(RpcServerLifecycle, CloseWhileClientsKeepConnecting) {
  auto ledger = std::make_shared<Ledger>();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto server = RpcServer::Start(ledger, RpcServerOptions{.threads = 4});
    ASSERT_TRUE(server) << server.error().Message();
    uint16_t port = (*server)->Port();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([port, &stop] {
        while (!stop) {
          // Building the client inside the loop forces a new connection on each pass, which keeps
          // the accept loop busy.
          httplib::Client cli("127.0.0.1", port);
          cli.set_connection_timeout(2, 0);
          cli.set_read_timeout(2, 0);
          cli.Post("/", R"({"id":"t","method":"getlatestblockheight","params":{}})", "application/json");
        }
      });
    }
    ASSERT_TRUE((*server)->WaitForRequests(8));
    (*server)->Close();
    // Set only after Close, so clients are still connecting during the shutdown. The threads use
    // stop by reference and must be joined before the round ends.
    stop = true;
    for (auto& t : clients) t.join();
  }
}

// Submitted transactions are checked the way a node would and only then applied.
TEST_F(RpcServerTest, SubmittedTransactionsAreCheckedThenApplied) {
  using chain::common::Fixed64;
  using chain::transaction::Transaction;
  namespace tt = chain::transaction::testing;
  auto& ledger = *net->ledger();
  ledger.SetHeight(50);
  auto payer = tt::NewAcc(), other = tt::NewAcc(), relay = tt::NewAcc();
  const std::string from = payer.ProgramHash.ToAddress(), to = relay.ProgramHash.ToAddress();
  ledger.SetBalance(from, "1");
  auto submit = [&](Transaction tx) {
    auto raw = tx.Marshal();
    EXPECT_TRUE(raw);
    return Call("sendrawtransaction", {{"tx", chain::common::HexEncode(chain::common::AsBytes(*raw))}});
  };
  // A null signer leaves the transaction unsigned. The last argument, 1000, is the fee in the
  // smallest unit.
  auto transfer = [&](uint64_t nonce, int64_t amount, const chain::vault::Account* signer) {
    auto tx = chain::transaction::NewTransferAssetTransaction(payer.ProgramHash, relay.ProgramHash, nonce,
                                                              Fixed64(amount), Fixed64(1000));
    EXPECT_TRUE(tx);
    if (signer) {
      EXPECT_TRUE(tt::SignWith(*tx, *signer));
    }
    return *tx;
  };
  auto pay = [&](uint64_t id, int64_t total, uint32_t expiration) {
    auto tx = chain::transaction::NewTrickletTransaction(payer.ProgramHash, relay.ProgramHash, id, Fixed64(total),
                                                         expiration, expiration);
    EXPECT_TRUE(tx && tt::SignWith(*tx, payer));
    return *tx;
  };

  struct Case {
    const char* what;
    Transaction tx;
    int code;
    std::string detail;
  };
  // The ledger holds 1, which is 100000000 units, so that amount plus the 1000 fee is too much.
  // The micro-payment expires at 50, the current height, and that already counts as expired.
  std::vector<Case> refused{
      {"unsigned", transfer(0, 5, nullptr), 45021, "[VerifyTransaction]"},
      {"signed by another key", transfer(0, 5, &other), 45021, "[VerifyTransaction]"},
      {"nonce ahead", transfer(1, 5, &payer), 45021, "nonce 1 is not continuous, expecting 0"},
      {"more than the balance", transfer(0, 100000000, &payer), 45005, "does not cover"},
      {"expired micro-payment", pay(1, 5, 50), 45021, "expired"},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto j = submit(c.tx);
    EXPECT_EQ(j["error"]["code"], c.code);
    EXPECT_NE(j["error"]["data"].get<std::string>().find(c.detail), std::string::npos) << j.dump();
  }
  EXPECT_TRUE(ledger.Transactions().empty());
  EXPECT_EQ(ledger.Balance(from), "1");

  auto good = transfer(0, 5, &payer);
  auto j = submit(good);
  EXPECT_EQ(j["result"], good.Hash().ToHexString());
  EXPECT_EQ(ledger.Balance(to), "0.00000005");
  // 100000000 - 5 - 1000 = 99998995 units: the payer bears both the amount and the fee.
  EXPECT_EQ(ledger.Balance(from), "0.99998995");
  EXPECT_EQ(ledger.Nonce(from).nonce, 1u);
  EXPECT_EQ(submit(good)["error"]["code"], 45010);
  EXPECT_EQ(submit(transfer(0, 5, &payer))["error"]["code"], 45021);  // the nonce is used

  // A micro-payment channel moves only what each newer total adds, once.
  EXPECT_TRUE(submit(pay(7, 20, 60)).contains("result"));
  EXPECT_EQ(submit(pay(7, 20, 60))["error"]["code"], 45021);
  // The total rises from 20 to 30, so 10 more units move. With the earlier transfer the receiver
  // has 5 + 20 + 10 = 35.
  EXPECT_TRUE(submit(pay(7, 30, 60)).contains("result"));
  EXPECT_EQ(ledger.ChannelClaimed(from, 7), 30);
  EXPECT_EQ(ledger.Balance(to), "0.00000035");
  EXPECT_EQ(ledger.Nonce(from).nonce, 1u);  // micro-payments take no nonce
}

}  // namespace
}  // namespace karvel::localnet
