/*
 * Checks the wrap-around sequence arithmetic and the heap built on it, then the merging of
 * configurations, the fixed error values and the packed wire form of acknowledgement runs. Most
 * tests walk a table of cases and print the failing case's inputs. The heap tests rely on the same
 * order that the CompareSeq table pins down, so a failure there is best looked at first.
 */
#include <gtest/gtest.h>

#include "session/config.h"
#include "session/errors.h"
#include "session/pb/packet.pb.h"
#include "session/seq.h"

namespace karvel::zeq {
namespace {

TEST(SeqTest, NextSeqWrapsAroundWithoutZero) {
  struct Case {
    uint32_t s;
    int64_t k;
    uint32_t want;
  };
  // The sum is taken on a zero-based scale modulo 0xFFFFFFFF. For 0xFFFFFFF0 and 0x20 it is
  // 0x10000000F, which leaves 0x10 and gives 0x11. For 3 and -5 the remainder is -3, so the
  // modulus is added back before the final plus one, giving 0xFFFFFFFD.
  const Case cases[] = {
      {0xFFFFFFFF, 1, 1},          {1, -1, 0xFFFFFFFF},         {77, 0, 77},
      {0, 1, 1},                   {5, 10, 15},                 {0xFFFFFFF0, 0x20, 0x11},
      {3, -5, 0xFFFFFFFD},         {1, 0xFFFFFFFF, 1},          {10, -0xFFFFFFFFLL * 3 - 2, 8},
      {0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextSeq(c.s, c.k), c.want) << c.s << " + " << c.k;
  }
}

TEST(SeqTest, CompareSeqTreatsLessThanHalfTheSpaceBehindAsOlder) {
  struct Case {
    uint32_t a, b;
    int want;
  };
  // The boundary lies at a distance of 0x7FFFFFFF: from 1 to 0x7FFFFFFF is one step less, so 1 is
  // older, while from 1 to 0x80000000 is exactly that far and the answer flips. The swapped pair
  // is listed too, to show that both argument orders agree.
  const Case cases[] = {
      {0xFFFFFFFF, 1, -1}, {1, 0xFFFFFFFF, 1}, {1, 0x7FFFFFFF, -1}, {1, 0x80000000, 1},
      {0x80000000, 1, -1}, {7, 7, 0},          {2, 3, -1},          {3, 2, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareSeq(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(SeqTest, SeqInBetweenIsHalfOpenAndWraps) {
  struct Case {
    uint32_t start, end, x;
    bool want;
  };
  // With start above end the range runs through the wrap, so 1 is inside [0xFFFFFFF0, 3) while 3
  // and 0xFFFFFFEF are just outside. Equal bounds take the unwrapped branch, where no x can pass.
  const Case cases[] = {
      {5, 5, 5, false},         {0xFFFFFFF0, 3, 1, true},           {0xFFFFFFF0, 3, 3, false},
      {0xFFFFFFF0, 3, 0xFFFFFFF0, true}, {0xFFFFFFF0, 3, 0xFFFFFFEF, false}, {1, 10, 1, true},
      {1, 10, 9, true},         {1, 10, 10, false},                 {1, 10, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SeqInBetween(c.start, c.end, c.x), c.want) << c.start << " " << c.end << " " << c.x;
  }
}

TEST(SeqTest, HeapPopsOldestFirstAcrossTheWrap) {
  SeqHeap h;
  // Plain numeric order would put 2 on top; here it comes last, as it lies after the wrap.
  for (uint32_t v : {0xFFFFFFFEu, 2u, 0xFFFFFFFFu}) h.HeapPush(v);
  EXPECT_EQ(h.HeapPop(), 0xFFFFFFFEu);
  EXPECT_EQ(h.HeapPop(), 0xFFFFFFFFu);
  EXPECT_EQ(h.HeapPop(), 2u);
  EXPECT_TRUE(h.Empty());
}

TEST(SeqTest, HeapKeepsDuplicatesAndSortsManyNumbers) {
  SeqHeap h;
  std::vector<uint32_t> in;
  // 37 and 100 share no factor, so each offset from 0 to 99 turns up exactly twice in scrambled
  // order. All numbers lie within 99 steps of each other, where CompareSeq orders them
  // consistently.
  for (uint32_t i = 0; i < 200; ++i) in.push_back(NextSeq(0xFFFFFF00, (i * 37) % 100));
  for (uint32_t v : in) h.HeapPush(v);
  EXPECT_EQ(h.Len(), 200u);
  uint32_t prev = h.HeapPop();
  size_t n = 1;
  while (!h.Empty()) {
    uint32_t v = h.HeapPop();
    // Equal neighbours are allowed because every number was pushed twice.
    EXPECT_LE(CompareSeq(prev, v), 0);
    prev = v;
    ++n;
  }
  EXPECT_EQ(n, 200u);
}

TEST(ConfigTest, MergeTakesNonZeroFieldsOverTheDefaults) {
  auto none = MergeConfig(nullptr);
  ASSERT_TRUE(none);
  // These values are matched to fields by position, so a change to the field order or the defaults
  // in Config has to be carried over here.
  const Config want{false, 4194304, 1024, 1, 32, 10, 1000, 5000, 10000, 50, 50, 100, 200};
  EXPECT_EQ(*none, want);

  Config window;
  window.SessionWindowSize = 1 << 20;
  auto w = MergeConfig(window);
  ASSERT_TRUE(w);
  Config wantW = want;
  wantW.SessionWindowSize = 1 << 20;
  EXPECT_EQ(*w, wantW);

  Config linger;
  // A negative value counts as set, since only zero yields to the default; the untouched MTU still
  // comes out as 1024.
  linger.Linger = -1;
  linger.NonStream = true;
  auto l = MergeConfig(linger);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Linger, -1);
  EXPECT_TRUE(l->NonStream);
  EXPECT_EQ(l->MTU, 1024);
}

TEST(ErrorsTest, FixedValuesHaveTheirTextsAndFlags) {
  struct Case {
    const Error& e;
    const char* text;
    bool timeout, temporary;
  };
  const Case cases[] = {
      {ErrSessionClosed(), "session closed", false, false},
      {ErrSessionEstablished(), "session is already established", false, false},
      {ErrSessionNotEstablished(), "session not established yet", false, true},
      {ErrReadDeadlineExceeded(), "read deadline exceeded", true, true},
      {ErrWriteDeadlineExceeded(), "write deadline exceeded", true, true},
      {ErrBufferSizeTooSmall(), "read buffer size is less than data length in non-stream mode", false, true},
      {ErrDataSizeTooLarge(), "data size is greater than session mtu", false, true},
      {ErrInvalidPacket(), "invalid packet", false, true},
      {ErrRecvWindowFull(), "receive window full", false, true},
      {ErrNotHandshake(), "first packet is not handshake packet", false, true},
      {ErrConnClosed(), "connection closed", false, false},
      {ErrConnNotFound(), "connection not found", false, false},
      {ErrMaxWait(), "max wait time reached", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.Message(), c.text);
    EXPECT_EQ(c.e.Timeout(), c.timeout) << c.text;
    EXPECT_EQ(c.e.Temporary(), c.temporary) << c.text;
  }
  // Identity: the same value every time, different from an error with the same text.
  EXPECT_EQ(ErrSessionClosed(), ErrSessionClosed());
  EXPECT_FALSE(ErrSessionClosed() == GenericError("session closed", false, false));
}

TEST(PacketTest, EmptyEncodingDecodesToAllZeroAndRunsArePacked) {
  pb::Packet p;
  ASSERT_TRUE(p.ParseFromString(""));
  EXPECT_EQ(p.sequence_id(), 0u);
  EXPECT_FALSE(p.handshake());
  EXPECT_FALSE(p.close());
  EXPECT_EQ(p.ack_start_seq_size(), 0);

  pb::Packet a;
  a.add_ack_start_seq(1);
  // 300 takes two varint bytes: its low seven bits, 0x2c, with the continuation bit give 0xac, and
  // the rest is 2. With one byte for the number 1, the record's length is 3.
  a.add_ack_start_seq(300);
  std::string bytes;
  ASSERT_TRUE(a.SerializeToString(&bytes));
  // Field 3, wire type 2 (packed): one length-delimited record.
  EXPECT_EQ(bytes, std::string("\x1a\x03\x01\xac\x02", 5));
}

}  // namespace
}  // namespace karvel::zeq
