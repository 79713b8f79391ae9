// The relay-session client's settings, its exit settings, the relay-node ordering, Listen without
// wallet, and the public-address requester's timing and cache, without relays or overlay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/runtime.h"
#include "client/errors.h"
#include "relaysession/client.h"
#include "relaysession/errors.h"

namespace karvel::relaysession {
namespace {

using namespace std::chrono_literals;

// The inner SessionConfig sets nothing but the window size, and its MTU must still come out as
// 1300, so the merge has to work field by field inside that record too instead of taking it whole.
TEST(RelaySessionConfig, DefaultsAndFieldByFieldMerge) {
  zeq::Config windowOnly;
  windowOnly.SessionWindowSize = 1 << 20;
  Config given;
  given.SessionConfig = windowOnly;
  given.VeskMaxPrice = "0.5";
  auto m = MergedConfig(&given);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SessionConfig->MTU, 1300);
  EXPECT_EQ(m->SessionConfig->SessionWindowSize, 1 << 20);
  EXPECT_EQ(m->VeskMaxPrice, "0.5");
  EXPECT_EQ(m->NumVeskListeners, 4);
  EXPECT_EQ(m->VeskDialTimeout, 10000);
  EXPECT_EQ(m->VeskMinTrickletFee, "0");
  EXPECT_EQ(m->VeskTrickletFeeRatio, 0.1);
  EXPECT_EQ(m->VeskServiceName, "reverse");
  EXPECT_EQ(m->VeskSubscriptionPrefix, "vesk_v1.");
  EXPECT_EQ(m->VeskMinBalance, "0");
  EXPECT_EQ(m->ReconnectInterval, 2000);
  EXPECT_EQ(m->UDPRecvBufferSize, 1048576);
  EXPECT_EQ(m->MaxUdpDatagramBuffered, 1024);
  ASSERT_TRUE(m->VeskIPFilter && m->VeskVyxFilter);
  // Each merge has filters of its own: changing one record's filter leaves the other's alone.
  auto other = MergedConfig(nullptr);
  // With no settings given the merge still succeeds and yields the defaults.
  ASSERT_TRUE(other);
  EXPECT_NE(other->VeskIPFilter, m->VeskIPFilter);
  EXPECT_NE(other->VeskVyxFilter, m->VeskVyxFilter);
  other->VeskVyxFilter->Allow.push_back(relay::VyxClient{.Address = "x"});
  EXPECT_TRUE(m->VeskVyxFilter->Allow.empty());
}

// Builds clients from fresh accounts and keeps them in made_, so that TearDown can close them
// while the runtime still exists: gtest runs TearDown before it destroys the fixture's members.
class NoOverlay : public ::testing::Test {
 protected:
  std::shared_ptr<VeskSessionClient> Make(const Config& cfg = {}) {
    auto a = client::NewAccount({});
    EXPECT_TRUE(a);
    auto pk = a->PubKey();
    // The client's address is an identifier, a dot and the account's public key in hex.
    auto c = VeskSessionClient::New(rt_.GetExecutor(), *a,
                                    "me." + HexEncode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size())),
                                    &cfg);
    EXPECT_TRUE(c);
    made_.push_back(*c);
    return *c;
  }
  void TearDown() override {
    for (auto& c : made_) c->Close();
  }
  // Declared before made_, so it is destroyed after it: the references held there go while the
  // runtime is still alive.
  Runtime rt_{2};
  std::vector<std::shared_ptr<VeskSessionClient>> made_;
};

TEST_F(NoOverlay, ExitSettingsFollowTheClientSettings) {
  // The dial timeout goes from milliseconds to whole seconds with the remainder dropped: 2500
  // gives 2, and 999 gives 0.
  struct {
    int64_t ms;
    int32_t seconds;
  } cases[] = {{10000, 10}, {999, 0}, {2500, 2}};
  for (auto& c : cases) {
    Config cfg;
    cfg.VeskDialTimeout = c.ms;
    cfg.VeskMaxPrice = "0.2,0.3";
    auto ec = Make(cfg)->ExitConfigurationForTest();
    ASSERT_TRUE(ec) << ec.error().Message();
    EXPECT_EQ(ec->DialTimeout, c.seconds) << c.ms;
    EXPECT_TRUE(ec->Reverse && ec->ReverseRandomPorts);
    EXPECT_EQ(ec->ReverseMaxPrice, "0.2,0.3");
    EXPECT_EQ(ec->ReverseServiceName, "reverse");
    EXPECT_TRUE(ec->SortMeasuredNodes);
  }
  Config bad;
  // The client is still created with this fee text; the failure shows when the exit configuration
  // is built from it.
  bad.VeskTrickletFee = "not a number";
  EXPECT_FALSE(Make(bad)->ExitConfigurationForTest());
}

// SetConfig starts from what the step before it left. The 5 retries come from construction, the
// filter from the first update and the price from the second, and one read at the end must show
// all three.
TEST_F(NoOverlay, SetConfigMergesOverCurrentAndGivenFiltersReplaceWhole) {
  Config cfg;
  cfg.ReconnectRetries = 5;
  auto c = Make(cfg);
  Config f;
  f.VeskVyxFilter = std::make_shared<relay::VyxFilter>();
  f.VeskVyxFilter->Disallow.push_back(relay::VyxClient{.Address = "bad"});
  ASSERT_TRUE(c->SetConfig(f));
  Config g;
  g.VeskMaxPrice = "0.7";
  ASSERT_TRUE(c->SetConfig(g));
  auto got = c->GetConfig();
  EXPECT_EQ(got.ReconnectRetries, 5);  // over the current settings, not the defaults
  EXPECT_EQ(got.VeskMaxPrice, "0.7");
  ASSERT_EQ(got.VeskVyxFilter->Disallow.size(), 1u);  // an absent filter keeps the old one
  // A given filter with empty lists clears the old one.
  Config clear;
  clear.VeskVyxFilter = std::make_shared<relay::VyxFilter>();
  ASSERT_TRUE(c->SetConfig(clear));
  EXPECT_TRUE(c->GetConfig().VeskVyxFilter->Disallow.empty());
}

// Listen puts its patterns into effect before it looks for the wallet. The calls here fail, yet
// shouldAcceptAddr follows the last valid list, which lets the accept rule be tested without an
// overlay.
TEST_F(NoOverlay, ListenSetsPatternsButNeedsAWallet) {
  auto c = Make();
  const std::string someone = "anyone.0a1b";
  auto st = c->Listen(std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "wallet is empty");
  EXPECT_TRUE(c->shouldAcceptAddr(someone));  // no list: everyone
  EXPECT_TRUE(c->ListenerAddrs().empty());
  EXPECT_FALSE(c->GetPubAddrs());
  EXPECT_FALSE(c->Listen(client::StringArray{}));
  EXPECT_FALSE(c->shouldAcceptAddr(someone));  // empty list: nobody
  // A pattern need not cover the whole address. The anchor ties it to the start, so anyone.0a1b
  // matches and x.anyone.0a1b does not.
  EXPECT_FALSE(c->Listen(client::NewStringArray("^any")));
  EXPECT_TRUE(c->shouldAcceptAddr(someone));
  EXPECT_FALSE(c->shouldAcceptAddr("x." + someone));
  // A pattern that does not compile changes nothing.
  EXPECT_FALSE(c->Listen(client::NewStringArray("(")));
  EXPECT_TRUE(c->shouldAcceptAddr(someone));
  // After Close nothing is opened any more.
  c->Close();
  // A second Close has nothing left to do and reports success.
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(c->Listen(std::nullopt).error(), ErrClosed());
  // Accepting on a closed client returns at once, with the text of a closed network connection
  // where Listen gives ErrClosed.
  auto acc = rt_.RunBlocking(c->AcceptSession());
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().Message(), "use of closed network connection");
}

// ---- node ordering ----

std::shared_ptr<relay::Node> N(float delay, float bandwidth, std::string name) {
  auto n = std::make_shared<relay::Node>();
  n->Delay = delay;
  n->Bandwidth = bandwidth;
  n->Address = std::move(name);
  return n;
}

TEST(NodeOrdering, WeightsSortAndPick) {
  auto slow = N(100, 1000, "slow"), fast = N(10, 1000, "fast");
  // At equal bandwidth, a delay ten times lower gives a weight about 7100 times higher, so delay
  // counts far more than in proportion.
  const double ratio = nodeWeight(*fast) / nodeWeight(*slow);
  EXPECT_NEAR(ratio, 7100, 100);
  relay::Nodes nodes{slow, fast};
  sortByWeight(nodes);
  EXPECT_EQ(nodes[0], fast);

  // The pick is the first index whose running sum exceeds r times the total, modulo n.
  const std::vector<double> w{1, 2, 3, 4};
  struct {
    double r;
    int want;
  } picks[] = {{0.0, 0}, {0.05, 0}, {0.1, 1}, {0.29, 1}, {0.3, 2}, {0.59, 2}, {0.6, 3}, {0.999, 3}};
  for (auto& p : picks) EXPECT_EQ(weightedRandomChoice(w, p.r), p.want) << p.r;
  // An empty list has no index to give, so callers must be ready for -1.
  EXPECT_EQ(weightedRandomChoice({}, 0.5), -1);
  EXPECT_EQ(weightedRandomChoice({0, 0}, 0.5), 0);  // no weight at all: the end, taken modulo n

  // The fast node comes first in all but about one draw in 7,100.
  int fastFirst = 0;
  for (int i = 0; i < 2000; ++i) {
    relay::Nodes l{slow, fast};
    sortMeasuredNodes(l);
    ASSERT_EQ(l.size(), 2u);
    fastFirst += l[0] == fast ? 1 : 0;
  }
  // About 0.3 of the 2000 draws should put the slow node first, so the ten allowed here leave
  // ample room for chance.
  EXPECT_GE(fastFirst, 1990);
  // Lists of one node and of none must come back as they were.
  relay::Nodes one{slow};
  sortMeasuredNodes(one);
  EXPECT_EQ(one, relay::Nodes{slow});
  relay::Nodes none;
  sortMeasuredNodes(none);
  EXPECT_TRUE(none.empty());

  // Equal weights: whichever is picked moves to the front, the others keep their order behind it.
  std::set<std::string> fronts;
  // With equal weights, a given name stays away from the front in all 400 draws with a chance of
  // (2/3)^400, so seeing all three names is as good as certain.
  for (int i = 0; i < 400; ++i) {
    relay::Nodes l{N(5, 10, "a"), N(5, 10, "b"), N(5, 10, "c")};
    sortMeasuredNodes(l);
    ASSERT_EQ(l.size(), 3u);
    fronts.insert(l[0]->Address);
  }
  EXPECT_EQ(fronts.size(), 3u);
}

TEST(NodeOrdering, PickMovesToFrontKeepingTheOthersInOrder) {
  // Heaviest first after the sort: d, c, b, a; the pick alone moves to the front.
  for (int i = 0; i < 200; ++i) {
    relay::Nodes l{N(0, 1000, "a"), N(0, 2000, "b"), N(0, 3000, "c"), N(0, 4000, "d")};
    sortMeasuredNodes(l);
    std::string order;
    for (auto& n : l) order += n->Address;
    // One order for each possible pick from dcba: taking b gives b, then d, c, a. Swapping the
    // pick with the front node would give bcda instead, which is not accepted.
    EXPECT_TRUE(order == "dcba" || order == "cdba" || order == "bdca" || order == "adcb") << order;
  }
}

// ---- the requester ----

struct FakePeer {
  // Held by the sender while it records a send and prepares the reply.
  std::mutex mu;
  int sent = 0;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::optional<std::string> answer;  // none: never answers
  // Keeps a reference to the OnMessage objects handed out, so an unanswered one lives as long as
  // the peer does.
  std::vector<std::shared_ptr<client::OnMessage>> holders;
};

// Makes a sender that notes the time of each request and, when the peer has an answer, puts it
// into the OnMessage before returning it, so the requester finds the reply already waiting.
RequestSender SenderTo(std::shared_ptr<FakePeer> p, Executor ex) {
  // The captures live in the lambda object and not in the coroutine's frame, so the sender has to
  // outlive a call that is still running.
  return [p, ex](std::string, std::vector<uint8_t> req) -> awaitable<Result<std::shared_ptr<client::OnMessage>>> {
    auto h = std::shared_ptr<client::OnMessage>(client::NewOnMessage(ex, 1));
    std::lock_guard lk(p->mu);
    ++p->sent;
    p->at.push_back(std::chrono::steady_clock::now());
    // The first 22 characters end right after the action's value; the session ID behind them is
    // not compared.
    EXPECT_EQ(std::string(req.begin(), req.end()).substr(0, 22), R"({"action":"getPubAddr")");
    p->holders.push_back(h);
    if (p->answer) {
      auto m = std::make_shared<client::Message>();
      m->Data.assign(p->answer->begin(), p->answer->end());
      h->receive(m, false);
    }
    co_return h;
  };
}

TEST(PubAddrRequester, OneSendWhenAnsweredThreeStaggeredWhenNot) {
  Runtime rt{2};
  const PubAddrTiming timing{.step = 300ms, .grace = 500ms};
  auto answered = std::make_shared<FakePeer>();
  answered->answer = R"({"addrs":[{"ip":"1.2.3.4","port":7}],"sessionClosed":false})";
  auto r = rt.RunBlocking(RequestPubAddrs(Context::Background(), SenderTo(answered, rt.GetExecutor()), "peer",
                                          "12345678", timing));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r->Addrs)[0]->String(), "1.2.3.4:7");
  // The second and third sends would be due at 300 ms and 600 ms. Waiting 800 ms more shows that
  // the answer called them off.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(answered->sent, 1);

  // Nobody answers and the caller's context never ends: sends at 0, step and 2 steps, and the
  // requester gives up on its own a grace period after the third.
  auto mute = std::make_shared<FakePeer>();
  const auto start = std::chrono::steady_clock::now();
  auto m = rt.RunBlocking([](RequestSender s, PubAddrTiming t) -> awaitable<Result<PubAddrs>> {
    // The 20 second sleep is a guard: if it wins the race, the test fails with a message instead
    // of hanging.
    auto r = co_await (RequestPubAddrs(Context::Background(), s, "peer", "12345678", t) || SleepFor(20s));
    if (r.index() == 1) co_return Fail("the requester did not give up");
    co_return std::get<0>(std::move(r));
  }(SenderTo(mute, rt.GetExecutor()), timing));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), ErrDeadlineExceeded()) << m.error().Message();
  // Two steps of 300 ms and 500 ms of grace make 1100 ms; the 50 ms taken off, here and below,
  // allow for timer inaccuracy.
  EXPECT_GE(took, 2 * timing.step + timing.grace - 50ms);
  ASSERT_EQ(mute->sent, 3);
  EXPECT_GE(mute->at[1] - mute->at[0], timing.step - 50ms);
  EXPECT_GE(mute->at[2] - mute->at[0], 2 * timing.step - 50ms);

  // A context that ends first ends the requester with the context's error.
  auto short_ = std::make_shared<FakePeer>();
  auto c = rt.RunBlocking([](RequestSender s, PubAddrTiming t) -> awaitable<Result<PubAddrs>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    auto r = co_await RequestPubAddrs(ctx, s, "peer", "12345678", t);
    cancel();
    co_return r;
  }(SenderTo(short_, rt.GetExecutor()), timing));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrDeadlineExceeded());
  // The context ended at 100 ms, before the second send was due at 300 ms.
  EXPECT_EQ(short_->sent, 1);
}

// The two failures must stay apart. The second reply has no usable entry either, but its closed
// flag decides, so the caller gets ErrClosed and not ErrNoPubAddr.
TEST(PubAddrRequester, RepliesThatHoldNothingUsable) {
  Runtime rt{2};
  struct {
    const char* reply;
    const Error* want;
  } cases[] = {
      {R"({"addrs":[{"ip":"","port":0},{"ip":"1.2.3.4","port":0}],"sessionClosed":false})", &ErrNoPubAddr()},
      {R"({"addrs":null,"sessionClosed":true})", &ErrClosed()},
  };
  for (auto& c : cases) {
    auto p = std::make_shared<FakePeer>();
    p->answer = c.reply;
    auto r = rt.RunBlocking(RequestPubAddrs(Context::Background(), SenderTo(p, rt.GetExecutor()), "peer", "12345678",
                                            PubAddrTiming{.step = 200ms, .grace = 200ms}));
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), *c.want) << c.reply;
  }
}

// The source reports success, and getPubAddrsFromRemote itself turns the unusable list into
// ErrNoPubAddr. A count of 2 after two calls shows that the second one asked again instead of
// finding a cached reply.
TEST_F(NoOverlay, ReplyWithoutUsableEntryIsNotCached) {
  auto c = Make();
  auto asked = std::make_shared<std::atomic<int>>(0);
  // Takes the place of asking the peer over the overlay, so the client's own checks and cache can
  // be tested alone.
  c->SetPubAddrSource([asked](Context, std::string, std::string) -> awaitable<Result<PubAddrs>> {
    ++*asked;
    PubAddrs a;
    // Covers both ways of being unusable: an entry with no IP and port 0, and an absent entry.
    a.Addrs = std::vector<std::optional<PubAddr>>{PubAddr{"", 0, "", ""}, std::nullopt};
    co_return a;
  });
  for (int i = 0; i < 2; ++i) {
    auto r = rt_.RunBlocking(c->getPubAddrsFromRemote(Context::Background(), "peer", "12345678"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrNoPubAddr());
  }
  EXPECT_EQ(asked->load(), 2);
  EXPECT_FALSE(c->getCachedPubAddrs("peer"));
}

}  // namespace
}  // namespace karvel::relaysession
