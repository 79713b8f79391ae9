// The stream over real loopback sockets. A sealer with a caller-chosen salt plays the peer: a
// stream of this process would refuse the salts this process generated.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/ss/salt_filter.h"
#include "app/ss/ss_testing.h"
#include "app/ss/stream.h"
#include "base/context.h"
#include "base/runtime.h"

namespace karvel::ss {
namespace {

using Bytes = std::vector<uint8_t>;

struct ReadOutcome {
  Bytes data;
  std::optional<Error> end;  // the error that ended reading
};

// Writes wire in pieces of random size up to max_piece (so frames arrive split anywhere, or several
// together), then half-closes.
awaitable<void> Dribble(tcp::socket& s, Bytes wire, size_t stop_at, size_t max_piece) {
  std::mt19937 rng(42);
  size_t sent = 0;
  wire.resize(std::min(stop_at, wire.size()));
  while (sent < wire.size()) {
    size_t n = std::min<size_t>(wire.size() - sent, 1 + rng() % max_piece);
    auto b = asio::buffer(wire.data() + sent, n);
    co_await asio::async_write(s, b, use_tuple);
    sent += n;
  }
  s.shutdown(tcp::socket::shutdown_send);
}

// batched: through ReadChunks, as the relay reads, instead of one ReadChunk at a time.
awaitable<ReadOutcome> Drain(Stream& s, bool batched = false) {
  ReadOutcome out;
  for (;;) {
    if (batched) {
      auto chunks = co_await s.ReadChunks();
      if (!chunks) {
        out.end = chunks.error();
        co_return out;
      }
      for (const auto& c : *chunks) out.data.insert(out.data.end(), c.begin(), c.end());
      continue;
    }
    auto chunk = co_await s.ReadChunk();
    if (!chunk) {
      out.end = chunk.error();
      co_return out;
    }
    out.data.insert(out.data.end(), chunk->begin(), chunk->end());
  }
}

awaitable<ReadOutcome> RunStream(std::string cipher, Bytes wire, size_t stop_at, bool batched) {
  auto c = *AeadCipher::Make(cipher, "stream-pw");
  auto [a, b] = co_await testing::TcpPair();
  // Every run plays the same recording: each reader gets a replay filter of its own.
  BloomRing filter(SaltFilterConfig{.capacity = 1000});
  Stream reader(std::move(b), c, filter);
  auto w = Dribble(a, std::move(wire), stop_at, batched ? 100000 : 3000);
  auto r = Drain(reader, batched);
  auto both = std::move(w) && std::move(r);
  co_return co_await std::move(both);
}

TEST(StreamTest, ReadsFramesSplitAnywhere) {
  Runtime rt(2);
  Bytes payload(200000);
  std::mt19937 rng(7);
  for (auto& x : payload) x = static_cast<uint8_t>(rng());
  for (const char* cipher : {"dummy", "chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm"}) {
    SCOPED_TRACE(cipher);
    auto c = *AeadCipher::Make(cipher, "stream-pw");
    Bytes salt(c->IsDummy() ? 0 : c->SaltSize(), 0x33);
    StreamSealer sealer(c, salt);
    Bytes wire;
    // Writes of varied sizes, including ones that fill several chunks.
    size_t put = 0;
    for (size_t size : {size_t{1}, size_t{100}, kMaxPayload, kMaxPayload + 1, size_t{60000}, size_t{5}}) {
      for (size_t done = 0; done < size && put < payload.size();) {
        size_t n = 0;
        for (const auto& area : sealer.Areas()) {
          size_t take = std::min({area.size(), size - done - n, payload.size() - put - n});
          std::memcpy(area.data(), payload.data() + put + n, take);
          n += take;
          if (take < area.size()) break;
        }
        auto out = sealer.Seal(n);
        wire.insert(wire.end(), out.begin(), out.end());
        put += n;
        done += n;
      }
    }
    Bytes sent(payload.begin(), payload.begin() + put);

    for (bool batched : {false, true}) {
      SCOPED_TRACE(batched ? "ReadChunks" : "ReadChunk");

      // Whole: everything arrives, then a clean end.
      auto whole = rt.RunBlocking(RunStream(cipher, wire, wire.size(), batched));
      EXPECT_TRUE(whole.data == sent);
      ASSERT_TRUE(whole.end.has_value());
      EXPECT_EQ(*whole.end, ErrEOF());

      if (c->IsDummy()) continue;
      // Cut inside a frame: what was complete arrives, then "unexpected EOF".
      auto cut = rt.RunBlocking(RunStream(cipher, wire, wire.size() - 7, batched));
      EXPECT_LT(cut.data.size(), sent.size());
      EXPECT_TRUE(std::equal(cut.data.begin(), cut.data.end(), sent.begin()));
      ASSERT_TRUE(cut.end.has_value());
      EXPECT_EQ(cut.end->Message(), "unexpected EOF");
      // Cut inside the salt.
      auto salt_cut = rt.RunBlocking(RunStream(cipher, wire, 3, batched));
      EXPECT_TRUE(salt_cut.data.empty());
      EXPECT_EQ(salt_cut.end->Message(), "unexpected EOF");
      // A tampered byte deep in the stream.
      auto bad = wire;
      bad[bad.size() / 2] ^= 0x10;
      auto tampered = rt.RunBlocking(RunStream(cipher, bad, bad.size(), batched));
      EXPECT_EQ(*tampered.end, ErrAuthFailed());
      // The chunks before the tampered one still come out, and only those.
      EXPECT_GT(tampered.data.size(), 0u);
      EXPECT_LT(tampered.data.size(), sent.size() / 2 + kMaxPayload);
      EXPECT_TRUE(std::equal(tampered.data.begin(), tampered.data.end(), sent.begin()));
    }
  }
}

awaitable<void> ExpireSoon(Stream& s) {
  co_await SleepFor(std::chrono::milliseconds(20));
  s.ExpireRead();
}

// A reader blocked on a stream is woken by an expired read deadline with a time-out.
awaitable<std::pair<bool, bool>> ExpireWhileBlocked() {
  auto c = *AeadCipher::Make("aes-128-gcm", "pw");
  auto [a, b] = co_await testing::TcpPair();
  Stream s(std::move(b), c);
  auto read = Drain(s);
  auto expire = ExpireSoon(s);
  auto both = std::move(read) && std::move(expire);
  auto out = co_await std::move(both);
  bool woke = out.end.has_value() && out.end->Timeout();
  // Later reads fail at once as well.
  auto again = co_await s.ReadChunk();
  co_return std::make_pair(woke, !again && again.error().Timeout());
}

TEST(StreamTest, ExpiredReadWakesReader) {
  Runtime rt(2);
  auto [woke, again] = rt.RunBlocking(ExpireWhileBlocked());
  EXPECT_TRUE(woke);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace karvel::ss
