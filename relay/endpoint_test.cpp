// The endpoint state: construction, the relay accessors, the counting pipe and the linger wait.
#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"
#include "client/account.h"
#include "relay/common.h"
#include "relay/localworld_test.h"
#include "relay/testutil_test.h"
#include "relay/util/io.h"
#include "testing/localnet/rpc_server.h"
#include "testing/localnode/local_node.h"

namespace karvel::relay {
namespace {

using namespace std::chrono_literals;

// A ledger with a seed server and one overlay node on loopback: enough for a multi-client.
struct Local {
  Runtime rt{4};
  std::unique_ptr<localnet::LocalNet> net;
  std::unique_ptr<localnode::LocalOverlay> overlay;
  Local() {
    auto n = localnet::LocalNet::Start(1);
    EXPECT_TRUE(n);
    net = std::move(*n);
    auto ov = localnode::LocalOverlay::Start(rt.GetExecutor(), 1);
    EXPECT_TRUE(ov);
    overlay = std::move(*ov);
    auto info = overlay->node(0).Info();
    net->AddNode(localnet::NodeAddr{info.addr, info.rpcAddr, info.pubkey, info.id});
  }
  ~Local() {
    overlay->Close();
    net->Close();
  }
};

client::DialContextFunc CountingDialer(std::shared_ptr<std::atomic<int>> dials) {
  return [dials](Context, std::string, std::string address) -> awaitable<Result<tcp::socket>> {
    ++*dials;
    auto colon = address.rfind(':');
    tcp::socket s(co_await asio::this_coro::executor);
    tcp::endpoint ep(asio::ip::make_address(address.substr(0, colon)),
                     static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    auto [ec] = co_await s.async_connect(ep, use_tuple);
    if (ec) co_return Fail(ec.message());
    co_return std::move(s);
  };
}

TEST(RelayEndpoint, OwnMultiClientUsesTheSeedListAndDialersAndIsClosedWithTheEndpoint) {
  Local l;
  auto seeds = l.net->SeedURLs();
  auto dials = std::make_shared<std::atomic<int>>(0);
  CommonSettings st;
  st.HttpDialContext = CountingDialer(dials);
  auto made = l.rt.RunBlocking(NewCommon(Service{.Name = "reverse"}, std::nullopt, testutil::NewWallet(), nullptr, seeds,
                                         5, true, st));
  ASSERT_TRUE(made) << made.error().Message();
  auto c = *made;
  ASSERT_TRUE(c->Client());
  EXPECT_TRUE(c->OwnsClient());
  EXPECT_EQ(c->Client()->getConfig().SeedRPCServerAddr.Elems(), seeds);
  EXPECT_GT(dials->load(), 0);  // the overlay was found through the given dialer and seeds

  // A multi-client that was given stays its owner's.
  auto given = l.rt.RunBlocking(NewCommon(std::nullopt, std::nullopt, testutil::NewWallet(), c->Client(), {}, 0, true, {}));
  ASSERT_TRUE(given);
  EXPECT_FALSE((*given)->OwnsClient());
  l.rt.RunBlocking((*given)->Close());
  EXPECT_FALSE(c->Client()->IsClosed());

  l.rt.RunBlocking(c->Close());
  EXPECT_TRUE(c->Client()->IsClosed());
}

TEST(RelayEndpoint, SettingsAndParseErrors) {
  Local l;
  auto seeds = l.net->SeedURLs();
  struct Case {
    int32_t pool;
    int delayWorkers, bandwidthWorkers;
  };
  for (auto cs : {Case{64, 64, 16}, Case{10, 10, 10}, Case{200, 64, 16}, Case{1, 1, 1}}) {
    CommonSettings st;
    st.MaxPoolSize = cs.pool;
    st.MinBalance = "0.01";
    st.MeasureBandwidthTimeout = 3;
    auto c = l.rt.RunBlocking(NewCommon(Service{.Name = "svc", .Encryption = " AES-GCM "}, std::nullopt,
                                        testutil::NewWallet(), nullptr, seeds, 0, true, st));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->MeasureDelayConcurrentWorkers(), cs.delayWorkers);
    EXPECT_EQ((*c)->MeasureBandwidthConcurrentWorkers(), cs.bandwidthWorkers);
    EXPECT_EQ((*c)->EncryptionAlgo(), pb::ENCRYPTION_AES_GCM);
    EXPECT_EQ((*c)->MinBalance().String(), "0.01000000");
    EXPECT_EQ((*c)->MeasureBandwidthTimeout(), 3s);
    EXPECT_EQ((*c)->Topic(), "vesk_v1.svc");
    l.rt.RunBlocking((*c)->Close());
  }
  auto bad = l.rt.RunBlocking(
      NewCommon(Service{.Encryption = "rot13"}, std::nullopt, testutil::NewWallet(), nullptr, seeds, 0, true, {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown encryption algo rot13");
  CommonSettings st;
  st.MinBalance = "lots";
  auto badBalance = l.rt.RunBlocking(NewCommon(std::nullopt, std::nullopt, testutil::NewWallet(), nullptr, seeds, 0, true, st));
  EXPECT_FALSE(badBalance);
}

// A connection stand-in for the copy's edge cases.
class ScriptConn : public Conn {
 public:
  std::vector<Bytes> reads;  // handed out in order, then EOF
  std::optional<Error> readErr;
  std::size_t writeLimit = SIZE_MAX;  // each write takes at most this many bytes
  std::optional<Error> writeErr;
  Bytes written;
  bool closed = false;
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    if (!reads.empty()) {
      auto b = reads.front();
      reads.erase(reads.begin());
      std::memcpy(buf.data(), b.data(), b.size());
      co_return b.size();
    }
    if (readErr) co_return Fail(*readErr);
    co_return Fail(ErrEOF());
  }
  awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override {
    std::size_t n = std::min(buf.size(), writeLimit);
    auto p = static_cast<const uint8_t*>(buf.data());
    written.insert(written.end(), p, p + n);
    if (writeErr) co_return Fail(*writeErr);
    co_return n;
  }
  Status Close() override {
    closed = true;
    return {};
  }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
};

TEST(RelayEndpoint, CopyBufferEndsAndCounts) {
  Runtime rt(1);
  struct Case {
    std::string name;
    std::optional<Error> readErr;
    std::size_t writeLimit;
    std::optional<Error> writeErr;
    std::string wantErr;  // empty: success
    uint64_t wantCount;
  };
  const std::vector<Case> cases = {
      {"end of stream is success", std::nullopt, SIZE_MAX, std::nullopt, "", 300},
      {"read error", Error::New("reset"), SIZE_MAX, std::nullopt, "reset", 300},
      {"short write", std::nullopt, 50, std::nullopt, "short write", 50},
      {"write error", std::nullopt, 20, Error::New("broken pipe"), "broken pipe", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConn src, dst;
    src.reads = {Bytes(100, 1), Bytes(200, 2)};
    src.readErr = c.readErr;
    dst.writeLimit = c.writeLimit;
    dst.writeErr = c.writeErr;
    std::atomic<uint64_t> counter{0};
    auto st = rt.RunBlocking(copyBuffer(dst, src, &counter));
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantErr);
    }
    EXPECT_EQ(counter.load(), c.wantCount);
    if (!c.writeErr) {
      EXPECT_EQ(dst.written.size(), c.wantCount);
    }
  }
}

// Over real loopback sockets: a source that ends normally closes both ends, leaves the counter
// at the bytes written and the session count at zero.
TEST(RelayEndpoint, PipeOverLoopbackAndLinger) {
  Runtime rt(4);
  auto acct = *chain::vault::NewAccount();
  Common c(rt.GetExecutor(), acct, pb::ENCRYPTION_NONE, false);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto in = co_await testutil::MakeTcpPair();   // writer -> in.acceptor (pipe source)
    auto out = co_await testutil::MakeTcpPair();  // pipe destination out.dialer -> reader out.acceptor
    std::atomic<uint64_t> counter{0};
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Channel<Status>>(ex, 1);
    Spawn(ex, [](Common& c, testutil::TcpPair in, testutil::TcpPair out, std::atomic<uint64_t>& counter,
                 std::shared_ptr<Channel<Status>> done) -> awaitable<void> {
      auto st = co_await c.pipe(out.dialer, in.acceptor, &counter);
      co_await done->Send(st);
    }(c, in, out, counter, done));
    Bytes data(10000, 7);
    co_await testutil::WriteRaw(*in.dialer, data);
    Bytes got(data.size());
    auto r = co_await util::ReadFull(*out.acceptor, std::span<uint8_t>(got));
    CO_ASSERT(r);
    EXPECT_EQ(got, data);
    EXPECT_EQ(c.GetNumActiveSessions(), 1);

    // Linger 0 returns at once while the pipe runs; a positive one after its time.
    c.SetLinger(0ms);
    co_await c.WaitSessions();
    c.SetLinger(100ms);
    co_await c.WaitSessions();
    EXPECT_EQ(c.GetNumActiveSessions(), 1);

    // Without limit: returns once the source ends and the pipe with it.
    c.SetLinger(-1ms);
    in.dialer->Close();
    co_await c.WaitSessions();
    EXPECT_EQ(c.GetNumActiveSessions(), 0);
    auto st = co_await done->Receive();
    CO_ASSERT(st && *st);
    EXPECT_EQ(counter.load(), data.size());
    // The destination was closed: its peer reads the end of the stream.
    uint8_t b;
    auto end = co_await out.acceptor->Read(asio::buffer(&b, 1));
    EXPECT_FALSE(end);
  }());
}

TEST(RelayEndpoint, RelayFieldsAreSnapshotsAndReceiverIsChecked) {
  Runtime rt(1);
  auto acct = *chain::vault::NewAccount();
  Common c(rt.GetExecutor(), acct, pb::ENCRYPTION_NONE, false);
  pb::ServiceMetadata md;
  md.set_ip("10.0.0.1");
  c.SetMetadata(md);
  auto snap = c.GetMetadata();
  md.set_ip("10.0.0.2");
  c.SetMetadata(md);
  EXPECT_EQ(snap->ip(), "10.0.0.1");  // a reader's copy never changes under it
  EXPECT_EQ(c.GetMetadata()->ip(), "10.0.0.2");

  auto wallet = testutil::NewWallet();
  EXPECT_TRUE(c.SetPaymentReceiver(wallet->Address()));
  EXPECT_EQ(c.GetPaymentReceiver(), wallet->Address());
  EXPECT_FALSE(c.SetPaymentReceiver("not an address"));
  EXPECT_EQ(c.GetPaymentReceiver(), wallet->Address());
  EXPECT_TRUE(c.SetPaymentReceiver(""));
  EXPECT_EQ(c.GetPaymentReceiver(), "");
}

// The whole selection through the endpoint's own multi-client against the local ledger: filters,
// delay order, the cut to n, the ordering hook, a single candidate unmeasured and a preset node.
TEST(RelaySelection, RanksByDelayAndHonoursPresetAndSingleCandidate) {
  Local l;
  std::vector<std::unique_ptr<TcpListener>> ls;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    auto ln = TcpListener::Listen(l.rt.GetExecutor(), "127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto a = (*ln)->Addr();
    ports.push_back(static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
    ls.push_back(std::move(*ln));
  }
  const std::string topic = "vesk_v1.reverse";
  auto sub = [&](const std::string& addr, uint16_t port, const std::string& price) {
    l.net->ledger()->Subscribe(topic, addr,
                               {.meta = CreateRawMetadata(0, {}, {}, "127.0.0.1", port, port, price, "")});
  };
  sub("slow", ports[0], "0.001");
  sub("fast", ports[1], "0.001");
  sub("mid", ports[2], "0.001");
  sub("dear", ports[2], "1");

  std::map<uint16_t, std::chrono::milliseconds> wait = {{ports[0], 200ms}, {ports[1], 0ms}, {ports[2], 80ms}};
  auto dials = std::make_shared<std::atomic<int>>(0);
  CommonSettings st;
  st.TcpDialContext = [wait, dials](Context, std::string, std::string address) -> awaitable<Result<tcp::socket>> {
    ++*dials;
    auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    co_await SleepFor(wait.at(port));
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
    if (ec) co_return Fail(ec.message());
    co_return std::move(s);
  };
  auto hooked = std::make_shared<std::atomic<int>>(0);
  st.SortMeasuredNodes = [hooked](Nodes&) { ++*hooked; };
  ServiceInfo info;
  info.MaxPrice = "0.01";
  auto made = l.rt.RunBlocking(NewCommon(Service{.Name = "reverse"}, info, testutil::NewWallet(), nullptr,
                                         l.net->SeedURLs(), 5, true, st));
  ASSERT_TRUE(made) << made.error().Message();
  auto c = *made;

  auto top = l.rt.RunBlocking(c->GetTopPerformanceNodes(false, 2));
  ASSERT_TRUE(top) << top.error().Message();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0]->Address, "fast");
  EXPECT_EQ((*top)[1]->Address, "mid");
  EXPECT_GT((*top)[1]->Delay, 0.f);
  EXPECT_EQ(hooked->load(), 1);
  EXPECT_EQ(dials->load(), 3);  // the dear relay was filtered out before any probe

  // One candidate left: returned unmeasured, the hook still runs.
  l.net->ledger()->Unsubscribe(topic, "slow");
  l.net->ledger()->Unsubscribe(topic, "mid");
  auto one = l.rt.RunBlocking(c->GetTopPerformanceNodes(false, 2));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]->Address, "fast");
  EXPECT_EQ((*one)[0]->Delay, 0.f);
  EXPECT_EQ(dials->load(), 3);
  EXPECT_EQ(hooked->load(), 2);

  // Everything filtered: an empty list, no error.
  l.net->ledger()->Unsubscribe(topic, "fast");
  auto none = l.rt.RunBlocking(c->GetTopPerformanceNodes(false, 2));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A preset node comes back alone and as it is, though it would fail the price filter.
  auto preset = std::make_shared<Node>();
  preset->Address = "preset";
  c->SetRemoteNode(preset);
  auto p = l.rt.RunBlocking(c->GetTopPerformanceNodes(false, 2));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0], preset);
  EXPECT_EQ(hooked->load(), 2);  // neither an empty pass nor a preset node runs the hook
  l.rt.RunBlocking(c->Close());
}

}  // namespace
}  // namespace karvel::relay
