// Payments and chain-writing transactions through multi-clients and their sub-clients on the local
// overlay: the forms the relay marketplace uses.
#include <gtest/gtest.h>

#include "chain/common/bytes.h"
#include "client/tricklet.h"
#include "testing/multi/fixture.h"

namespace karvel::testing {
namespace {

using client::MultiClient;

class PaymentOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = LocalOverlayNet::Start(rt_.GetExecutor(), 2);
    ASSERT_TRUE(n) << n.error().Message();
    net_ = std::move(*n);
    net_->net().ledger()->SetHeight(10);
  }
  void TearDown() override {
    for (auto& m : mcs_) m->Close();
    mcs_.clear();
    net_->Close();
  }
  std::shared_ptr<MultiClient> Start(const std::string& id) {
    auto m = StartMultiClient(rt_, net_->Config(), id, 2);
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    if (!m) return nullptr;
    mcs_.push_back(*m);
    return *m;
  }
  int64_t Units(const std::shared_ptr<MultiClient>& m) {
    auto b = rt_.RunBlocking(m->Balance());
    EXPECT_TRUE(b) << b.error().Message();
    return b ? b->Int64() : -1;
  }

  Runtime rt_{4};
  std::unique_ptr<LocalOverlayNet> net_;
  std::vector<std::shared_ptr<MultiClient>> mcs_;
};

TEST_F(PaymentOverlay, MultiClientAndClientFormsPayAndWrite) {
  auto payer = Start("payer");
  auto relay = Start("relay");
  ASSERT_TRUE(payer && relay);
  net_->net().ledger()->SetBalance(payer->OwnWalletAddress(), "5");

  auto claimer = rt_.RunBlocking(relay->NewTrickletClaimer("", 3600000, 10000, "0"));
  ASSERT_TRUE(claimer) << claimer.error().Message();
  EXPECT_EQ((*claimer)->Recipient(), relay->OwnWalletAddress());

  // The multi-client form: its default sub-client's wallet signs.
  auto t = payer->NewTricklet(relay->OwnWalletAddress(), "0.01", 100);
  ASSERT_TRUE(t) << t.error().Message();
  for (int i = 1; i <= 2; ++i) {
    auto tx = rt_.RunBlocking((*t)->IncrementAmount("0.1", ""));
    ASSERT_TRUE(tx) << tx.error().Message();
    auto total = rt_.RunBlocking((*claimer)->Claim(*tx));
    ASSERT_TRUE(total) << total.error().Message();
    EXPECT_EQ(total->Int64(), i * 10000000);
  }
  ASSERT_TRUE(rt_.RunBlocking((*claimer)->Flush()));
  EXPECT_EQ(Units(relay), 20000000);

  // The client form opens a channel of its own; the claimer submits the old one's rest (none) and
  // counts on.
  auto sub = payer->GetDefaultClient();
  ASSERT_TRUE(sub);
  auto ct = sub->NewTricklet(relay->OwnWalletAddress(), "0", 100);
  ASSERT_TRUE(ct) << ct.error().Message();
  auto ctx = rt_.RunBlocking((*ct)->IncrementAmount("0.05", ""));
  ASSERT_TRUE(ctx) << ctx.error().Message();
  auto total = rt_.RunBlocking((*claimer)->Claim(*ctx));
  ASSERT_TRUE(total) << total.error().Message();
  EXPECT_EQ(total->Int64(), 25000000);

  // Writers in both forms.
  ASSERT_TRUE(rt_.RunBlocking(payer->Transfer(relay->OwnWalletAddress(), "1")));
  ASSERT_TRUE(rt_.RunBlocking(sub->Transfer(relay->OwnWalletAddress(), "0.5")));
  ASSERT_TRUE(rt_.RunBlocking(payer->Subscribe("shop", "topic.pay", 100, "price 1")));
  auto subs = rt_.RunBlocking(relay->GetSubscribers("topic.pay", 0, 10, true, false, {}));
  ASSERT_TRUE(subs) << subs.error().Message();
  auto pub = payer->PubKey();
  EXPECT_EQ(subs->subscribers.Map(),
            (std::map<std::string, std::string>{{"shop." + chain::common::HexEncode(pub), "price 1"}}));

  (*claimer)->Close();
  rt_.RunBlocking((*claimer)->Wait());
  EXPECT_EQ(Units(relay), 25000000 + 150000000);
  // 5 tokens less what the relay got and the one fee of the first channel's submission.
  EXPECT_EQ(Units(payer), 500000000 - 175000000 - 1000000);
}

}  // namespace
}  // namespace karvel::testing
