#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "base/runtime.h"
#include "session/connection.h"
#include "session/session.h"

namespace karvel::zeq {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(AckRunsTest, ConsecutiveNumbersFormRuns) {
  struct Case {
    std::vector<uint32_t> received;
    int32_t maxRuns;
    std::vector<uint32_t> starts, counts;
    size_t left;
  };
  std::vector<Case> cases = {
      {{1, 2, 3, 7, 9, 10}, 32, {1, 7, 9}, {3, 1, 2}, 0},
      {{4, 6}, 32, {4, 6}, {}, 0},
      {{6, 5, 5}, 32, {5, 5}, {1, 2}, 0},  // a duplicate starts a run of its own
      {{0xFFFFFFFE, 0xFFFFFFFF, 1, 2}, 32, {0xFFFFFFFE}, {4}, 0},  // runs go on across the wrap
      {{1, 3, 5}, 2, {1, 3}, {}, 1},
  };
  for (auto& c : cases) {
    SeqHeap h;
    for (uint32_t v : c.received) h.HeapPush(v);
    AckRuns r = BuildAckRuns(h, c.maxRuns);
    EXPECT_EQ(r.starts, c.starts);
    EXPECT_EQ(r.counts, c.counts);
    EXPECT_EQ(h.Len(), c.left);
  }
}

TEST(AckRunsTest, FortyIsolatedNumbersTakeTwoPackets) {
  SeqHeap h;
  for (uint32_t i = 0; i < 40; ++i) h.HeapPush(1 + 2 * i);
  AckRuns first = BuildAckRuns(h, 32);
  ASSERT_EQ(first.starts.size(), 32u);
  EXPECT_EQ(first.starts.front(), 1u);
  EXPECT_EQ(first.starts.back(), 63u);
  EXPECT_TRUE(first.counts.empty());
  AckRuns second = BuildAckRuns(h, 32);
  ASSERT_EQ(second.starts.size(), 8u);
  EXPECT_EQ(second.starts.front(), 65u);
  EXPECT_TRUE(h.Empty());
}

TEST(RetransmissionTimeoutTest, MovesLessThan100msTowardThreeRoundTrips) {
  const nanoseconds max = 10000ms;
  // 5000 ms and a 100 ms round trip: down by 100 ms * tanh(4.7).
  auto down = NextRetransmissionTimeout(5000ms, 100ms, max);
  EXPECT_EQ(down.count(), nanoseconds(5000ms).count() + static_cast<int64_t>(std::tanh(-4.7) * 1e8));
  EXPECT_LT(down, 4901ms);
  EXPECT_GT(down, 4900ms);
  // 100 ms and a 2000 ms round trip: up by a little under 100 ms.
  auto up = NextRetransmissionTimeout(100ms, 2000ms, max);
  EXPECT_GT(up, 199ms);
  EXPECT_LT(up, 200ms);
  // Never above the ceiling.
  EXPECT_EQ(NextRetransmissionTimeout(9990ms, 10s, max), max);
  // Close to the target it moves little and does not overshoot.
  auto near = NextRetransmissionTimeout(310ms, 100ms, max);
  EXPECT_LT(near, 310ms);
  EXPECT_GT(near, 300ms);
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.MinConnWindowSize = 1;
    c.InitialRetransmissionTimeout = 5000;
    auto s = NewSession(
        rt_.GetExecutor(), nullptr, nullptr, {"c0"}, {},
        [](std::string, std::string, std::string, nanoseconds) -> awaitable<Status> { co_return Status{}; }, &c);
    ASSERT_TRUE(s);
    session_ = *s;
  }
  Runtime rt_{2};
  SessionPtr session_;
};

TEST_F(ConnectionTest, AcknowledgementOfAnUnsentNumberChangesNothing) {
  auto c = NewConnection(session_.get(), "c0", "c0", 4);
  auto now = Connection::Clock::now();
  c->MarkSent(5, now - 100ms);
  c->ReceiveAck(6, true);
  EXPECT_EQ(c->WindowSize(), 4);
  EXPECT_EQ(c->SendWindowUsed(), 1u);
  EXPECT_EQ(c->RetransmissionTimeout(), 5000ms);

  c->ReceiveAck(5, true);  // grows the window and measures the round trip
  EXPECT_EQ(c->WindowSize(), 5);
  EXPECT_EQ(c->SendWindowUsed(), 0u);
  EXPECT_LT(c->RetransmissionTimeout(), 4901ms);

  c->MarkSent(7, now);
  c->ReceiveAck(7, false);  // acknowledged on another carrier: no round-trip sample
  EXPECT_EQ(c->WindowSize(), 6);
  EXPECT_LT(c->RetransmissionTimeout(), 4901ms);
  EXPECT_GT(c->RetransmissionTimeout(), 4800ms);
}

TEST_F(ConnectionTest, RoundTripSamplesKeepTheFloorAndSkipResentPackets) {
  auto c = NewConnection(session_.get(), "c0", "c0", 4);
  // Sent twice on this carrier: the acknowledgement may answer either copy, so no sample.
  auto now = Connection::Clock::now();
  c->MarkSent(1, now - 3s);
  c->MarkSent(1, now);
  c->ReceiveAck(1, true);
  EXPECT_EQ(c->RetransmissionTimeout(), 5000ms);
  // Instant round trips pull the timeout down, but never below the acknowledgement period plus
  // the timeout-check period (50 + 50 ms by default): below it, packets delivered and waiting
  // for their acknowledgement would be sent again.
  for (uint32_t seq = 2; seq < 200; ++seq) {
    c->MarkSent(seq, Connection::Clock::now());
    c->ReceiveAck(seq, true);
  }
  EXPECT_EQ(c->RetransmissionTimeout(), 100ms);
}

TEST_F(ConnectionTest, TimeoutPassHalvesOncePerOverduePacketQueuesEachOnceAndBacksOff) {
  auto c = NewConnection(session_.get(), "c0", "c0", 8);
  auto now = Connection::Clock::now();
  c->MarkSent(1, now - 6s);
  c->MarkSent(2, now - 6s);
  c->MarkSent(3, now - 6s);
  c->MarkSent(4, now);  // not overdue
  EXPECT_EQ(c->CollectOverdue(now), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(c->WindowSize(), 1);  // 8 -> 4 -> 2 -> 1
  EXPECT_TRUE(c->CollectOverdue(now).empty());

  // The pass backed the timeout off: 5 s -> 10 s, the maximum.
  EXPECT_EQ(c->RetransmissionTimeout(), 10s);
  // Resent by this carrier: it may time out again, and its acknowledgement does not grow the window.
  c->MarkSent(2, now);
  EXPECT_TRUE(c->CollectOverdue(now + 6s).empty()) << "overdue by the timeout before it backed off";
  EXPECT_EQ(c->CollectOverdue(now + 11s), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(c->RetransmissionTimeout(), 10s);
  c->ReceiveAck(1, true);
  EXPECT_EQ(c->WindowSize(), 1);
  EXPECT_EQ(c->SendWindowUsed(), 3u);
  // 1 was never sent again here, so it gives a sample, but its 6 s round trip is above the estimate:
  // the back-off stays. A round trip within the estimate ends it.
  EXPECT_EQ(c->RetransmissionTimeout(), 10s);
  c->MarkSent(9, Connection::Clock::now());
  c->ReceiveAck(9, true);
  EXPECT_LT(c->RetransmissionTimeout(), 6s);
}

// A timeout pass finds exactly the packets in flight that are overdue and not queued already, in
// number order, whatever the order of their sends. Sends out of time order, resends, acknowledgements (also of packets waiting
// in front of the order) and passes are mixed at random and checked against such a walk.
TEST_F(ConnectionTest, TimeoutPassFindsWhatAWalkOverEveryPacketFinds) {
  auto c = NewConnection(session_.get(), "c0", "c0", 64);
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::map<uint32_t, Connection::Clock::time_point> sent;  // in flight: last send here
  std::set<uint32_t> resent;                               // queued, not sent again since
  auto now = Connection::Clock::now();
  uint32_t next = 1;
  size_t found = 0;
  for (int step = 0; step < 20000; ++step) {
    const int op = pick(10);
    now += std::chrono::milliseconds(pick(400));
    if (op < 5) {
      // A new packet, or one of those in flight sent again; now and then with an earlier time.
      uint32_t seq = next;
      if (!sent.empty() && pick(3) == 0) {
        auto it = sent.begin();
        std::advance(it, pick(static_cast<int>(sent.size())));
        seq = it->first;
      } else {
        ++next;
      }
      auto t = pick(8) == 0 ? now - std::chrono::milliseconds(pick(20000)) : now;
      c->MarkSent(seq, t);
      sent[seq] = t;
      resent.erase(seq);
    } else if (op < 8 && !sent.empty()) {
      // Acknowledged, mostly one of the oldest.
      auto it = sent.begin();
      if (pick(2) == 0) std::advance(it, pick(static_cast<int>(sent.size())));
      c->ReceiveAck(it->first, false);
      resent.erase(it->first);
      sent.erase(it);
    } else {
      const auto threshold = now - c->RetransmissionTimeout();
      std::vector<uint32_t> want;
      for (auto& [seq, t] : sent) {
        if (!resent.contains(seq) && t < threshold) want.push_back(seq);
      }
      for (uint32_t seq : want) resent.insert(seq);
      ASSERT_EQ(c->CollectOverdue(now), want) << "step " << step;
      found += want.size();
      if (pick(4) == 0) c->setWindowSize(64);
    }
    ASSERT_EQ(c->SendWindowUsed(), sent.size());
  }
  EXPECT_GT(found, 1000u);  // the walk did find overdue packets
}

TEST_F(ConnectionTest, WindowNeverFallsBelowTheFloor) {
  auto c = NewConnection(session_.get(), "c0", "c0", 3);
  c->setWindowSize(0.25);
  EXPECT_EQ(c->WindowSize(), 1);
  c->setWindowSize(2.5);
  EXPECT_EQ(c->WindowSize(), 2.5);
}

}  // namespace
}  // namespace karvel::zeq
