#include <gtest/gtest.h>

#include <chrono>

#include "base/runtime.h"
#include "testing/link/link.h"
#include "testing/link/pattern.h"
#include "testing/link/transfer.h"

namespace karvel::testlink {
namespace {

using namespace std::chrono_literals;

TEST(PatternTest, AnyPieceOfTheStreamCanBeMadeAndChecked) {
  const std::string whole = PatternData(42, 1000);
  for (size_t off : {0u, 1u, 7u, 8u, 13u, 500u}) {
    EXPECT_EQ(PatternData(42, 100, off), whole.substr(off, 100)) << off;
    EXPECT_EQ(PatternByte(42, off), static_cast<uint8_t>(whole[off]));
  }
  EXPECT_NE(PatternData(43, 1000), whole);
  std::string bad = whole;
  bad[321] ^= 1;
  auto span = [](const std::string& s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(FindPatternMismatch(42, 0, span(whole)), std::nullopt);
  EXPECT_EQ(FindPatternMismatch(42, 0, span(bad)), 321u);
  EXPECT_EQ(FindPatternMismatch(42, 1, span(whole)), 0u);
}

class LinkTest : public ::testing::Test {
 protected:
  std::shared_ptr<Link> Make(LinkOptions o) {
    auto l = Link::Create(rt_.GetExecutor(), o);
    EXPECT_TRUE(l);
    links_.push_back(*l);
    return *l;
  }
  void TearDown() override {
    for (auto& l : links_) rt_.RunBlocking(l->Shutdown());
  }
  Runtime rt_{4};
  std::vector<std::shared_ptr<Link>> links_;
};

TEST_F(LinkTest, FaultKnobsAreCountedAndControlPacketsPass) {
  zeq::Config fast;
  fast.InitialRetransmissionTimeout = 200;
  LinkOptions o;
  o.carriers = 2;
  o.loss = 0.2;
  o.duplicate = 0.2;
  o.configA = fast;
  o.configB = fast;
  auto l = Make(o);
  ASSERT_TRUE(rt_.RunBlocking(l->Connect()));  // handshakes are never lost
  EXPECT_TRUE(rt_.RunBlocking(CheckTransfer(l->A(), l->B(), 100000)));
  // Counted once both sessions are closed: a live session may be inside a send, counted as sent
  // but not yet as delivered.
  rt_.RunBlocking(l->Shutdown());
  auto a = l->Stats(Side::A);
  EXPECT_GT(a.dropped, 0u);
  EXPECT_GT(a.duplicated, 0u);
  EXPECT_EQ(a.handshakePackets, 2u);  // one per carrier
  EXPECT_EQ(a.delivered, a.sent - a.dropped + a.duplicated);
}

TEST_F(LinkTest, FiltersAndDownCarriers) {
  // Shared with the filter: the link's sessions may still call it after the test body ends.
  auto seen = std::make_shared<std::atomic<int>>(0);
  LinkOptions o;
  o.carriers = 2;
  auto l = Make(o);
  l->SetCarrierDown(Side::A, 0, true);
  // The handshake leaves on every carrier: one is down, the other goes through.
  ASSERT_TRUE(rt_.RunBlocking(l->Connect()));
  EXPECT_GE(l->Stats(Side::A).failed, 1u);
  l->SetFilter([seen](Side from, int carrier, const zeq::pb::Packet& p) {
    if (from == Side::A && p.sequence_id() != 0) {
      EXPECT_EQ(carrier, 1);
      ++*seen;
    }
    return true;
  });
  TransferOptions one;
  one.bothWays = false;
  EXPECT_TRUE(rt_.RunBlocking(CheckTransfer(l->A(), l->B(), 20000, one)));
  EXPECT_GT(seen->load(), 0);
}

TEST_F(LinkTest, CheckTransferFailsInsteadOfHangingOnADeadPath) {
  auto l = Make(LinkOptions{});
  ASSERT_TRUE(rt_.RunBlocking(l->Connect()));
  l->SetBlackhole(Side::A, true);
  TransferOptions shortly;
  shortly.bothWays = false;
  shortly.timeout = 300ms;
  auto r = rt_.RunBlocking(CheckTransfer(l->A(), l->B(), 10000, shortly));
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("read deadline exceeded"), std::string::npos) << r.message();
}

}  // namespace
}  // namespace karvel::testlink
