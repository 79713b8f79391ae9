#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/eventually_test.h"
#include "base/log.h"
#include "base/runtime.h"
#include "session/errors.h"
#include "session/pb/packet.pb.h"
#include "session/session.h"
#include "testing/link/link.h"
#include "testing/link/pattern.h"
#include "testing/link/transfer.h"

namespace karvel::zeq {
namespace {

using namespace std::chrono_literals;
using testlink::Link;
using testlink::LinkOptions;
using testlink::Side;
using testlink::TransferOptions;

// Waits (bounded) until cond holds; tests assert on the result, never on how long it took.
// op's result, or none when it is still running after d (the test then fails instead of hanging).
template <typename T>
awaitable<std::optional<T>> Within(awaitable<T> op, std::chrono::milliseconds d) {
  auto r = co_await (std::move(op) || SleepFor(d));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

std::string Encode(const pb::Packet& p) {
  std::string s;
  p.SerializeToString(&s);
  return s;
}

pb::Packet Handshake(std::vector<std::string> ids, uint32_t window = 4 << 20, uint32_t mtu = 1024) {
  pb::Packet p;
  p.set_handshake(true);
  for (auto& id : ids) p.add_client_ids(id);
  p.set_window_size(window);
  p.set_mtu(mtu);
  return p;
}

pb::Packet Data(uint32_t seq, std::string data) {
  pb::Packet p;
  p.set_sequence_id(seq);
  p.set_data(std::move(data));
  return p;
}

pb::Packet Ack(std::vector<uint32_t> starts, std::vector<uint32_t> counts) {
  pb::Packet p;
  for (auto v : starts) p.add_ack_start_seq(v);
  for (auto v : counts) p.add_ack_seq_count(v);
  return p;
}

class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Link> MakeLink(LinkOptions opts = {}) {
    auto l = Link::Create(rt_.GetExecutor(), opts);
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    links_.push_back(*l);
    return *l;
  }
  std::shared_ptr<Link> Connected(LinkOptions opts = {}) {
    auto l = MakeLink(opts);
    auto st = rt_.RunBlocking(l->Connect());
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return l;
  }
  void TearDown() override {
    for (auto& l : links_) rt_.RunBlocking(l->Shutdown());
    for (auto& s : loose_) {
      s->SetLinger(0);  // nobody acknowledges their data
      s->Close();
      rt_.RunBlocking(s->WaitClosed());
    }
  }

  // A session whose packets are only recorded; the test plays the peer by hand.
  struct Recorded {
    std::mutex mu;
    std::vector<pb::Packet> packets;
    std::vector<pb::Packet> Of(const std::function<bool(const pb::Packet&)>& pred) {
      std::lock_guard lk(mu);
      std::vector<pb::Packet> out;
      for (auto& p : packets) {
        if (pred(p)) out.push_back(p);
      }
      return out;
    }
  };
  SessionPtr Loose(std::shared_ptr<Recorded> rec, Config c = {}) {
    auto s = NewSession(
        rt_.GetExecutor(), nullptr, nullptr, {"c0"}, {},
        [rec](std::string, std::string, std::string data, std::chrono::nanoseconds) -> awaitable<Status> {
          pb::Packet p;
          p.ParseFromString(data);
          std::lock_guard lk(rec->mu);
          rec->packets.push_back(p);
          return []() -> awaitable<Status> { co_return Status{}; }();
        },
        &c);
    EXPECT_TRUE(s);
    loose_.push_back(*s);
    return *s;
  }
  // A loose session that has taken a handshake from "c0" and accepted.
  SessionPtr Accepted(std::shared_ptr<Recorded> rec, Config c = {}) {
    auto s = Loose(rec, c);
    EXPECT_TRUE(s->ReceiveWith("c0", "c0", Encode(Handshake({"c0"}))));
    auto st = rt_.RunBlocking(s->Accept());
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return s;
  }

  Runtime rt_{4};
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<SessionPtr> loose_;
};

awaitable<IoResult> ReadSome(SessionPtr s, size_t n) {
  std::vector<uint8_t> buf(n);
  auto b = asio::buffer(buf);
  co_return co_await s->Read(b);
}

awaitable<IoResult> ReadInto(SessionPtr s, std::shared_ptr<std::string> out, size_t n) {
  out->resize(n);
  auto b = asio::buffer(*out);
  IoResult r = co_await s->Read(b);
  out->resize(r.n);
  co_return r;
}

awaitable<IoResult> WriteString(SessionPtr s, std::string data) {
  auto b = asio::buffer(data);
  co_return co_await s->Write(b);
}

// Data packets are encoded by hand on the send path; the bytes must be the schema's own.
TEST(DataPacketTest, EncodingIsThePacketSchemasEncoding) {
  const uint32_t seqs[] = {1, 127, 128, 16384, 0x7FFFFFFF, 0xFFFFFFFF};
  const size_t sizes[] = {1, 127, 128, 1024, 16384, 70000};
  std::string reused;  // a buffer that held other packets before, larger and smaller
  for (uint32_t seq : seqs) {
    for (size_t n : sizes) {
      std::string data(n, '\0');
      for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 31 + seq);
      pb::Packet p;
      p.set_sequence_id(seq);
      p.set_data(data);
      std::string want;
      ASSERT_TRUE(p.SerializeToString(&want));
      EXPECT_EQ(EncodeDataPacket(seq, data), want) << seq << " " << n;
      EncodeDataPacketInto(reused, seq, data);
      EXPECT_EQ(reused, want) << seq << " " << n;
    }
  }
}

TEST_F(SessionTest, TransfersBothWaysOverOneAndSeveralCarriers) {
  for (bool distinct : {false, true}) {
    for (int carriers : {1, 3}) {
      LinkOptions o;
      o.carriers = carriers;
      o.distinctIds = distinct;
      auto l = Connected(o);
      EXPECT_EQ(l->A()->Connections().size(), static_cast<size_t>(carriers));
      EXPECT_TRUE(rt_.RunBlocking(testlink::CheckTransfer(l->A(), l->B(), 300000)))
          << carriers << " carriers, distinct ids " << distinct;
    }
  }
}

TEST_F(SessionTest, DeliversEverythingOverFaultyCarriers) {
  struct Case {
    const char* name;
    LinkOptions opts;
  };
  Config fast;
  fast.InitialRetransmissionTimeout = 300;
  fast.MaxRetransmissionTimeout = 1000;
  std::vector<Case> cases;
  {
    LinkOptions o;
    o.carriers = 3;
    o.loss = 0.1;
    o.duplicate = 0.1;
    o.reorder = 0.1;
    cases.push_back({"loss, duplicates and reordering", o});
  }
  {
    LinkOptions o;
    o.carriers = 2;
    o.delay = 5ms;
    o.reorder = 0.2;
    o.seed = 7;
    cases.push_back({"delay and reordering", o});
  }
  {
    LinkOptions o;
    o.carriers = 2;
    o.failSend = 0.02;
    o.seed = 3;
    cases.push_back({"failing sends", o});
  }
  for (auto& c : cases) {
    c.opts.configA = fast;
    c.opts.configB = fast;
    auto l = Connected(c.opts);
    EXPECT_TRUE(rt_.RunBlocking(testlink::CheckTransfer(l->A(), l->B(), 120000))) << c.name;
    EXPECT_EQ(l->Stats(Side::A).receiveErrors, 0u) << c.name;
  }
}

TEST_F(SessionTest, ACarrierThatClosesLeavesTheOthersToCarryEverything) {
  Config fast;
  fast.InitialRetransmissionTimeout = 300;
  LinkOptions o;
  o.carriers = 3;
  o.configA = fast;
  o.configB = fast;
  auto l = Connected(o);
  l->SetCarrierDown(Side::A, 1, true);
  l->SetCarrierDown(Side::B, 2, true);
  EXPECT_TRUE(rt_.RunBlocking(testlink::CheckTransfer(l->A(), l->B(), 200000)));
}

TEST_F(SessionTest, IdleCarriersTakeConsecutiveNumbersWhileTheirWindowHasRoom) {
  // Sends over this link complete at once, so the carrier that sent the last packet is idle again
  // for the next: new numbers stay on it instead of going to the carriers in turn, which would
  // leave every carrier with isolated numbers, one acknowledgement run each.
  LinkOptions o;
  o.carriers = 4;
  auto l = Connected(o);
  auto firstCarrier = std::make_shared<std::map<uint32_t, int>>();
  auto mu = std::make_shared<std::mutex>();
  l->SetFilter([firstCarrier, mu](Side from, int carrier, const pb::Packet& p) {
    if (from == Side::A && p.sequence_id() != 0) {
      std::lock_guard lk(*mu);
      firstCarrier->try_emplace(p.sequence_id(), carrier);
    }
    return true;
  });
  constexpr size_t kPackets = 300;  // well inside one carrier's window of 1024 packets
  ASSERT_TRUE(rt_.RunBlocking(testlink::CheckTransfer(l->A(), l->B(), kPackets * 1024)));
  std::lock_guard lk(*mu);
  // A flush task pass may cut a partly filled packet now and then: a few more numbers.
  const uint32_t packets = static_cast<uint32_t>(firstCarrier->size());
  ASSERT_GE(packets, kPackets);
  ASSERT_EQ(firstCarrier->rbegin()->first, packets);
  size_t switches = 0;
  for (uint32_t seq = 2; seq <= packets; ++seq) {
    if (firstCarrier->at(seq) != firstCarrier->at(seq - 1)) ++switches;
  }
  EXPECT_LT(switches, kPackets / 4);
}

TEST_F(SessionTest, AFastPathSendsEveryPacketOnce) {
  // Round trips here are far shorter than the acknowledgement period. The retransmission timeout
  // must not follow them below it, or delivered packets are resent by the thousand; nor may it
  // become the write timeout of carrier sends.
  for (int carriers : {1, 4}) {
    LinkOptions o;
    o.carriers = carriers;
    auto l = Connected(o);
    const size_t n = 4 << 20;
    TransferOptions t;
    t.bothWays = false;
    ASSERT_TRUE(rt_.RunBlocking(testlink::CheckTransfer(l->A(), l->B(), n, t))) << carriers;
    ASSERT_TRUE(Eventually([&] { return l->A()->UnackedPackets() == 0; }));
    const auto st = l->Stats(Side::A);
    EXPECT_LT(st.dataPackets, n / 1024 + n / 1024 / 100) << carriers << " carriers";
    EXPECT_GE(st.minWriteTimeout, 10s) << carriers << " carriers";
    for (auto& c : l->A()->Connections()) EXPECT_GE(c->RetransmissionTimeout(), 100ms);
  }
}

TEST_F(SessionTest, AnIdleSessionSendsNothingAndItsTimersRest) {
  LinkOptions o;
  o.carriers = 4;
  auto l = Connected(o);
  ASSERT_TRUE(rt_.RunBlocking(testlink::CheckTransfer(l->A(), l->B(), 100000)));
  // Let the last acknowledgements and bytes-read reports go out.
  ASSERT_TRUE(Eventually([&] { return l->A()->UnackedPackets() == 0 && l->B()->UnackedPackets() == 0; }));
  std::this_thread::sleep_for(1s);
  const uint64_t sentA = l->Stats(Side::A).sent, sentB = l->Stats(Side::B).sent;
  const uint64_t wakeA = l->A()->TimerWakeups(), wakeB = l->B()->TimerWakeups();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(l->Stats(Side::A).sent, sentA);
  EXPECT_EQ(l->Stats(Side::B).sent, sentB);
  // Ticking at their periods, the tasks of one side would pass several hundred times.
  EXPECT_LE(l->A()->TimerWakeups() - wakeA, 5u);
  EXPECT_LE(l->B()->TimerWakeups() - wakeB, 5u);
}

TEST_F(SessionTest, ACarrierWithAFullWindowStillSendsResends) {
  // Two packets of window on one carrier, and B's acknowledgements never arrive: the window
  // stays full, yet the timed-out packets keep being sent again.
  Config c;
  c.SessionWindowSize = 2048;
  c.InitialRetransmissionTimeout = 100;
  LinkOptions o;
  o.configA = c;
  o.configB = c;
  auto l = Connected(o);
  l->SetBlackhole(Side::B, true);
  ASSERT_TRUE(rt_.RunBlocking(WriteString(l->A(), std::string(2048, 'r'))).ok());
  auto conn = l->A()->Connections().at(0);
  ASSERT_TRUE(Eventually([&] { return conn->SendWindowUsed() == 2; }));
  EXPECT_TRUE(Eventually([&] { return l->Stats(Side::A).dataPackets >= 6; }));
  EXPECT_EQ(conn->SendWindowUsed(), 2u);
  l->SetBlackhole(Side::B, false);
  auto out = std::make_shared<std::string>();
  ASSERT_TRUE(rt_.RunBlocking(ReadInto(l->B(), out, 4096)).ok());
  EXPECT_TRUE(Eventually([&] { return l->A()->UnackedPackets() == 0; }));
}

TEST_F(SessionTest, HandshakeNegotiatesTheSmallerMtuAndWindow) {
  Config big;
  big.MTU = 1300;
  big.SessionWindowSize = 1048576;
  LinkOptions o;
  o.configB = big;
  auto l = Connected(o);
  for (auto s : {l->A(), l->B()}) {
    EXPECT_EQ(s->SendMtu(), 1024u);
    EXPECT_EQ(s->SendWindowSize(), 1048576u);
    EXPECT_TRUE(s->IsEstablished());
  }
  // 1048576 / 1024 packets, all on the one carrier.
  EXPECT_EQ(l->A()->GetConnWindowSize(), 1024);
  EXPECT_TRUE(rt_.RunBlocking(testlink::CheckTransfer(l->A(), l->B(), 50000)));
}

TEST_F(SessionTest, StreamWritesAreCutIntoMtuPackets) {
  // Shared with the filter: the link's sessions may still call it after the test body ends.
  struct Seen {
    std::mutex mu;
    std::vector<size_t> sizes;
  };
  auto seen = std::make_shared<Seen>();
  auto l = MakeLink();
  l->SetFilter([seen](Side from, int, const pb::Packet& p) {
    if (from == Side::A && p.sequence_id() != 0) {
      std::lock_guard lk(seen->mu);
      seen->sizes.push_back(p.data().size());
    }
    return true;
  });
  ASSERT_TRUE(rt_.RunBlocking(l->Connect()));
  // Nothing unread at the peer: 10 bytes leave at once as their own packet.
  auto r = rt_.RunBlocking(WriteString(l->A(), std::string(10, 'x')));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(Eventually([&] { return rt_.RunBlocking(ReadSome(l->B(), 100)).n == 10; }));
  ASSERT_TRUE(Eventually([&] { return l->A()->SendWindowUsed() == 0; }));
  {
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->sizes, std::vector<size_t>{10});
    seen->sizes.clear();
  }
  r = rt_.RunBlocking(WriteString(l->A(), testlink::PatternData(5, 5000)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 5000u);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(seen->mu);
    return seen->sizes.size() == 5;
  }));
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->sizes, (std::vector<size_t>{1024, 1024, 1024, 1024, 904}));
}

TEST_F(SessionTest, MessageModeKeepsBoundaries) {
  Config msg;
  msg.NonStream = true;
  LinkOptions o;
  o.carriers = 2;
  o.configA = msg;
  o.configB = msg;
  auto l = Connected(o);
  EXPECT_FALSE(l->A()->IsStream());
  EXPECT_TRUE(rt_.RunBlocking(testlink::CheckMessages(l->A(), l->B(), 500, 1024)));

  auto tooBig = rt_.RunBlocking(WriteString(l->A(), std::string(1025, 'a')));
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(*tooBig.err, ErrDataSizeTooLarge());
  EXPECT_EQ(tooBig.n, 0u);

  ASSERT_TRUE(rt_.RunBlocking(WriteString(l->A(), testlink::PatternData(9, 700))).ok());
  ASSERT_TRUE(Eventually([&] { return l->B()->RecvWindowUsed() == 700; }));
  auto shortRead = rt_.RunBlocking(ReadSome(l->B(), 699));
  ASSERT_FALSE(shortRead.ok());
  EXPECT_EQ(*shortRead.err, ErrBufferSizeTooSmall());
  auto out = std::make_shared<std::string>();
  auto whole = rt_.RunBlocking(ReadInto(l->B(), out, 2000));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*out, testlink::PatternData(9, 700));
}

TEST_F(SessionTest, DialAndAcceptErrors) {
  auto l = MakeLink();
  // A deadline already past: the context's error, and no handshake leaves.
  auto [expired, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1ms);
  auto st = rt_.RunBlocking(l->A()->Dial(expired));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrDeadlineExceeded());
  EXPECT_EQ(l->Stats(Side::A).handshakePackets, 0u);
  // Accept without the peer's handshake.
  st = rt_.RunBlocking(l->B()->Accept());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrNotHandshake());
  // Reads and writes before the handshake.
  EXPECT_EQ(*rt_.RunBlocking(ReadSome(l->A(), 10)).err, ErrSessionNotEstablished());
  EXPECT_EQ(*rt_.RunBlocking(WriteString(l->A(), "x")).err, ErrSessionNotEstablished());

  ASSERT_TRUE(rt_.RunBlocking(l->Connect()));
  st = rt_.RunBlocking(l->A()->Dial(Context::Background()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrSessionEstablished());
  st = rt_.RunBlocking(l->B()->Accept());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrSessionEstablished());
  cancel();
}

TEST_F(SessionTest, DialWaitsForTheContextWhenThePeerNeverAnswers) {
  LinkOptions o;
  o.autoAccept = false;
  auto l = MakeLink(o);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto st = rt_.RunBlocking(l->A()->Dial(ctx));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrDeadlineExceeded());
  EXPECT_EQ(l->Stats(Side::A).handshakePackets, 1u);
  cancel();
}

TEST_F(SessionTest, ALostHandshakeIsSentAgainAndAnswered) {
  struct Case {
    const char* name;
    int dropFromA, dropFromB;  // the first handshakes of each side that are lost
  };
  const Case cases[] = {
      {"the dialler's first handshakes", 2, 0},
      {"the acceptor's first answers", 0, 2},
      {"both", 2, 2},
  };
  for (const auto& c : cases) {
    Config fast;
    fast.InitialRetransmissionTimeout = 200;
    LinkOptions o;
    o.carriers = 2;
    o.configA = fast;
    o.configB = fast;
    auto l = MakeLink(o);
    auto dropped = std::make_shared<std::array<std::atomic<int>, 2>>();
    l->SetFilter([dropped, c](Side from, int, const pb::Packet& p) {
      if (!p.handshake()) return true;
      int limit = from == Side::A ? c.dropFromA : c.dropFromB;
      return (*dropped)[static_cast<int>(from)]++ >= limit;
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto st = rt_.RunBlocking(l->Connect(ctx));
    cancel();
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_TRUE(rt_.RunBlocking(testlink::CheckTransfer(l->A(), l->B(), 20000))) << c.name;
  }
}

TEST_F(SessionTest, ADialWithoutDeadlineGivesUpOnASilentPeer) {
  Config fast;
  fast.InitialRetransmissionTimeout = 50;
  fast.MaxRetransmissionTimeout = 100;
  LinkOptions o;
  o.carriers = 2;
  o.configA = fast;
  o.autoAccept = false;  // B takes the handshake and never answers
  auto l = MakeLink(o);
  // Bounded here, so that a dial that never gives up fails the test instead of hanging it.
  auto r = rt_.RunBlocking([](SessionPtr a) -> awaitable<std::variant<Status, std::monostate>> {
    co_return co_await (a->Dial(Context::Background()) || SleepFor(20s));
  }(l->A()));
  ASSERT_EQ(r.index(), 0u) << "the dial is still waiting";
  auto st = std::get<0>(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrHandshakeUnanswered());
  EXPECT_TRUE(st.error().Timeout());
  // A bounded number of tries on each carrier.
  EXPECT_EQ(l->Stats(Side::A).handshakePackets, 2u * 6u);
}

TEST_F(SessionTest, ASessionDroppedWithoutCloseEnds) {
  // The owner lets go right after the dial, while the session's tasks are only just starting:
  // nothing may run on a freed session (ASan sees it), and the tasks must not keep the session
  // alive once nobody else holds it.
  std::vector<std::weak_ptr<Session>> dropped;
  for (int i = 0; i < 20; ++i) {
    auto rec = std::make_shared<Recorded>();
    auto s = NewSession(
        rt_.GetExecutor(), nullptr, nullptr, {"c0", "c1"}, {},
        [rec](std::string, std::string, std::string data, std::chrono::nanoseconds) -> awaitable<Status> {
          pb::Packet p;
          p.ParseFromString(data);
          std::lock_guard lk(rec->mu);
          rec->packets.push_back(p);
          co_return Status{};
        });
    ASSERT_TRUE(s);
    SessionPtr a = *s;
    dropped.push_back(a->weak_from_this());
    std::promise<Status> dialled;
    asio::co_spawn(rt_.GetExecutor(),
                   [](SessionPtr a) -> awaitable<Status> {
                     Status st = co_await a->Dial(Context::Background());
                     a.reset();  // the last handle goes while the tasks are being started
                     co_return st;
                   }(std::move(a)),
                   [&](std::exception_ptr, Status st) { dialled.set_value(st); });
    ASSERT_TRUE(Eventually([&] { return !rec->Of([](const pb::Packet& p) { return p.handshake(); }).empty(); }));
    auto peer = dropped.back().lock();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->ReceiveWith("c0", "c0", Encode(Handshake({"c0", "c1"}))));
    peer.reset();
    ASSERT_TRUE(dialled.get_future().get());
  }
  for (auto& w : dropped) EXPECT_TRUE(Eventually([&] { return w.expired(); }));
}

TEST_F(SessionTest, InvalidHandshakesAreRefused) {
  auto rec = std::make_shared<Recorded>();
  auto s = Loose(rec);
  auto noWindow = Handshake({"c0"}, 0);
  auto noMtu = Handshake({"c0"}, 1000, 0);
  auto noIds = Handshake({});
  for (const auto& p : {noWindow, noMtu, noIds}) {
    auto st = s->ReceiveWith("c0", "c0", Encode(p));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrInvalidPacket());
  }
  EXPECT_FALSE(s->IsEstablished());
  EXPECT_FALSE(s->ReceiveWith("c0", "c0", "\xff\xff\xff"));  // not a packet
}

TEST_F(SessionTest, DataBeforeTheHandshakeIsIgnoredAndDuplicatesStoredOnce) {
  auto rec = std::make_shared<Recorded>();
  auto s = Loose(rec);
  EXPECT_TRUE(s->ReceiveWith("c0", "c0", Encode(Data(1, "early"))));
  EXPECT_EQ(s->RecvWindowUsed(), 0u);
  ASSERT_TRUE(s->ReceiveWith("c0", "c0", Encode(Handshake({"c0"}))));
  ASSERT_TRUE(rt_.RunBlocking(s->Accept()));
  auto conn = s->Connections().at(0);
  EXPECT_EQ(conn->SendAckQueueLen(), 0u);  // the early packet is never acknowledged

  EXPECT_TRUE(s->ReceiveWith("c0", "c0", Encode(Data(1, "hello"))));
  EXPECT_TRUE(s->ReceiveWith("c0", "c0", Encode(Data(1, "hello"))));
  EXPECT_EQ(s->RecvWindowUsed(), 5u);
  // Acknowledged twice: the acknowledger may already have sent some of them.
  ASSERT_TRUE(Eventually([&] {
    size_t acked = 0;
    for (auto& p : rec->Of([](const pb::Packet& p) { return p.ack_start_seq_size() > 0; })) {
      for (auto v : p.ack_start_seq()) acked += v == 1;
    }
    return acked + conn->SendAckQueueLen() == 2;
  }));
  auto out = std::make_shared<std::string>();
  ASSERT_TRUE(rt_.RunBlocking(ReadInto(s, out, 100)).ok());
  EXPECT_EQ(*out, "hello");

  // Behind the window now: acknowledged, not stored.
  EXPECT_TRUE(s->ReceiveWith("c0", "c0", Encode(Data(1, "again"))));
  EXPECT_TRUE(s->ReceiveWith("c0", "c0", Encode(Data(0xFFFFFFFF, "older"))));
  EXPECT_EQ(s->RecvWindowUsed(), 0u);
  // On a carrier the session does not have.
  auto st = s->ReceiveWith("c9", "c0", Encode(Data(2, "x")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrConnNotFound());
}

TEST_F(SessionTest, ReceivedDataIsBoundedByTheWindowAndMtu) {
  auto rec = std::make_shared<Recorded>();
  Config small;
  small.SessionWindowSize = 4096;
  auto s = Accepted(rec, small);
  struct Case {
    const char* name;
    pb::Packet packet;
    const Error* want;
    uint32_t usedAfter;
  };
  std::vector<Case> cases = {
      {"more than the mtu", Data(1, std::string(1025, 'a')), &ErrDataSizeTooLarge(), 0},
      {"empty data", Data(1, ""), &ErrInvalidPacket(), 0},
      {"far beyond the window", Data(1 + 4096, "a"), &ErrRecvWindowFull(), 0},
      {"just inside the window", Data(4096, "a"), nullptr, 1},
      {"fills the window", Data(2, std::string(1024, 'b')), nullptr, 1025},
      {"fills the window", Data(3, std::string(1024, 'b')), nullptr, 2049},
      {"fills the window", Data(4, std::string(1024, 'b')), nullptr, 3073},
      {"no room left", Data(5, std::string(1024, 'c')), &ErrRecvWindowFull(), 3073},
  };
  for (const auto& c : cases) {
    auto st = s->ReceiveWith("c0", "c0", Encode(c.packet));
    if (c.want) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name;
    }
    EXPECT_EQ(s->RecvWindowUsed(), c.usedAfter) << c.name;
  }
  // Only the stored packets were acknowledged.
  auto conn = s->Connections().at(0);
  ASSERT_TRUE(Eventually([&] {
    std::multiset<uint32_t> acked;
    for (auto& p : rec->Of([](const pb::Packet& p) { return p.ack_start_seq_size() > 0; })) {
      for (int i = 0; i < p.ack_start_seq_size(); ++i) {
        uint32_t n = p.ack_seq_count_size() ? p.ack_seq_count(i) : 1;
        for (uint32_t k = 0; k < n; ++k) acked.insert(NextSeq(p.ack_start_seq(i), k));
      }
    }
    return acked == std::multiset<uint32_t>{2, 3, 4, 4096};
  }));
}

TEST_F(SessionTest, TinyAndRepeatedPacketsCannotHoldMuchMemory) {
  // Every stored packet costs more than its data, and so does every number owed an
  // acknowledgement: both are bounded by the window, however small or repeated the packets.
  const size_t bound = 2 * (4 << 20) / 256;
  struct Case {
    const char* name;
    std::function<uint32_t(int)> seq;  // the number of the i-th one-byte packet
  };
  const Case cases[] = {
      {"one-byte packets behind a gap", [](int i) { return static_cast<uint32_t>(i + 2); }},
      {"copies of one packet", [](int) { return 2u; }},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorded>();
    auto s = Accepted(rec);
    for (int i = 0; i < 100000; ++i) (void)s->ReceiveWith("c0", "c0", Encode(Data(c.seq(i), "x")));
    EXPECT_LE(s->RecvWindowPackets(), bound) << c.name;
    EXPECT_LE(s->Connections()[0]->SendAckQueueLen(), bound) << c.name;
  }
}

// Writes three packets from an accepted loose session and waits until they are in flight.
void WriteThreePackets(Runtime& rt, SessionPtr s) {
  ASSERT_TRUE(rt.RunBlocking(WriteString(s, std::string(3000, 'd'))).ok());
  ASSERT_TRUE(Eventually([&] { return s->UnackedPackets() == 3 && s->Connections()[0]->SendWindowUsed() == 3; }));
}

TEST_F(SessionTest, AcknowledgementRuns) {
  struct Case {
    const char* name;
    pb::Packet ack;
    const Error* want;
    size_t unackedAfter;
  };
  std::vector<Case> cases = {
      {"lists of different lengths", Ack({1, 2}, {1}), &ErrInvalidPacket(), 3},
      {"only counts: runs start at 1", Ack({}, {2}), nullptr, 1},
      {"a single number", Ack({3}, {}), nullptr, 2},
      {"a run outside the window", Ack({10}, {5}), nullptr, 3},
      {"a run that starts before the window", Ack({0xFFFFFFF0}, {0x12}), nullptr, 1},
      // Crafted counts wrap a run around nearly the whole number space while both its ends lie
      // in the send window: only the part inside the window is walked (else each of these would
      // walk billions of numbers under the session lock).
      {"a wrapping run", Ack({3}, {0xFFFFFFFE}), nullptr, 2},
      {"a full cycle is an empty run", Ack({2}, {0xFFFFFFFF}), nullptr, 3},
      {"a wrapping run among others", Ack({3, 1, 2}, {0xFFFFFFFE, 1, 1}), nullptr, 0},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorded>();
    auto s = Accepted(rec);
    WriteThreePackets(rt_, s);
    auto st = s->ReceiveWith("c0", "c0", Encode(c.ack));
    if (c.want) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name;
    }
    EXPECT_EQ(s->UnackedPackets(), c.unackedAfter) << c.name;
    EXPECT_EQ(s->Connections()[0]->SendWindowUsed(), c.unackedAfter) << c.name;
  }
}

TEST_F(SessionTest, ManyWrappingRunsWalkEachNumberOnce) {
  auto rec = std::make_shared<Recorded>();
  auto s = Accepted(rec);
  const size_t inFlight = 4096;  // the whole default window
  ASSERT_TRUE(rt_.RunBlocking(WriteString(s, std::string(inFlight * 1024, 'w'))).ok());
  ASSERT_TRUE(Eventually([&] { return s->Connections()[0]->SendWindowUsed() == inFlight; }));
  pb::Packet ack;
  for (int i = 0; i < 10000; ++i) {
    ack.add_ack_start_seq(3);
    ack.add_ack_seq_count(0xFFFFFFFE);
  }
  const uint64_t before = s->AckWalks();
  ASSERT_TRUE(s->ReceiveWith("c0", "c0", Encode(ack)));
  EXPECT_LE(s->AckWalks() - before, inFlight);
  EXPECT_EQ(s->UnackedPackets(), 2u);  // 1 and 2
}

TEST_F(SessionTest, ReadAndWriteDeadlines) {
  Config small;
  small.SessionWindowSize = 4096;
  LinkOptions o;
  o.configA = small;
  o.configB = small;
  auto l = Connected(o);
  l->B()->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto r = rt_.RunBlocking(ReadSome(l->B(), 10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.err, ErrReadDeadlineExceeded());
  EXPECT_TRUE(r.err->Timeout());
  l->B()->SetReadDeadline({});

  // The window fills while B does not read; the write then runs into its deadline.
  l->A()->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
  auto w = rt_.RunBlocking(WriteString(l->A(), std::string(10000, 'w')));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(*w.err, ErrWriteDeadlineExceeded());
  EXPECT_EQ(w.n, 4096u);
  l->A()->SetWriteDeadline({});
  auto out = std::make_shared<std::string>();
  ASSERT_TRUE(rt_.RunBlocking(ReadInto(l->B(), out, 8192)).ok());
  EXPECT_EQ(out->size(), 4096u);
}

awaitable<IoResult> WriteAll(SessionPtr s, std::shared_ptr<std::atomic<bool>> done, size_t n, uint64_t seed) {
  std::string data = testlink::PatternData(seed, n);
  auto b = asio::buffer(data);
  IoResult r = co_await s->Write(b);
  done->store(true);
  co_return r;
}

TEST_F(SessionTest, WriterBlocksOnAFullWindowUntilThePeerReportsReading) {
  Config small;
  small.SessionWindowSize = 16384;
  LinkOptions o;
  o.configA = small;
  o.configB = small;
  auto l = Connected(o);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::promise<IoResult> result;
  asio::co_spawn(rt_.GetExecutor(), WriteAll(l->A(), done, 40000, 11),
                 [&](std::exception_ptr, IoResult r) { result.set_value(r); });
  ASSERT_TRUE(Eventually([&] { return l->B()->RecvWindowUsed() == 16384; }));
  EXPECT_EQ(l->A()->SendWindowUsed(), 16384u);
  EXPECT_FALSE(done->load());
  // B reads a little and then nothing: the bytes-read report reopens A's window.
  std::string got;
  auto out = std::make_shared<std::string>();
  ASSERT_TRUE(rt_.RunBlocking(ReadInto(l->B(), out, 5000)).ok());
  got += *out;
  ASSERT_TRUE(Eventually([&] { return l->B()->RecvWindowUsed() == 16384; }));
  while (got.size() < 40000) {
    auto r = rt_.RunBlocking(ReadInto(l->B(), out, 40000));
    ASSERT_TRUE(r.ok()) << r.err->Message();
    got += *out;
  }
  auto w = result.get_future().get();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.n, 40000u);
  EXPECT_EQ(got, testlink::PatternData(11, 40000));
}

TEST_F(SessionTest, CloseWithoutLingerSendsTheClosePacketAtOnce) {
  Config noLinger;
  noLinger.Linger = 0;
  LinkOptions o;
  o.configA = noLinger;
  auto l = Connected(o);
  ASSERT_TRUE(l->A()->Close());
  rt_.RunBlocking(l->A()->WaitClosed());
  rt_.RunBlocking(l->B()->WaitClosed());
  EXPECT_TRUE(l->A()->IsClosed());
  EXPECT_TRUE(l->B()->IsClosed());
  EXPECT_EQ(l->Stats(Side::A).closePackets, 1u);
  EXPECT_EQ(*rt_.RunBlocking(WriteString(l->A(), "x")).err, ErrSessionClosed());
  EXPECT_EQ(*rt_.RunBlocking(ReadSome(l->B(), 1)).err, ErrSessionClosed());
  auto st = l->A()->ReceiveWith("c0", "c0", Encode(Data(1, "x")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrSessionClosed());
}

TEST_F(SessionTest, ClosingEndsWaitingReadsAndWrites) {
  Config small;
  small.SessionWindowSize = 2048;
  LinkOptions o;
  o.configA = small;
  o.configB = small;
  auto l = Connected(o);
  std::promise<IoResult> read, write;
  asio::co_spawn(rt_.GetExecutor(), ReadSome(l->A(), 10), [&](std::exception_ptr, IoResult r) { read.set_value(r); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(rt_.GetExecutor(), WriteAll(l->A(), done, 10000, 1),
                 [&](std::exception_ptr, IoResult r) { write.set_value(r); });
  ASSERT_TRUE(Eventually([&] { return l->A()->SendWindowUsed() == 2048; }));
  l->A()->Close();
  auto r = read.get_future().get();
  auto w = write.get_future().get();
  EXPECT_EQ(*r.err, ErrSessionClosed());
  EXPECT_EQ(*w.err, ErrSessionClosed());
  EXPECT_EQ(w.n, 2048u);
}

TEST_F(SessionTest, LingerGivesUpOnASilentPeer) {
  Config linger;
  linger.Linger = 300;
  // Delivery at close also waits out the silence limit (3 maximum retransmission timeouts).
  linger.MaxRetransmissionTimeout = 200;
  LinkOptions o;
  o.configA = linger;
  auto l = Connected(o);
  l->SetBlackhole(Side::B, true);  // B's acknowledgements never arrive
  ASSERT_TRUE(rt_.RunBlocking(WriteString(l->A(), std::string(3000, 'q'))).ok());
  l->A()->Close();
  rt_.RunBlocking(l->A()->WaitClosed());
  EXPECT_GT(l->A()->UnackedPackets(), 0u);
  EXPECT_EQ(l->Stats(Side::A).closePackets, 1u);
  rt_.RunBlocking(l->B()->WaitClosed());
}

TEST_F(SessionTest, ClosingANeverEstablishedSessionLogsIt) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  auto rec = std::make_shared<Recorded>();
  auto s = Loose(rec);
  s->Close();
  rt_.RunBlocking(s->WaitClosed());
  log::SetSink(nullptr);
  EXPECT_TRUE(s->IsClosed());
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("session not established yet"), std::string::npos) << lines[0];
}

TEST_F(SessionTest, DataAlreadyDeliveredIsReadAfterThePeerCloses) {
  auto l = Connected();
  const size_t n = 200000;
  ASSERT_TRUE(rt_.RunBlocking(WriteString(l->A(), testlink::PatternData(4, n))).ok());
  l->A()->Close();
  rt_.RunBlocking(l->A()->WaitClosed());
  rt_.RunBlocking(l->B()->WaitClosed());
  ASSERT_TRUE(l->B()->IsClosed());
  // The peer lingered until all of it was acknowledged, so all of it is still here to read.
  EXPECT_TRUE(rt_.RunBlocking(testlink::ReadPattern(l->B(), 4, n, 10000)));
  auto r = rt_.RunBlocking(ReadSome(l->B(), 10));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.err, ErrSessionClosed());
}

TEST_F(SessionTest, LingerCountsFromTheLastAcknowledgementProgress) {
  // A slow but live path: one packet per 15 ms each way, so delivering 100 packets takes far
  // longer than the linger, while acknowledgements keep arriving well within it.
  Config c;
  c.Linger = 1000;
  LinkOptions o;
  o.configA = c;
  o.spacing = 15ms;
  auto l = Connected(o);
  const size_t n = 100 * 1024;
  ASSERT_TRUE(rt_.RunBlocking(WriteString(l->A(), testlink::PatternData(8, n))).ok());
  l->A()->Close();
  EXPECT_TRUE(rt_.RunBlocking(testlink::ReadPattern(l->B(), 8, n, 4096)));
  rt_.RunBlocking(l->A()->WaitClosed());
  EXPECT_EQ(l->A()->UnackedPackets(), 0u);
}

}  // namespace
}  // namespace karvel::zeq

namespace karvel::zeq {
namespace {

TEST_F(SessionTest, ClosingKeepsDeliveringUntilThePathComesBackOrTheBoundEnds) {
  // A linger of 200 ms, a silence limit of 3 maximum retransmission timeouts (3 s here).
  Config c;
  c.Linger = 200;
  c.InitialRetransmissionTimeout = 200;
  c.MaxRetransmissionTimeout = 1000;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> outage;  // none: the path never comes back
    bool delivered;
  };
  const Case cases[] = {
      {"a clean path", 0ms, true},
      {"down for longer than the linger", 1500ms, true},
      {"down for good", std::nullopt, false},
  };
  for (const auto& k : cases) {
    LinkOptions o;
    o.carriers = 2;
    o.configA = c;
    o.configB = c;
    auto l = Connected(o);
    const size_t n = 50000;
    if (k.outage != 0ms) l->SetBlackhole(Side::A, true);
    ASSERT_TRUE(rt_.RunBlocking(WriteString(l->A(), testlink::PatternData(21, n))).ok());
    l->A()->Close();
    if (k.outage) {
      std::this_thread::sleep_for(*k.outage);
      l->SetBlackhole(Side::A, false);
      auto read = rt_.RunBlocking(Within(testlink::ReadPattern(l->B(), 21, n, 4096), 20s));
      EXPECT_TRUE(read && *read) << k.name;
    }
    rt_.RunBlocking(l->A()->WaitClosed());
    EXPECT_EQ(l->A()->LostData(), !k.delivered) << k.name;
  }
}

TEST_F(SessionTest, APeerThatGaveUpOnItsTailIsToldFromOneThatFinished) {
  // A's packets from a point on never arrive, while its carriers stay up: A gives up after its
  // silence limit and closes. B has every packet before that point and no gap, so only the
  // close can tell it that the stream is short.
  Config c;
  c.Linger = 200;
  c.InitialRetransmissionTimeout = 200;
  c.MaxRetransmissionTimeout = 500;
  for (bool cut : {false, true}) {
    LinkOptions o;
    o.carriers = 2;
    o.configA = c;
    o.configB = c;
    auto l = Connected(o);
    if (cut) {
      l->SetFilter([](Side from, int, const pb::Packet& p) {
        return from != Side::A || p.sequence_id() < 5 || p.close();
      });
    }
    const size_t n = 20000;
    ASSERT_TRUE(rt_.RunBlocking(WriteString(l->A(), std::string(n, 'z'))).ok());
    l->A()->Close();
    rt_.RunBlocking(l->A()->WaitClosed());
    // B reads what it got and then the end.
    size_t got = 0;
    for (;;) {
      auto r = rt_.RunBlocking(Within(ReadSome(l->B(), 4096), 20s));
      ASSERT_TRUE(r) << "the read still waits";
      if (!r->ok()) break;
      got += r->n;
    }
    EXPECT_EQ(got == n, !cut);
    rt_.RunBlocking(l->B()->WaitClosed());
    EXPECT_EQ(l->A()->LostData(), cut);
    EXPECT_EQ(l->B()->LostData(), cut) << (cut ? "a short stream looked complete" : "a whole stream looked short");
  }
}

TEST_F(SessionTest, DataUnacknowledgedForTooLongEndsTheSession) {
  Config c;  // a silence limit of 1.5 s
  c.InitialRetransmissionTimeout = 200;
  c.MaxRetransmissionTimeout = 500;
  struct Case {
    const char* name;
    std::function<void(Link&)> breakPath;
    double failSend;
  };
  const Case cases[] = {
      {"acknowledgements never come", [](Link& l) { l.SetBlackhole(Side::B, true); }, 0},
      {"every send fails", [](Link&) {}, 1.0},
      {"every carrier closed", [](Link& l) {
         l.SetCarrierDown(Side::A, 0, true);
         l.SetCarrierDown(Side::A, 1, true);
       }, 0},
  };
  for (const auto& k : cases) {
    LinkOptions o;
    o.carriers = 2;
    o.configA = c;
    o.configB = c;
    o.failSend = k.failSend;  // handshakes pass
    auto l = Connected(o);
    k.breakPath(*l);
    // The write itself may already fail when no carrier is left.
    auto w = rt_.RunBlocking(WriteString(l->A(), std::string(10000, 'u')));
    if (!w.ok()) {
      EXPECT_EQ(*w.err, ErrSessionClosed()) << k.name << ": " << w.err->Message();
    }
    // Bounded here, so that a read that waits for ever fails the test instead of hanging it.
    auto r = rt_.RunBlocking([](SessionPtr a) -> awaitable<std::variant<IoResult, std::monostate>> {
      co_return co_await (ReadSome(a, 10) || SleepFor(20s));
    }(l->A()));
    ASSERT_EQ(r.index(), 0u) << k.name << ": the read still waits";
    const IoResult& read = std::get<0>(r);
    ASSERT_FALSE(read.ok()) << k.name;
    EXPECT_EQ(*read.err, ErrSessionClosed()) << k.name;
    rt_.RunBlocking(l->A()->WaitClosed());
    EXPECT_TRUE(l->A()->LostData()) << k.name;
    EXPECT_EQ(*rt_.RunBlocking(WriteString(l->A(), "x")).err, ErrSessionClosed()) << k.name;
  }
}

TEST_F(SessionTest, AStreamCutShortIsNeverSeenAsCompleteByThePeer) {
  // Everything A wrote reaches B, so B has no gap: only A's close can tell B that A's writer never
  // finished (A gave up on its peer, or its owner aborted it because its own source failed), and a
  // session that ends without any close from its peer has a stream that was cut off.
  Config c;  // a silence limit of 1.5 s
  c.InitialRetransmissionTimeout = 200;
  c.MaxRetransmissionTimeout = 500;
  struct Case {
    const char* name;
    std::function<void(Link&)> cut;
  };
  const Case cases[] = {
      // B's acknowledgements are lost, but its close-packet path is not needed: A's close reaches B.
      {"A gives up on a silent peer", [](Link& l) { l.SetBlackhole(Side::B, true); }},
      {"A's owner aborts it", [](Link& l) { l.A()->Abort(); }},
      // B finds out when it acknowledges what A writes next; A's close (sent once A gives up on B)
      // is kept from B, so only B's own end can tell.
      {"B loses every carrier", [this](Link& l) {
         l.SetCarrierDown(Side::B, 0, true);
         l.SetCarrierDown(Side::B, 1, true);
         (void)rt_.RunBlocking(WriteString(l.A(), std::string(1000, 'v')));
         std::this_thread::sleep_for(300ms);
         l.SetBlackhole(Side::A, true);
       }},
  };
  for (const auto& k : cases) {
    LinkOptions o;
    o.carriers = 2;
    o.configA = c;
    o.configB = c;
    auto l = Connected(o);
    const size_t n = 10000;
    ASSERT_TRUE(rt_.RunBlocking(WriteString(l->A(), std::string(n, 'w'))).ok()) << k.name;
    size_t got = 0;
    while (got < n) {
      auto r = rt_.RunBlocking(Within(ReadSome(l->B(), 4096), 20s));
      ASSERT_TRUE(r && r->ok()) << k.name;
      got += r->n;
    }
    k.cut(*l);
    for (;;) {  // what B got after the cut, then the end
      auto end = rt_.RunBlocking(Within(ReadSome(l->B(), 4096), 20s));
      ASSERT_TRUE(end) << k.name << ": the read still waits";
      if (!end->ok()) break;
    }
    rt_.RunBlocking(l->B()->WaitClosed());
    EXPECT_TRUE(l->B()->LostData()) << k.name << ": a stream cut short looked complete";
  }
}

TEST_F(SessionTest, ACloseBeforeTheHandshakeClosesTheSession) {
  auto rec = std::make_shared<Recorded>();
  auto s = Loose(rec);
  pb::Packet close;
  close.set_close(true);
  EXPECT_TRUE(s->ReceiveWith("c0", "c0", Encode(close)));
  rt_.RunBlocking(s->WaitClosed());
  EXPECT_TRUE(s->IsClosed());
  EXPECT_FALSE(s->LostData());
  EXPECT_EQ(*rt_.RunBlocking(ReadSome(s, 1)).err, ErrSessionClosed());
  auto st = s->ReceiveWith("c0", "c0", Encode(Handshake({"c0"})));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrSessionClosed());
}

TEST_F(SessionTest, HostilePacketsNeitherHangNorGrowTheReceiveWindow) {
  auto rec = std::make_shared<Recorded>();
  Config c;
  c.SessionWindowSize = 65536;
  auto s = Accepted(rec, c);
  WriteThreePackets(rt_, s);
  std::mt19937 rng(99);
  auto pick = [&](std::initializer_list<uint32_t> near) {
    std::uniform_int_distribution<int> d(0, static_cast<int>(near.size()));
    int i = d(rng);
    if (i == static_cast<int>(near.size())) return static_cast<uint32_t>(rng());
    return NextSeq(*(near.begin() + i), static_cast<int64_t>(rng() % 64) - 32);
  };
  for (int i = 0; i < 20000; ++i) {
    pb::Packet p;
    int runs = static_cast<int>(rng() % 4);
    bool counts = rng() % 2;
    for (int r = 0; r < runs; ++r) {
      p.add_ack_start_seq(pick({1, 3, 0xFFFFFFFF, 0x80000000}));
      if (counts) p.add_ack_seq_count(pick({0, 1, 0xFFFFFFFE, 0xFFFFFFFF, 0x7FFFFFFF}));
    }
    if (rng() % 2) {
      p.set_sequence_id(pick({1, 2, 64, 65536, 65537, 0x80000000}));
      p.set_data(std::string(rng() % 1100, 'h'));
    }
    if (rng() % 8 == 0) p.set_bytes_read(rng());
    (void)s->ReceiveWith("c0", "c0", Encode(p));
    ASSERT_LE(s->RecvWindowUsed(), 65536u);
  }
  EXPECT_FALSE(s->IsClosed());
}

}  // namespace
}  // namespace karvel::zeq

namespace karvel::zeq {
namespace {

TEST_F(SessionTest, ANewReadDeadlineReachesAWaitingRead) {
  auto l = Connected();
  std::promise<IoResult> read;
  asio::co_spawn(rt_.GetExecutor(), ReadSome(l->B(), 10), [&](std::exception_ptr, IoResult r) { read.set_value(r); });
  std::this_thread::sleep_for(20ms);  // let the read start waiting (either order gives the same result)
  l->B()->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto r = read.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.err, ErrReadDeadlineExceeded());
  // Clearing the deadline makes reads wait for data again.
  l->B()->SetReadDeadline({});
  ASSERT_TRUE(rt_.RunBlocking(WriteString(l->A(), "late")).ok());
  auto out = std::make_shared<std::string>();
  ASSERT_TRUE(rt_.RunBlocking(ReadInto(l->B(), out, 10)).ok());
  EXPECT_EQ(*out, "late");
}

// A suspended wait holds its coroutine and the coroutine holds the wait: when the runtime ends
// with waits still suspended, their coroutines, and what they hold, are freed all the same.
TEST(SessionWaitsTest, WaitsStillSuspendedWhenTheRuntimeEndsAreFreed) {
  std::weak_ptr<int> held;
  {
    Runtime rt(2);
    auto token = std::make_shared<int>(1);
    held = token;
    std::atomic<int> parked{0};
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          rt.MakeStrand(),
          [](std::shared_ptr<int> keep, std::atomic<int>* parked, bool bounded) -> awaitable<void> {
            (void)keep;
            auto ex = co_await asio::this_coro::executor;
            detail::Deadlines deadlines(ex);
            detail::WaitList list;
            detail::Park p(ex, &deadlines);
            p.On(list);
            ++*parked;
            co_await p.Wait(bounded ? detail::Clock::now() + 1h : detail::Clock::time_point::max());
          }(token, &parked, i == 2),
          asio::detached);
    }
    token.reset();
    ASSERT_TRUE(Eventually([&] { return parked.load() == 3; }));
    std::this_thread::sleep_for(50ms);  // into their waits
  }
  EXPECT_TRUE(held.expired());
}

// A thread that runs one context after another, the later one where the earlier stood, must not
// park its waits with the earlier one's registry (ASan: use after free).
TEST(SessionWaitsTest, ContextsOneAfterAnotherOnOneThreadParkWithTheirOwn) {
  std::optional<asio::io_context> io;
  for (int round = 0; round < 3; ++round) {
    io.emplace(1);
    bool ended = false;
    asio::co_spawn(
        asio::make_strand(io->get_executor()),
        [](bool* ended) -> awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          detail::WaitList list;
          auto waker = [&]() -> awaitable<void> {
            co_await asio::post(ex, asio::use_awaitable);
            list.WakeOne();
          };
          auto waiter = [&]() -> awaitable<void> {
            detail::Park p(ex);
            p.On(list);
            *ended = co_await p.Wait(detail::Clock::time_point::max());
          };
          co_await (waiter() && waker());
        }(&ended),
        asio::detached);
    io->run();
    EXPECT_TRUE(ended) << "round " << round;
    io.reset();
  }
}

// Bounds kept together on one timer still end each wait at its own time, earliest first, also
// for a bound set after a later one; a woken wait leaves early, and a cancelled untimed wait ends
// unwoken.
TEST(SessionWaitsTest, WaitsEndWokenAtTheirBoundOrWhenCancelled) {
  Runtime rt(2);
  auto run = []() -> awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    detail::Deadlines deadlines(ex);
    detail::WaitList list;
    std::vector<std::string> order;
    auto wait = [&](std::string name, detail::Clock::duration d) -> awaitable<void> {
      detail::Park p(ex, &deadlines);
      p.On(list);
      const auto until = d == detail::Clock::duration::max() ? detail::Clock::time_point::max() : detail::Clock::now() + d;
      const bool woken = co_await p.Wait(until);
      order.push_back(name + (woken ? " woken" : " not woken"));
    };
    auto wakeFirst = [&]() -> awaitable<void> {
      co_await SleepFor(300ms);
      list.WakeOne();
    };
    co_await (wait("long", 1h) && wait("mid", 600ms) && wait("short", 50ms) && wakeFirst());
    co_await (wait("untimed", detail::Clock::duration::max()) || SleepFor(50ms));
    co_return order;
  };
  auto order = rt.RunBlocking(Within(asio::co_spawn(rt.MakeStrand(), run(), asio::use_awaitable), 20s));
  ASSERT_TRUE(order.has_value()) << "a wait never ended";
  EXPECT_EQ(*order, (std::vector<std::string>{"short not woken", "long woken", "mid not woken", "untimed not woken"}));
}

}  // namespace
}  // namespace karvel::zeq
