// Bulk session transfers between multi-clients over a two-node local overlay, with lossy and
// reordering carriers and with a node that goes away mid-transfer.
//
// Settings chosen to keep the program fast: node signature checks and receipts off (they cost two
// Ed25519 operations per message and test nothing about sessions), and a session MTU of 32 KiB so
// 64 MiB is ~2 k packets per carrier rather than 64 k.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/format.h"
#include "base/runtime.h"
#include "client/account.h"
#include "client/multiclient.h"
#include "testing/link/transfer.h"
#include "testing/localnet/rpc_server.h"
#include "testing/localnode/local_node.h"
#include "testing/multi/fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define KARVEL_STRESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KARVEL_STRESS_ASAN 1
#endif
#endif

namespace karvel::testing {
namespace {

using namespace std::chrono_literals;
using client::MultiClient;

constexpr int kSubClients = 4;
#ifdef KARVEL_STRESS_ASAN
// The sanitizer makes every copy and signature several times slower.
constexpr size_t kBytes = 8u << 20;
#else
constexpr size_t kBytes = 64u << 20;
#endif

class MultiStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto net = localnet::LocalNet::Start(1);
    ASSERT_TRUE(net) << net.error().Message();
    net_ = std::move(*net);
    localnode::OverlayOptions opts;
    opts.verifySignatures = false;
    opts.wantReceipts = false;
    auto ov = localnode::LocalOverlay::Start(rt_.GetExecutor(), 2, opts);
    ASSERT_TRUE(ov) << ov.error().Message();
    overlay_ = std::move(*ov);
    for (auto& n : overlay_->nodes()) net_->AddNode(NodeAddrOf(*n));
  }
  void TearDown() override {
    for (auto& s : sessions_) s->Close();
    sessions_.clear();
    for (auto& m : mcs_) m->Close();
    mcs_.clear();
    if (overlay_) overlay_->Close();
    if (net_) net_->Close();
  }

  static localnet::NodeAddr NodeAddrOf(localnode::Node& n) {
    auto info = n.Info();
    return localnet::NodeAddr{info.addr, info.rpcAddr, info.pubkey, info.id};
  }

  // A multi-client whose sub-client i is sent to node i % 2, so either node carries half of the
  // carriers; returns once all its sub-clients are registered.
  std::shared_ptr<MultiClient> Start(const std::string& id) {
    auto acct = client::NewAccount({});
    EXPECT_TRUE(acct);
    if (!acct) return nullptr;
    auto pk = acct->PubKey();
    const std::string base =
        id + "." + HexEncode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
    for (int i = 0; i < kSubClients; ++i) {
      net_->SetWsAddr(client::addIdentifier(base, i), NodeAddrOf(overlay_->node(i % 2)));
    }
    client::ClientConfig conf;
    conf.SeedRPCServerAddr = client::NewStringArrayFromVector(net_->SeedURLs());
    conf.MinReconnectInterval = 50;
    conf.MaxReconnectInterval = 500;
    conf.SessionConfig.MTU = 32 << 10;
    auto m = rt_.RunBlocking(client::NewMultiClient(*acct, id, kSubClients, false, &conf));
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    if (!m) return nullptr;
    mcs_.push_back(*m);
    EXPECT_EQ((*m)->Address(), base);
    bool all = overlay_->overlay()->WaitFor([&](const localnode::OverlayStats& st) {
      for (int i = 0; i < kSubClients; ++i) {
        if (!st.registrations.count(client::addIdentifier(base, i))) return false;
      }
      return true;
    });
    EXPECT_TRUE(all) << "sub-clients of " << id << " not registered";
    if (!all) return nullptr;
    for (int i = 0; i < kSubClients; ++i) {
      auto at = overlay_->overlay()->NodeOf(client::addIdentifier(base, i));
      EXPECT_TRUE(at && at->addr == overlay_->node(i % 2).Addr()) << id << " sub-client " << i;
    }
    return *m;
  }

  // A session dialled from a and accepted by b, over every carrier.
  std::pair<zeq::SessionPtr, zeq::SessionPtr> Connect(std::shared_ptr<MultiClient> a,
                                                      std::shared_ptr<MultiClient> b) {
    EXPECT_TRUE(b->Listen(std::nullopt));
    auto [as, bs] = DialAndAccept(rt_, a, b);
    if (as) sessions_.push_back(as);
    if (bs) sessions_.push_back(bs);
    if (as) {
      EXPECT_EQ(as->Connections().size(), size_t(kSubClients));
    }
    return {as, bs};
  }

  int DeliveredTo(const std::string& base) {
    auto st = overlay_->overlay()->Stats();
    int n = 0;
    for (int i = 0; i < kSubClients; ++i) n += st.deliveredTo[client::addIdentifier(base, i)];
    return n;
  }

  Runtime rt_{4};
  std::unique_ptr<localnet::LocalNet> net_;
  std::unique_ptr<localnode::LocalOverlay> overlay_;
  std::vector<std::shared_ptr<MultiClient>> mcs_;
  std::vector<zeq::SessionPtr> sessions_;
};

testlink::TransferOptions Opts() {
  testlink::TransferOptions o;
  o.maxChunk = 256 << 10;
  // A bound on a stalled transfer, not a speed check: on a busy machine the lossy case can need
  // far more than its usual few seconds.
  o.timeout = 120s;
  return o;
}

// Carriers 1 and 2 of both ends lose 5% of their messages and have the rest swapped pairwise; the
// session must repair both from the other carriers and its retransmissions.
TEST_F(MultiStressTest, BulkBothWaysOverLossyReorderingCarriers) {
  auto a = Start("alice");
  auto b = Start("bob");
  ASSERT_TRUE(a && b);
  auto [as, bs] = Connect(a, b);
  ASSERT_TRUE(as && bs);
  localnode::DestFaults f;
  f.dropRate = 0.05;
  f.reorder = true;
  for (auto& m : {a, b}) {
    for (int i : {1, 2}) overlay_->overlay()->SetFaults(client::addIdentifier(m->Address(), i), f);
  }
  EXPECT_TRUE(rt_.RunBlocking(testlink::CheckTransfer(as, bs, kBytes, Opts())));
  EXPECT_GT(overlay_->overlay()->Stats().dropped, 0);
}

// Node 1 (carriers 1 and 3 of both ends) is shut down once the transfer is under way; the session
// finishes on carriers 0 and 2 through node 0.
TEST_F(MultiStressTest, BulkSurvivesNodeShutdownMidTransfer) {
  auto a = Start("alice");
  auto b = Start("bob");
  ASSERT_TRUE(a && b);
  auto [as, bs] = Connect(a, b);
  ASSERT_TRUE(as && bs);
  const int before = DeliveredTo(a->Address()) + DeliveredTo(b->Address());
  auto done = std::async(std::launch::async, [&, as = as, bs = bs] {
    return rt_.RunBlocking(testlink::CheckTransfer(as, bs, kBytes, Opts()));
  });
  // A quarter of the packets one way (each also brings acknowledgements back) before the kill.
  const int quarter = static_cast<int>(kBytes / (32u << 10) / 4);
  bool underway = overlay_->overlay()->WaitFor(
      [&](const localnode::OverlayStats& st) {
        int n = 0;
        for (auto& m : {a, b}) {
          for (int i = 0; i < kSubClients; ++i) {
            auto it = st.deliveredTo.find(client::addIdentifier(m->Address(), i));
            if (it != st.deliveredTo.end()) n += it->second;
          }
        }
        return n - before >= quarter;
      },
      60s);
  EXPECT_TRUE(underway);
  overlay_->node(1).Close();
  auto onNode0 = [&] {
    auto st = overlay_->overlay()->Stats();
    int n = 0;
    for (auto& m : {a, b}) {
      for (int i : {0, 2}) n += st.deliveredTo[client::addIdentifier(m->Address(), i)];
    }
    return n;
  };
  const int atKill = onNode0();
  EXPECT_TRUE(done.get());
  // The rest of the data went through the remaining node.
  EXPECT_GT(onNode0(), atKill);
  EXPECT_FALSE(as->IsClosed());
  EXPECT_FALSE(bs->IsClosed());
}

}  // namespace
}  // namespace karvel::testing
