// The overlay client against the local nodes and seed servers, over real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sodium.h>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "chain/crypto/extra25519.h"
#include "chain/pb/clientmessage.pb.h"
#include "client/client.h"
#include "client/errors.h"
#include "testing/localnet/rpc_server.h"
#include "testing/localnode/local_node.h"

namespace karvel::client {
namespace {

using namespace std::chrono_literals;
using localnode::LocalOverlay;
using localnode::OverlayStats;

// Collects log lines so tests can wait for one.
class LogCapture {
 public:
  // The sink holds this object's address and is shared by the process, so use one capture at a
  // time. Create it before the action whose lines matter, since earlier lines are not seen.
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  // Takes the sink away before the members it writes to are destroyed.
  ~LogCapture() { log::SetSink(nullptr); }
  // Lines captured before the call count too, so a line logged between the action and this wait is
  // not missed. Returns false when the time runs out.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return CountLocked(needle) > 0; });
  }
  int Count(const std::string& needle) {
    std::lock_guard lk(mu_);
    return CountLocked(needle);
  }

 private:
  // The caller must hold mu_. WaitFor runs this inside its predicate with the lock taken, and
  // locking again here would deadlock. It counts matching lines, so a line containing the text
  // twice adds one.
  int CountLocked(const std::string& needle) {
    int n = 0;
    for (auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Races the next connect event against a timer. Index 0 means Next finished first, and its result
// is passed on; if the timer wins, the answer is nullopt. The handle is taken by value so that the
// coroutine keeps it alive while suspended.
awaitable<std::optional<Node>> NextNodeWithin(std::shared_ptr<client::OnNodeConnect> h, std::chrono::milliseconds t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(t);
  auto next = h->Next();
  auto wait = timer.async_wait(use_tuple);
  auto either = std::move(next) || std::move(wait);
  auto r = co_await std::move(either);
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// Builds the address a client of this account and id will have: "p" gives "p." and the key in hex,
// while an empty id gives the hex alone. Tests can so pin a node for a client, or send to it,
// before it exists.
static std::string MakeAddrFor(const client::Account& a, const std::string& id) {
  return (id.empty() ? "" : id + ".") + HexEncode(std::string(a.PubKey().begin(), a.PubKey().end()));
}

// Waits for a condition that no overlay event announces, checking it every few milliseconds.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Runs clients against one seed server and a set of local nodes. The seed tells a client which
// node to join, and the overlay counts what the nodes saw. Most tests act through a client and
// then wait on those counters, because the nodes work on other threads.
class ClientNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(2); }

  // The order matters: the seed server must exist before a node can be added to it, and NodeAddrOf
  // needs a running overlay because it reads the address from the node itself.
  void Start(int nodes, localnode::OverlayOptions opts = {}) {
    opts.record = true;
    auto net = localnet::LocalNet::Start(1);
    ASSERT_TRUE(net.has_value()) << net.error().Message();
    net_ = std::move(*net);
    auto ov = LocalOverlay::Start(rt_.GetExecutor(), nodes, opts);
    ASSERT_TRUE(ov.has_value()) << ov.error().Message();
    overlay_ = std::move(*ov);
    // Every client goes to node 0 unless a test says otherwise.
    net_->AddNode(NodeAddrOf(0));
  }

  // Clients close first, as one still open would answer the overlay's closing by trying to
  // reconnect. gtest calls this after a failed SetUp too, hence the null checks.
  void TearDown() override {
    for (auto& c : clients_) c->Close();
    clients_.clear();
    if (overlay_) overlay_->Close();
    if (net_) net_->Close();
  }

  // Reads the node's details at the time of the call, so a changed RPC address must be set on the
  // node before this is used to announce it.
  localnet::NodeAddr NodeAddrOf(size_t i) {
    auto info = overlay_->node(i).Info();
    return localnet::NodeAddr{info.addr, info.rpcAddr, info.pubkey, info.id};
  }

  // One connect attempt and short reconnect intervals keep failures and reconnects quick. Tests
  // that need a slower client raise the values in their own copy.
  ClientConfig Config() {
    ClientConfig c;
    c.SeedRPCServerAddr = NewStringArrayFromVector(net_->SeedURLs());
    c.ConnectRetries = 1;
    c.MinReconnectInterval = 50;
    c.MaxReconnectInterval = 200;
    return c;
  }

  // Creates a client with a new account and keeps it in clients_ for TearDown. Waiting takes the
  // first event from OnConnect, so a later NextNodeWithin sees the following connection. Pass
  // false when registration will be refused, or when the test wants that first event itself.
  // Returns null if creation failed, so callers must check.
  std::shared_ptr<Client> NewClient(const std::string& id, ClientConfig conf, bool waitRegistered = true) {
    auto acct = client::NewAccount({});
    EXPECT_TRUE(acct.has_value());
    auto c = rt_.RunBlocking(Client::NewClient(rt_.GetExecutor(), *acct, id, &conf));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (!c) return nullptr;
    clients_.push_back(*c);
    if (waitRegistered) {
      auto node = rt_.RunBlocking(NextNodeWithin((*c)->OnConnect, 20s));
      EXPECT_TRUE(node.has_value()) << "no node confirmation";
    }
    return *c;
  }
  std::shared_ptr<Client> NewClient(const std::string& id) { return NewClient(id, Config()); }

  // Null means that no message came in time or that the channel has closed, so tests also use it
  // to show that nothing arrives.
  std::shared_ptr<Message> NextMessage(const std::shared_ptr<Client>& c, std::chrono::milliseconds t = 20s) {
    auto m = rt_.RunBlocking(c->OnMessage->NextWithTimeout(static_cast<int32_t>(t.count())));
    return m ? *m : nullptr;
  }

  localnode::Overlay& ov() { return *overlay_->overlay(); }

  // Declared first so that it is destroyed last: the overlay and the clients run on its executor.
  Runtime rt_{4};
  std::unique_ptr<localnet::LocalNet> net_;
  std::unique_ptr<LocalOverlay> overlay_;
  std::vector<std::shared_ptr<Client>> clients_;
};

TEST_F(ClientNodeTest, ConnectsAndAuthenticatesWithTheChallenge) {
  auto c = NewClient("alice");
  ASSERT_TRUE(c);
  auto st = ov().Stats();
  EXPECT_EQ(st.registrations[c->Address()], 1);
  EXPECT_EQ(st.authFailures, 0);
  ASSERT_EQ(st.setClientObjects.size(), 1u);
  const auto& reg = st.setClientObjects[0];
  EXPECT_EQ(reg["Action"], "setClient");
  EXPECT_EQ(reg["Addr"], c->Address());
  // Both lengths are those of hex text: 64 digits for a 32-byte salt and 128 for a 64-byte
  // signature.
  EXPECT_EQ(reg["ClientSalt"].get<std::string>().size(), 64u);
  EXPECT_EQ(reg["Signature"].get<std::string>().size(), 128u);
  EXPECT_EQ(c->GetNode()->Addr, overlay_->node(0).Addr());
  EXPECT_EQ(c->SigChainBlockHash(), ov().BlockHash());
  EXPECT_TRUE(c->Address().starts_with("alice."));
  // The node has no RPC address, so chain queries use the seed list only.
  EXPECT_EQ(c->NodeRPCConfig().SeedRPCServerAddr.Len(), 0u);
}

TEST_F(ClientNodeTest, NodeStateProbeDecidesTheNodeRpcAddress) {
  struct Case {
    std::string syncState;
    bool used;
  };
  for (const auto& tc : {Case{"PERSIST_FINISHED", true}, Case{"SYNC_STARTED", false}}) {
    auto rpc = net_->StartNodeRpc();
    ASSERT_TRUE(rpc.has_value());
    (*rpc)->SetSyncState(tc.syncState);
    // Set on the node before NodeAddrOf reads it below, so the seed announces the same RPC
    // address.
    overlay_->node(1).SetRpcAddr((*rpc)->Addr());
    auto conf = Config();
    auto acct = client::NewAccount({});
    ASSERT_TRUE(acct);
    // The pin must be in place before the client is created, because the client asks the seed for
    // its node while connecting.
    net_->SetWsAddr(MakeAddrFor(*acct, "p"), NodeAddrOf(1));
    auto c = rt_.RunBlocking(Client::NewClient(rt_.GetExecutor(), *acct, "p", &conf));
    ASSERT_TRUE(c.has_value());
    clients_.push_back(*c);
    // No wait for OnConnect is needed: whether the node's RPC server is used is settled by the
    // time NewClient returns.
    auto seeds = (*c)->NodeRPCConfig().SeedRPCServerAddr;
    if (tc.used) {
      ASSERT_EQ(seeds.Len(), 1u) << tc.syncState;
      EXPECT_EQ(seeds.Get(0), "http://" + (*rpc)->Addr());
    } else {
      EXPECT_EQ(seeds.Len(), 0u) << tc.syncState;
    }
    (*c)->Close();
  }
}

// Only a bare host and port of a node's RPC server becomes the chain-query URL.
TEST_F(ClientNodeTest, NodeRpcAddressIsOnlyABareHostAndPort) {
  auto rpc = net_->StartNodeRpc();
  ASSERT_TRUE(rpc.has_value());
  const std::string hp = (*rpc)->Addr();
  // The first four forms carry user information, a path or a query and must be ignored. Only the
  // last, the bare host and port, may become a URL.
  for (const std::string& given : {"alice:pw@" + hp + "/path?x", hp + "/path", hp + "?x=1", "u@" + hp, hp}) {
    SCOPED_TRACE(given);
    overlay_->node(1).SetRpcAddr(given);
    auto conf = Config();
    auto acct = client::NewAccount({});
    ASSERT_TRUE(acct);
    auto node = NodeAddrOf(1);
    node.rpcAddr = given;
    net_->SetWsAddr(MakeAddrFor(*acct, "p"), node);
    auto c = rt_.RunBlocking(Client::NewClient(rt_.GetExecutor(), *acct, "p", &conf));
    ASSERT_TRUE(c.has_value());
    clients_.push_back(*c);
    auto seeds = (*c)->NodeRPCConfig().SeedRPCServerAddr;
    if (given == hp) {
      ASSERT_EQ(seeds.Len(), 1u);
      EXPECT_EQ(seeds.Get(0), "http://" + hp);
    } else {
      EXPECT_EQ(seeds.Len(), 0u) << seeds.Join(",");
    }
    (*c)->Close();
  }
}

TEST_F(ClientNodeTest, ChainQueriesAskTheNodeThenTheSeeds) {
  auto rpc = net_->StartNodeRpc();
  ASSERT_TRUE(rpc.has_value());
  overlay_->node(0).SetRpcAddr((*rpc)->Addr());
  // Start announced node 0 before it had an RPC address, so the list is set again with the present
  // details.
  net_->ledger()->SetNodes({NodeAddrOf(0)});
  // The ledger behind every server; a first answer from the node's own server wins.
  net_->ledger()->SetHeight(42);
  auto c = NewClient("q");
  ASSERT_TRUE(c);
  auto h = rt_.RunBlocking(c->GetHeight());
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(*h, 42);
  EXPECT_EQ((*rpc)->Requests("getlatestblockheight"), 1);
  // Taken before the fault is set, so the check at the end sees only the fallback request. The
  // fault itself has no count and stays in force.
  int seedCalls = net_->seed(0).Requests("getlatestblockheight");
  // A failing node server is passed over silently for the seed list.
  localnet::Fault f;
  f.errorCode = -32000;
  f.errorMessage = "broken";
  (*rpc)->SetFault("getlatestblockheight", f);
  auto h2 = rt_.RunBlocking(c->GetHeight());
  ASSERT_TRUE(h2.has_value()) << h2.error().Message();
  EXPECT_EQ(*h2, 42);
  EXPECT_EQ(net_->seed(0).Requests("getlatestblockheight"), seedCalls + 1);
}

TEST_F(ClientNodeTest, ConnectFailsAfterTheGivenAttempts) {
  LogCapture logs;
  ClientConfig conf;
  // Nothing is expected to listen on port 1 of the loopback, so the connection is refused at once
  // instead of using up the time-out.
  conf.SeedRPCServerAddr = NewStringArray("http://127.0.0.1:1");
  conf.ConnectRetries = 1;
  conf.RPCTimeout = 2000;
  auto acct = client::NewAccount({});
  ASSERT_TRUE(acct);
  auto c = rt_.RunBlocking(Client::NewClient(rt_.GetExecutor(), *acct, "x", &conf));
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error() == ErrConnectFailed);
  // With a single attempt there is nothing to wait for, so the client must fail without announcing
  // a retry.
  EXPECT_EQ(logs.Count("Retry in"), 0);
}

struct SendCase {
  std::string name;
  int receivers;
  bool unencrypted;
  bool noReply;
};

// Sends one message per case to one or three receivers, has each receiver answer, and then checks
// three views of it: the message as received, the reply as seen by the sender, and the outbound
// record kept by the node.
TEST_F(ClientNodeTest, SendsAndReceivesWithAndWithoutReply) {
  const std::vector<SendCase> cases = {
      {"one encrypted with reply", 1, false, false},
      {"one encrypted no reply", 1, false, true},
      {"one clear with reply", 1, true, false},
      {"three encrypted with reply", 3, false, false},
      {"three clear no reply", 3, true, true},
  };
  auto recvConf = Config();
  // The sender uses this configuration too: a reply to a clear message comes back in clear, and a
  // client refuses clear payloads by default.
  recvConf.AllowUnencrypted = true;
  auto sender = NewClient("s", recvConf);
  ASSERT_TRUE(sender);
  std::vector<std::shared_ptr<Client>> receivers;
  for (int i = 0; i < 3; i++) {
    // Receivers spread over both nodes, so routing crosses nodes too.
    auto acct = client::NewAccount({});
    ASSERT_TRUE(acct);
    std::string id = "r" + std::to_string(i);
    net_->SetWsAddr(MakeAddrFor(*acct, id), NodeAddrOf(i % 2));
    auto c = rt_.RunBlocking(Client::NewClient(rt_.GetExecutor(), *acct, id, &recvConf));
    ASSERT_TRUE(c.has_value());
    clients_.push_back(*c);
    // A receiver that has not registered yet cannot be routed to, and these messages ask for no
    // holding time.
    ASSERT_TRUE(rt_.RunBlocking(NextNodeWithin((*c)->OnConnect, 20s)));
    receivers.push_back(*c);
  }

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counters run on across the cases, so each case compares with the values from before its
    // own send.
    size_t recordsBefore = ov().Stats().outbound.size();
    int receiptsBefore = ov().Stats().receiptsOK;
    StringArray dests;
    for (int i = 0; i < tc.receivers; i++) dests.Append(receivers[i]->Address());
    MessageConfig mc;
    mc.Unencrypted = tc.unencrypted;
    mc.NoReply = tc.noReply;
    auto holder = rt_.RunBlocking(sender->SendText(dests, "hello " + tc.name, &mc));
    ASSERT_TRUE(holder.has_value()) << holder.error().Message();

    for (int i = 0; i < tc.receivers; i++) {
      auto m = NextMessage(receivers[i]);
      ASSERT_TRUE(m) << "receiver " << i;
      EXPECT_EQ(Str(m->Data), "hello " + tc.name);
      EXPECT_EQ(m->Type, payloads::TEXT);
      EXPECT_EQ(m->Src, sender->Address());
      EXPECT_EQ(m->Encrypted, !tc.unencrypted);
      EXPECT_EQ(m->NoReply, tc.noReply);
      EXPECT_EQ(m->MessageID.size(), 8u);
      // Called in the no-reply cases as well, where it must still report success.
      auto r = rt_.RunBlocking(m->ReplyText("re " + std::to_string(i)));
      EXPECT_TRUE(r.has_value());
    }
    if (!tc.noReply) {
      // One holder, one reply: the first that arrives, and it never reaches OnMessage.
      auto reply = rt_.RunBlocking((*holder)->NextWithTimeout(20000));
      ASSERT_TRUE(reply && *reply);
      EXPECT_TRUE(Str((*reply)->Data).starts_with("re "));
      EXPECT_EQ((*reply)->Encrypted, !tc.unencrypted);
    }
    // Receipts travel apart from the messages, so having read the message does not mean that the
    // node has its receipt.
    ASSERT_TRUE(ov().WaitFor([&](const OverlayStats& s) { return s.receiptsOK >= receiptsBefore + tc.receivers; }));
    auto st = ov().Stats();
    EXPECT_EQ(st.badSignatures, 0);
    EXPECT_EQ(st.receiptsBad, 0);
    // Replies of the receivers are recorded too; take the sender's message.
    size_t at = recordsBefore;
    while (at < st.outbound.size() && st.outbound[at].src != sender->Address()) at++;
    ASSERT_LT(at, st.outbound.size());
    const auto& rec = st.outbound[at];
    EXPECT_EQ(rec.dests, tc.receivers);
    EXPECT_EQ(rec.signatures, tc.receivers);
    // Only encryption for several receivers needs an envelope each. Three encrypted receivers give
    // 3 payloads, sent compressed; three clear ones share 1 payload. The signatures follow the
    // number of receivers in both cases.
    bool perDest = tc.receivers > 1 && !tc.unencrypted;
    EXPECT_EQ(rec.payloads, perDest ? tc.receivers : 1);
    EXPECT_EQ(rec.compression, perDest ? chain::pb::COMPRESSION_ZLIB : chain::pb::COMPRESSION_NONE);
    if (perDest) {
      payloads::Message a, b;
      ASSERT_TRUE(a.ParseFromString(rec.payloadList[0]));
      ASSERT_TRUE(b.ParseFromString(rec.payloadList[1]));
      // The body is sealed once under a message key, so the ciphertext is the same in both
      // envelopes. That key is then sealed for each receiver: 32 bytes and a 16-byte tag make 48.
      // The 48-byte nonce joins two of 24, one for the key and one for the body.
      EXPECT_EQ(a.payload(), b.payload());
      EXPECT_NE(a.nonce(), b.nonce());
      EXPECT_NE(a.encrypted_key(), b.encrypted_key());
      EXPECT_EQ(a.nonce().size(), 48u);
      EXPECT_EQ(a.encrypted_key().size(), 48u);
    }
  }
  // The sender got only replies, never through OnMessage.
  EXPECT_FALSE(NextMessage(sender, 100ms));
}

TEST_F(ClientNodeTest, AckRepliesAndNoReplyMessages) {
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_TRUE(a && b);
  auto holder = rt_.RunBlocking(a->SendBinary(NewStringArray(b->Address()), B("ping")));
  ASSERT_TRUE(holder);
  auto m = NextMessage(b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, payloads::BINARY);
  // An empty value makes the reply a bare acknowledgement, which carries neither data nor an id of
  // its own.
  ASSERT_TRUE(rt_.RunBlocking(m->Reply(PayloadValue{})));
  auto ack = rt_.RunBlocking((*holder)->NextWithTimeout(20000));
  ASSERT_TRUE(ack && *ack);
  EXPECT_EQ((*ack)->Type, payloads::ACK);
  EXPECT_TRUE((*ack)->Data.empty());
  EXPECT_TRUE((*ack)->MessageID.empty());
  EXPECT_TRUE((*ack)->Encrypted);

  // A second reply to the same id finds no waiting entry and is dropped.
  ASSERT_TRUE(rt_.RunBlocking(m->ReplyText("late")));
  EXPECT_FALSE(NextMessage(a, 300ms));

  // Replying to a message that wants no reply sends nothing.
  MessageConfig mc;
  mc.NoReply = true;
  // Only the message from a may add to this count. A reply from b would make it two.
  int outBefore = ov().Stats().outboundMessages;
  ASSERT_TRUE(rt_.RunBlocking(a->SendText(NewStringArray(b->Address()), "fire", &mc)));
  auto m2 = NextMessage(b);
  ASSERT_TRUE(m2);
  ASSERT_TRUE(rt_.RunBlocking(m2->ReplyText("ignored")));
  EXPECT_EQ(ov().Stats().outboundMessages, outBefore + 1);
}

TEST_F(ClientNodeTest, ClearPayloadRefusedButReceiptSent) {
  LogCapture logs;
  auto a = NewClient("a");
  auto b = NewClient("b");  // AllowUnencrypted false
  ASSERT_TRUE(a && b);
  MessageConfig mc;
  mc.Unencrypted = true;
  mc.NoReply = true;
  ASSERT_TRUE(rt_.RunBlocking(a->SendText(NewStringArray(b->Address()), "clear", &mc)));
  EXPECT_TRUE(logs.WaitFor("message is unencrypted"));
  // The receipt confirms delivery to the client, not that the payload was accepted, so it is due
  // even though b refuses the content.
  EXPECT_TRUE(ov().WaitFor([](const OverlayStats& s) { return s.receiptsOK >= 1; }));
  EXPECT_FALSE(NextMessage(b, 200ms));
}

TEST_F(ClientNodeTest, DestinationEdgeCases) {
  LogCapture logs;
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_TRUE(a && b);
  payloads::Payload p;
  p.set_type(payloads::BINARY);
  p.set_data("x");
  p.set_no_reply(true);
  // Empty list: nothing written, success.
  ASSERT_TRUE(rt_.RunBlocking(a->send({}, p, true, 0)));
  EXPECT_EQ(ov().Stats().outboundMessages, 0);
  // An empty destination beside a valid one.
  ASSERT_TRUE(rt_.RunBlocking(a->send({"", b->Address()}, p, true, 0)));
  EXPECT_TRUE(NextMessage(b));
  EXPECT_GE(logs.Count("no destination"), 1);

  // A name is replaced by its registrant's key; a name without one is dropped.
  auto bKey = b->Address().substr(b->Address().rfind('.') + 1);
  net_->ledger()->SetRegistrant("bob", localnet::RegistrantInfo{bKey, 100});
  ASSERT_TRUE(rt_.RunBlocking(a->send({"b.bob"}, p, true, 0)));
  auto m = NextMessage(b);
  ASSERT_TRUE(m);
  EXPECT_EQ(Str(m->Data), "x");
  // With its only destination dropped the send fails, unlike the empty list above, which succeeds.
  // A caller can so tell a wrong name from having nothing to do.
  auto st = rt_.RunBlocking(a->send({"b.nobody"}, p, true, 0));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == ErrInvalidDestination);
  EXPECT_GE(logs.Count("invalid public key or name"), 1);
}

// Checks the size limit to the byte for a single envelope, and then the splitting of a send whose
// envelopes fit one by one but not together.
TEST_F(ClientNodeTest, SizeRuleAndBatches) {
  LogCapture logs;
  auto conf = Config();
  conf.AllowUnencrypted = true;
  auto a = NewClient("a", conf);
  ASSERT_TRUE(a);
  // The message id has a fixed length, so the encoded size depends on n alone and can be worked
  // out beforehand.
  auto payloadOf = [](size_t n) {
    payloads::Payload p;
    p.set_type(payloads::BINARY);
    p.set_message_id("12345678");
    p.set_data(std::string(n, 'z'));
    p.set_no_reply(true);
    return p;
  };
  // Encodes the clear envelope just as the sender would, so the sum below includes the length
  // prefixes that protobuf adds.
  auto envelopeLen = [&](size_t dataLen) {
    payloads::Message env;
    env.set_payload(payloadOf(dataLen).SerializeAsString());
    return env.SerializeAsString().size();
  };
  // One clear envelope to one destination: envelope + address + 64 may be exactly the limit. The
  // receiver's identifier length makes the sum exact.
  const size_t dataLen = 3999800;
  // Solves the limit for the identifier's length. The 65 is the dot and the 64 hex digits of the
  // key, which the address adds to the identifier; the 64 is the fixed allowance per destination.
  // The assertion below confirms that the sum is exact.
  size_t idLen = kMaxClientMessageSize - envelopeLen(dataLen) - 64 - 65;
  auto b = NewClient(std::string(idLen, 'b'), conf);
  ASSERT_TRUE(b);
  ASSERT_EQ(envelopeLen(dataLen) + b->Address().size() + 64, static_cast<size_t>(kMaxClientMessageSize));
  int outBefore = ov().Stats().outboundMessages;
  // One more data byte grows the encoding by exactly one, as the length prefixes keep their width
  // at this size. The send is refused before anything is written.
  auto over = rt_.RunBlocking(a->send({b->Address()}, payloadOf(dataLen + 1), false, 0));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error() == ErrMessageOversize);
  EXPECT_EQ(over.error().Message(), "encoded message is greater than 4000000 bytes");
  EXPECT_EQ(ov().Stats().outboundMessages, outBefore);
  ASSERT_TRUE(rt_.RunBlocking(a->send({b->Address()}, payloadOf(dataLen), false, 0)));
  auto big = NextMessage(b);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Data.size(), dataLen);

  // Three per-destination envelopes of about 1.5 MB go out as two messages.
  auto c = NewClient("c", conf);
  auto d = NewClient("d", conf);
  ASSERT_TRUE(c && d);
  size_t before = ov().Stats().outbound.size();
  // Two envelopes make about 3.0 MB and fit; the third would bring it to 4.5 MB and so goes alone.
  // The records must show 2 destinations and then 1.
  ASSERT_TRUE(rt_.RunBlocking(a->send({b->Address(), c->Address(), d->Address()}, payloadOf(1500000), true, 0)));
  EXPECT_TRUE(logs.WaitFor("Client message size is greater than 4000000 bytes, split into 2 batches."));
  for (auto& r : {b, c, d}) {
    auto m = NextMessage(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Data.size(), 1500000u);
  }
  auto st = ov().Stats();
  ASSERT_EQ(st.outbound.size(), before + 2);
  EXPECT_EQ(st.outbound[before].dests, 2);
  EXPECT_EQ(st.outbound[before + 1].dests, 1);
  EXPECT_EQ(st.badSignatures, 0);
}

TEST_F(ClientNodeTest, HeldForAnOfflineReceiver) {
  auto a = NewClient("a");
  ASSERT_TRUE(a);
  auto acct = client::NewAccount({});
  ASSERT_TRUE(acct);
  std::string bAddr = MakeAddrFor(*acct, "late");
  MessageConfig mc;
  mc.MaxHoldingSeconds = 60;
  mc.NoReply = true;
  ASSERT_TRUE(rt_.RunBlocking(a->SendText(NewStringArray(bAddr), "kept", &mc)));
  // Wait until the node has stored the message. If the receiver came online sooner, the message
  // could be delivered live and holding would not be tested.
  ASSERT_TRUE(ov().WaitFor([](const OverlayStats& s) { return s.held == 1; }));
  auto conf = Config();
  // The same account and id give the address that the message was sent to.
  auto b = rt_.RunBlocking(Client::NewClient(rt_.GetExecutor(), *acct, "late", &conf));
  ASSERT_TRUE(b);
  clients_.push_back(*b);
  auto m = NextMessage(*b);
  ASSERT_TRUE(m);
  EXPECT_EQ(Str(m->Data), "kept");
  // Without a holding time the message is not kept.
  mc.MaxHoldingSeconds = 0;
  // No client ever registers under this address, so without a holding time the node can only count
  // the message as unroutable.
  ASSERT_TRUE(rt_.RunBlocking(a->SendText(NewStringArray(MakeAddrFor(*acct, "gone")), "lost", &mc)));
  EXPECT_TRUE(ov().WaitFor([](const OverlayStats& s) { return s.unroutable == 1; }));
}

TEST_F(ClientNodeTest, PublishReachesEverySubscriber) {
  auto a = NewClient("a");
  auto b = NewClient("b");
  auto c = NewClient("c");
  ASSERT_TRUE(a && b && c);
  net_->ledger()->Subscribe("news", b->Address(), localnet::SubscriberInfo{});
  net_->ledger()->Subscribe("news", c->Address(), localnet::SubscriberInfo{});
  MessageConfig mc;
  mc.Limit = 1;  // one subscriber per page, so paging is walked
  ASSERT_TRUE(rt_.RunBlocking(a->PublishText("news", "extra", &mc)));
  for (auto& r : {b, c}) {
    auto m = NextMessage(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(Str(m->Data), "extra");
    // Published messages want no reply although the configuration above does not say so.
    EXPECT_TRUE(m->NoReply);
  }
}

TEST_F(ClientNodeTest, NoReceiptWithoutPreviousHashAndOversizeFrames) {
  // Set before the clients send, so that no message of this test asks for a receipt.
  ov().SetWantReceipts(false);
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_TRUE(a && b);
  MessageConfig mc;
  mc.NoReply = true;
  ASSERT_TRUE(rt_.RunBlocking(a->SendText(NewStringArray(b->Address()), "quiet", &mc)));
  ASSERT_TRUE(NextMessage(b));
  // A receipt would have reached the node before the next message is routed back.
  ASSERT_TRUE(rt_.RunBlocking(b->SendText(NewStringArray(a->Address()), "back", &mc)));
  ASSERT_TRUE(NextMessage(a));
  auto st = ov().Stats();
  EXPECT_EQ(st.receiptsOK + st.receiptsBad, 0);
  EXPECT_EQ(st.receiptsRequested, 0);

  // A frame over the read limit ends the connection, and the client connects again.
  overlay_->node(0).SendText(b->Address(), std::string(4194305, ' '));
  // at() throws for an unknown address. That is fine here, as NewClient has already waited for b's
  // first registration.
  ASSERT_TRUE(ov().WaitFor([&](const OverlayStats& s) { return s.registrations.at(b->Address()) == 2; }));
}

TEST_F(ClientNodeTest, RedirectWithWrongNodeGoesToTheNamedNode) {
  // Must be set before the client is created, because it applies to the client's registration.
  overlay_->node(0).RedirectTo(overlay_->node(1).Info());
  int seedCalls = net_->seed(0).Requests("getwsaddr");
  auto c = NewClient("r", Config(), false);
  ASSERT_TRUE(c);
  // The first registration is answered with 48001; the next connection goes to node 1 directly.
  auto node = rt_.RunBlocking(NextNodeWithin(c->OnConnect, 20s));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Addr, overlay_->node(1).Addr());
  // One lookup for the first connection and none for the second: the client takes the next node
  // from the refusal itself and does not ask the seed again.
  EXPECT_EQ(net_->seed(0).Requests("getwsaddr"), seedCalls + 1);
  EXPECT_FALSE(c->IsClosed());
}

// A reply is heard only from a destination of the message it answers: a stranger who learnt the
// message id cannot answer in its place.
TEST_F(ClientNodeTest, AReplyIsTakenOnlyFromADestination) {
  auto a = NewClient("a");
  auto b = NewClient("b");
  auto c = NewClient("c");
  ASSERT_TRUE(a && b && c);
  auto holder = rt_.RunBlocking(a->SendText(NewStringArray(b->Address()), "question"));
  ASSERT_TRUE(holder) << holder.error().Message();
  auto m = NextMessage(b);
  ASSERT_TRUE(m);
  // Built by hand because c never received the question and has no message object to reply with.
  auto forged = NewReplyPayload(PayloadValue(std::string("forged")), m->MessageID);
  ASSERT_TRUE(forged);
  int before = ov().Stats().deliveredTo[a->Address()];
  ASSERT_TRUE(rt_.RunBlocking(c->send({a->Address()}, *forged, true, 0)));
  // The forged reply must have been delivered before the real one is sent. Otherwise the real
  // answer could win simply by being first.
  ASSERT_TRUE(ov().WaitFor([&](const OverlayStats& s) {
    return s.deliveredTo.count(a->Address()) && s.deliveredTo.at(a->Address()) > before;
  }));
  // The real answer comes after the forged one on the same connection.
  ASSERT_TRUE(rt_.RunBlocking(m->ReplyText("answer")));
  auto reply = rt_.RunBlocking((*holder)->NextWithTimeout(20000));
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(Str((*reply)->Data), "answer");
  EXPECT_EQ((*reply)->Src, b->Address());
}

// Seals a payload for receiver as the holder of account would.
payloads::Message SealFor(const client::Account& from, const Client& to, const std::string& plain) {
  std::array<uint8_t, 64> priv{};
  std::copy_n(from.PrivKey().begin(), 64, priv.begin());
  std::array<uint8_t, 32> curveSec{}, edPub{}, curvePub{};
  chain::crypto::PrivateKeyToCurve25519(curveSec, priv);
  auto pub = to.PubKey();
  std::copy_n(pub.begin(), 32, edPub.begin());
  EXPECT_TRUE(chain::crypto::PublicKeyToCurve25519(curvePub, edPub));
  SharedKey key{};
  EXPECT_EQ(crypto_box_beforenm(key.data(), curvePub.data(), curveSec.data()), 0);
  auto sealed = encrypt(plain, key);
  EXPECT_TRUE(sealed);
  payloads::Message env;
  env.set_payload(sealed->first);
  env.set_encrypted(true);
  env.set_nonce(sealed->second);
  return env;
}

// Messages from ever new keys neither fill the shared-key cache without end nor leave an entry
// when they do not open.
TEST_F(ClientNodeTest, SharedKeysAreBoundedAndKeptOnlyForMessagesThatOpened) {
  auto b = NewClient("b");
  ASSERT_TRUE(b);
  auto stranger = client::NewAccount({});
  ASSERT_TRUE(stranger);
  payloads::Message garbage;
  garbage.set_encrypted(true);
  garbage.set_payload(std::string(40, 'p'));
  // The nonce has the right length, so the envelope fails when it is opened, after a key had to be
  // worked out. That key must not stay in the cache.
  garbage.set_nonce(std::string(24, 'n'));
  EXPECT_FALSE(b->decryptPayload(garbage, MakeAddrFor(*stranger, "s")));
  EXPECT_EQ(b->SharedKeyCount(), 0u);
  // Eight senders more than the cache holds. Each message must still open, while the count stops
  // at the capacity, so old entries have to make room.
  for (size_t i = 0; i < kSharedKeyCacheCapacity + 8; i++) {
    auto peer = client::NewAccount({});
    ASSERT_TRUE(peer);
    auto opened = b->decryptPayload(SealFor(*peer, *b, "hello"), MakeAddrFor(*peer, "p"));
    ASSERT_TRUE(opened) << i;
    ASSERT_EQ(*opened, "hello");
  }
  EXPECT_EQ(b->SharedKeyCount(), kSharedKeyCacheCapacity);
}

// A second challenge on a registered connection is answered, but that answer signs this node's
// challenge: the next connection must register with an answer to its own.
TEST_F(ClientNodeTest, ALateChallengeAnswerStaysWithItsConnection) {
  auto c = NewClient("late");
  ASSERT_TRUE(c);
  // The challenge differs from the one the node will use on the next connection. Had the client
  // kept this answer, the second registration would carry a wrong signature and count as an
  // authentication failure.
  overlay_->node(0).SendText(c->Address(), R"({"Action":"authChallenge","Error":0,"Challenge":"0badc0de"})");
  // Frames are handled in order: once the hash is in, the challenge has been answered.
  overlay_->node(0).SendText(c->Address(), R"({"Action":"updateSigChainBlockHash","Error":0,"Result":"beef"})");
  ASSERT_TRUE(Eventually([&] { return c->SigChainBlockHash() == "beef"; }));
  overlay_->node(0).CloseConnections();
  ASSERT_TRUE(ov().WaitFor([&](const OverlayStats& s) { return s.registrations.at(c->Address()) == 2; }));
  EXPECT_EQ(ov().Stats().authFailures, 0);
  EXPECT_FALSE(c->IsClosed());
}

// A node that cannot be reached is forgotten: the next attempt asks the seeds, which name a live
// one. The named node is either dead or not even a plain host and port.
TEST_F(ClientNodeTest, AnUnreachableNodeIsForgottenForTheSeeds) {
  for (const std::string dead : {"127.0.0.1:1", "127.0.0.1:1/x"}) {
    SCOPED_TRACE(dead);
    auto acct = client::NewAccount({});
    ASSERT_TRUE(acct);
    std::string addr = MakeAddrFor(*acct, "d");
    net_->SetWsAddr(addr, NodeAddrOf(0));
    localnode::NodeInfo gone{dead, "", overlay_->node(1).Info().pubkey, overlay_->node(1).Info().id};
    overlay_->node(0).RedirectTo(gone);
    auto conf = Config();
    auto c = rt_.RunBlocking(Client::NewClient(rt_.GetExecutor(), *acct, "d", &conf));
    ASSERT_TRUE(c.has_value());
    clients_.push_back(*c);
    // Redirected once; from then on the seeds name node 1.
    ASSERT_TRUE(ov().WaitFor([&](const OverlayStats& s) {
      for (auto& o : s.setClientObjects) if (o.value("Addr", "") == addr) return true;
      return false;
    }));
    net_->SetWsAddr(addr, NodeAddrOf(1));
    auto node = rt_.RunBlocking(NextNodeWithin((*c)->OnConnect, 20s));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->Addr, overlay_->node(1).Addr());
    // The next round needs a fresh redirect, and the overlay lives on between rounds.
    overlay_->node(0).RedirectTo(std::nullopt);
  }
}

TEST_F(ClientNodeTest, ReconnectsAfterTheNodeClosesAndAfterWithheldPongs) {
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_TRUE(a && b);
  overlay_->node(0).CloseConnections();
  // Both reconnect through the seed and register again.
  ASSERT_TRUE(ov().WaitFor([&](const OverlayStats& s) {
    // count() comes before at() because at() throws when the address has no entry.
    return s.registrations.count(a->Address()) && s.registrations.at(a->Address()) == 2 &&
           s.registrations.count(b->Address()) && s.registrations.at(b->Address()) == 2;
  }));
  // NewClient took the first connect event, so this one belongs to the reconnect. Sending is tried
  // only after both clients have seen it.
  ASSERT_TRUE(rt_.RunBlocking(NextNodeWithin(a->OnConnect, 20s)));
  ASSERT_TRUE(rt_.RunBlocking(NextNodeWithin(b->OnConnect, 20s)));
  ASSERT_TRUE(rt_.RunBlocking(a->SendText(NewStringArray(b->Address()), "after")));
  auto m = NextMessage(b);
  ASSERT_TRUE(m);
  EXPECT_EQ(Str(m->Data), "after");

  // A node that stops answering pings is given up after the read time-out. Withholding starts
  // with the next registration, so the connections are renewed first.
  overlay_->node(0).WithholdPongs(true);
  overlay_->node(0).CloseConnections();
  ASSERT_TRUE(ov().WaitFor([&](const OverlayStats& s) { return s.registrations.at(a->Address()) >= 3; }));
  // The third registration is on a connection whose pings go unanswered, so a fourth shows that
  // the client gave it up by itself. The longer limit leaves room for the read time-out and the
  // reconnect.
  ASSERT_TRUE(ov().WaitFor([&](const OverlayStats& s) { return s.registrations.at(a->Address()) >= 4; }, 30s));
  overlay_->node(0).WithholdPongs(false);
  EXPECT_FALSE(a->IsClosed());
}

// Sends count messages one after another and then adds one to done. The client and the address are
// taken by value because the coroutine outlives the call that starts it; done is a plain pointer,
// so its owner must wait for the count before leaving.
awaitable<void> SendMany(std::shared_ptr<Client> from, std::string to, int count, std::atomic<int>* done) {
  for (int n = 0; n < count; n++) {
    payloads::Payload p;
    p.set_type(payloads::BINARY);
    p.set_data(std::string(512, 'x'));
    p.set_no_reply(true);
    std::vector<std::string> dests{to};
    auto st = co_await from->send(std::move(dests), std::move(p), true, 0);
    (void)st;  // failures are expected while the connection is gone
  }
  (*done)++;
}

// Many senders on many threads while the node keeps dropping the connections: sends may fail,
// but nothing crashes or hangs, and the clients settle on a working connection afterwards.
TEST_F(ClientNodeTest, SendingWhileConnectionsAreDropped) {
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_TRUE(a && b);
  constexpr int kSenders = 4, kEach = 100;
  std::atomic<int> finished{0};
  for (int i = 0; i < kSenders; i++) {
    Spawn(rt_.GetExecutor(), SendMany(a, b->Address(), kEach, &finished), "test sender");
  }
  for (int round = 0; round < 5; round++) {
    // Read before the connections are closed; otherwise a quick reconnect could already be in the
    // number and the wait would look for one more.
    int regs = ov().Stats().registrations[a->Address()];
    overlay_->node(0).CloseConnections();
    ASSERT_TRUE(ov().WaitFor([&](const OverlayStats& s) { return s.registrations.at(a->Address()) > regs; }));
  }
  // The senders point at finished on this stack, so the test must see them end. A sender that
  // hangs shows up here as a time-out.
  ASSERT_TRUE(Eventually([&] { return finished.load() == kSenders; }, 60s));
  ASSERT_TRUE(Eventually([&] { return ov().IsOnline(a->Address()) && ov().IsOnline(b->Address()); }));
  MessageConfig mc;
  mc.NoReply = true;
  // The connection may still be settling; retry the final message until it gets through.
  bool got = false;
  for (int attempt = 0; attempt < 20 && !got; attempt++) {
    (void)rt_.RunBlocking(a->SendText(NewStringArray(b->Address()), "final", &mc));
    // Messages from the senders may still be queued ahead of the final one. Drain them until it
    // turns up, or until a second passes with nothing, and only then send again.
    for (;;) {
      auto m = NextMessage(b, 1s);
      if (!m) break;
      if (Str(m->Data) == "final") {
        got = true;
        break;
      }
    }
  }
  EXPECT_TRUE(got);
  EXPECT_EQ(ov().Stats().badSignatures, 0);
}

// Once the node drops the connection, every write on it fails until the reconnect (held off here)
// replaces it: one log line for the connection, naming the node, and each failure comes back marked
// as logged, so the sessions above stay quiet.
TEST_F(ClientNodeTest, FailedWritesOnADroppedConnectionAreLoggedOnce) {
  auto conf = Config();
  // The loop below lasts about 40 * 20 ms = 0.8 s, well under this interval, so the dead
  // connection stays in place while the writes fail.
  conf.MinReconnectInterval = 4000;
  auto a = NewClient("a", conf);
  auto b = NewClient("b");
  ASSERT_TRUE(a && b);
  auto conn = a->GetConn();
  ASSERT_TRUE(conn);
  LogCapture logs;
  overlay_->node(0).CloseConnections();
  int failed = 0, unmarked = 0;
  // Stops as soon as the connection is replaced, since the rule of one log line holds per
  // connection.
  for (int n = 0; n < 40 && a->GetConn() == conn; n++) {
    payloads::Payload p;
    p.set_type(payloads::BINARY);
    p.set_data(std::string(512, 'x'));
    p.set_no_reply(true);
    std::vector<std::string> dests{b->Address()};
    auto st = rt_.RunBlocking(a->send(std::move(dests), std::move(p), true, 0));
    if (!st) {
      failed++;
      unmarked += !AlreadyLogged(st.error());
    }
    std::this_thread::sleep_for(20ms);
  }
  // Not all 40 sends need to fail: a socket can still accept a few writes before it notices that
  // the other side has gone.
  EXPECT_GE(failed, 5);
  EXPECT_EQ(unmarked, 0);
  EXPECT_EQ(logs.Count("Write to node " + conn->Addr() + " failed: "), 1);
  // Together with the check above this means one line in total, and that line names the node.
  EXPECT_EQ(logs.Count("Write to node"), 1);
}

TEST_F(ClientNodeTest, NodeErrorCodes) {
  LogCapture logs;
  auto c = NewClient("e");
  ASSERT_TRUE(c);
  // An error in answer to a challenge is only reported.
  overlay_->node(0).SendText(c->Address(), R"({"Action":"authChallenge","Error":42003})");
  EXPECT_TRUE(logs.WaitFor("VERIFY SIGNATURE ERROR"));
  EXPECT_FALSE(c->IsClosed());
  // A malformed frame is only logged too.
  overlay_->node(0).SendText(c->Address(), "{not json");
  // Serves as a marker as well: frames are handled in order, so once this hash is visible the
  // malformed frame has been dealt with and the client is still open.
  overlay_->node(0).SendText(c->Address(), R"({"Action":"updateSigChainBlockHash","Error":0,"Result":"abcd"})");
  ASSERT_TRUE(Eventually([&] { return c->SigChainBlockHash() == "abcd"; }));
  EXPECT_FALSE(c->IsClosed());

  // The same error in answer to the registration closes the client.
  overlay_->node(0).RefuseWith(42003);
  // Passes false because this registration is refused and no connect event will come.
  auto d = NewClient("f", Config(), false);
  ASSERT_TRUE(d);
  ASSERT_TRUE(Eventually([&] { return d->IsClosed(); }));
  // A client that closed itself must also end the waits on its channels, and closing it again must
  // succeed each time.
  EXPECT_FALSE(rt_.RunBlocking(NextNodeWithin(d->OnConnect, 5s)));
  EXPECT_FALSE(NextMessage(d, 5s));
  EXPECT_TRUE(d->Close().has_value());
  EXPECT_TRUE(d->Close().has_value());
}

TEST_F(ClientNodeTest, RegistrationWithoutChallengeAfterFiveSeconds) {
  overlay_->node(0).SetSendChallenge(false);
  // The default wait of 20 seconds leaves room for the five that the client spends waiting for a
  // challenge before it registers without one.
  auto c = NewClient("n");
  ASSERT_TRUE(c);
  auto st = ov().Stats();
  ASSERT_EQ(st.setClientObjects.size(), 1u);
  EXPECT_EQ(st.setClientObjects[0].size(), 2u);
  EXPECT_FALSE(st.setClientObjects[0].contains("ClientSalt"));
}

TEST_F(ClientNodeTest, WaitingForAReplyEndsAtExpiryAndAtClose) {
  auto conf = Config();
  // Makes the entry for an awaited reply lapse quickly, with the clean-up running more often than
  // the expiry so that it is noticed soon.
  conf.MsgCacheExpiration = 300;
  conf.MsgCacheCleanupInterval = 50;
  auto a = NewClient("a", conf);
  auto b = NewClient("b");
  ASSERT_TRUE(a && b);
  auto holder = rt_.RunBlocking(a->SendText(NewStringArray(b->Address()), "no answer"));
  ASSERT_TRUE(holder);
  // Nobody answers: the wait ends (the holder is closed) instead of lasting for ever.
  auto r = rt_.RunBlocking((*holder)->NextWithTimeout(0));
  EXPECT_FALSE(r.has_value());

  auto c = NewClient("c");
  ASSERT_TRUE(c);
  auto h2 = rt_.RunBlocking(c->SendText(NewStringArray(b->Address()), "closing"));
  ASSERT_TRUE(h2);
  // This client has the default expiry, so it is Close that must end the waits on both the reply
  // holder and OnMessage.
  c->Close();
  EXPECT_FALSE(rt_.RunBlocking((*h2)->NextWithTimeout(0)).has_value());
  EXPECT_FALSE(rt_.RunBlocking(c->OnMessage->NextWithTimeout(0)).has_value());
}

TEST_F(ClientNodeTest, NodeFaultKnobs) {
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_TRUE(a && b);
  MessageConfig mc;
  mc.NoReply = true;
  auto sendText = [&](const std::string& t) {
    // A failed assertion in here leaves only the lambda, not the test.
    ASSERT_TRUE(rt_.RunBlocking(a->SendText(NewStringArray(b->Address()), t, &mc)));
  };
  localnode::DestFaults f;
  f.dropNext = 1;
  ov().SetFaults(b->Address(), f);
  sendText("dropped");
  sendText("kept");
  auto m = NextMessage(b);
  ASSERT_TRUE(m);
  EXPECT_EQ(Str(m->Data), "kept");

  // Start from empty faults each time so that a setting from the step before does not carry over.
  f = {};
  f.duplicateNext = 1;
  ov().SetFaults(b->Address(), f);
  sendText("twice");
  for (int i = 0; i < 2; i++) {
    auto d = NextMessage(b);
    ASSERT_TRUE(d);
    EXPECT_EQ(Str(d->Data), "twice");
  }

  f = {};
  f.reorder = true;
  ov().SetFaults(b->Address(), f);
  int outBefore = ov().Stats().outboundMessages;
  sendText("first");
  // Make sure that the node has the first message before the second is sent. The swapped order is
  // then the work of the fault and not of chance.
  ASSERT_TRUE(ov().WaitFor([&](const OverlayStats& s) { return s.outboundMessages > outBefore; }));
  sendText("second");
  auto x = NextMessage(b);
  auto y = NextMessage(b);
  ASSERT_TRUE(x && y);
  EXPECT_EQ(Str(x->Data), "second");
  EXPECT_EQ(Str(y->Data), "first");

  f = {};
  f.delay = 100ms;
  ov().SetFaults(b->Address(), f);
  sendText("slow");
  auto s = NextMessage(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(Str(s->Data), "slow");
  ov().ClearFaults();
}


TEST(PayloadTest, CreationOfMessagesAndReplies) {
  auto text = newMessagePayload(PayloadValue(std::string("hi")), {}, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type(), payloads::TEXT);
  payloads::TextData td;
  // Text is wrapped in a message of its own inside the payload, while binary data is stored as it
  // is.
  ASSERT_TRUE(td.ParseFromString(text->data()));
  EXPECT_EQ(td.text(), "hi");
  EXPECT_EQ(text->message_id().size(), 8u);
  EXPECT_TRUE(text->reply_to_id().empty());

  auto bin = newMessagePayload(PayloadValue(B("raw")), B("myid"), true);
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->type(), payloads::BINARY);
  EXPECT_EQ(bin->data(), "raw");
  EXPECT_EQ(bin->message_id(), "myid");
  EXPECT_TRUE(bin->no_reply());

  // An empty value is an error for a new message; in the reply below the same value means an
  // acknowledgement.
  auto none = newMessagePayload(PayloadValue{}, {}, false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error() == ErrInvalidPayloadType);

  auto ack = NewReplyPayload(PayloadValue{}, B("orig"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type(), payloads::ACK);
  EXPECT_EQ(ack->reply_to_id(), "orig");
  EXPECT_TRUE(ack->message_id().empty());
  EXPECT_TRUE(ack->data().empty());

  auto reply = NewReplyPayload(PayloadValue(std::string("r")), B("orig"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type(), payloads::TEXT);
  EXPECT_TRUE(reply->message_id().empty());
  EXPECT_FALSE(reply->no_reply());
  // With no message to answer, the reply gets an id of its own, which the replies above do not
  // have.
  auto orphan = NewReplyPayload(PayloadValue(B("r")), {});
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->message_id().size(), 8u);
}

TEST(PayloadTest, SealAndOpen) {
  SharedKey k{};
  k[0] = 1;
  auto sealed = encrypt("secret", k);
  ASSERT_TRUE(sealed);
  // The box is the 6 bytes of text and a 16-byte authentication tag.
  EXPECT_EQ(sealed->first.size(), 6u + 16u);
  EXPECT_EQ(sealed->second.size(), 24u);
  auto plain = decrypt(sealed->first, k, sealed->second);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "secret");
  SharedKey other{};
  struct Case {
    std::string name, box;
    SharedKey key;
    std::string nonce;
  };
  for (const auto& tc : {Case{"wrong key", sealed->first, other, sealed->second},
                         Case{"short box", std::string(15, 'x'), k, sealed->second},
                         Case{"wrong nonce", sealed->first, k, std::string(24, '\0')}}) {
    auto r = decrypt(tc.box, tc.key, tc.nonce);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error() == ErrDecryptFailed) << tc.name;
  }
}

TEST_F(ClientNodeTest, EnvelopesOpenOnlyForTheirReceivers) {
  auto a = NewClient("a");
  auto b = NewClient("b");
  auto c = NewClient("c");
  ASSERT_TRUE(a && b && c);
  payloads::Payload p;
  p.set_type(payloads::BINARY);
  p.set_data("body");
  // One destination: a 24-byte nonce and no key.
  auto one = a->encryptPayload(p, {b->Address()});
  ASSERT_TRUE(one && one->size() == 1);
  payloads::Message env;
  ASSERT_TRUE(env.ParseFromString((*one)[0]));
  EXPECT_EQ(env.nonce().size(), 24u);
  EXPECT_TRUE(env.encrypted_key().empty());
  auto opened = b->decryptPayload(env, a->Address());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, p.SerializeAsString());
  // c works out the key it shares with a, which is not the one the envelope was sealed with.
  auto wrong = c->decryptPayload(env, a->Address());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error() == ErrDecryptFailed);

  // Several destinations: each opens its own envelope.
  auto many = a->encryptPayload(p, {b->Address(), c->Address()});
  ASSERT_TRUE(many && many->size() == 2);
  for (size_t i = 0; i < 2; i++) {
    payloads::Message e;
    ASSERT_TRUE(e.ParseFromString((*many)[i]));
    // The envelopes come in the order of the destinations, so index 0 belongs to b and index 1 to
    // c.
    auto r = (i == 0 ? b : c)->decryptPayload(e, a->Address());
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, p.SerializeAsString());
  }

  // A sealed key with a short nonce never opens.
  payloads::Message bad;
  bad.set_encrypted(true);
  bad.set_payload(std::string(40, 'p'));
  bad.set_encrypted_key(std::string(48, 'k'));
  // The sealed key has its proper 48 bytes, so the nonce is what is wrong: 10 bytes where this
  // form needs 48.
  bad.set_nonce(std::string(10, 'n'));
  auto r = b->decryptPayload(bad, a->Address());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrDecryptFailed);

  // Destination keys are checked.
  auto shortKey = a->encryptPayload(p, {"x.abcd"});
  ASSERT_FALSE(shortKey);
  EXPECT_TRUE(shortKey.error() == ErrInvalidPubkeySize);
  // Find 32 bytes that do not encode a curve point.
  std::array<uint8_t, 32> edKey{}, curve{};
  bool found = false;
  // Changes only the first byte until the conversion refuses the key. The loop ends before the
  // byte is changed again, so edKey still holds the refused value afterwards.
  for (int v = 2; v < 256 && !found; v++) {
    edKey[0] = static_cast<uint8_t>(v);
    found = !chain::crypto::PublicKeyToCurve25519(curve, edKey);
  }
  ASSERT_TRUE(found);
  auto offCurve = a->getOrComputeSharedKey(Bytes(edKey.begin(), edKey.end()));
  ASSERT_FALSE(offCurve);
  EXPECT_TRUE(offCurve.error() == ErrInvalidPubkey);
  // Shared keys agree in both directions.
  auto kab = a->getOrComputeSharedKey(b->PubKey());
  auto kba = b->getOrComputeSharedKey(a->PubKey());
  ASSERT_TRUE(kab && kba);
  EXPECT_EQ(*kab, *kba);
}

}  // namespace
}  // namespace karvel::client
