/*
 * Sends seeded pattern data through a pair of connected sessions and turns the outcome into a
 * gtest result. Each direction has a writer and a reader coroutine that run at the same time and
 * share only the seed, from which the reader works out the bytes it should get and, for messages,
 * their sizes. Both checks set one deadline on both sessions beforehand and clear it when the
 * coroutines are done.
 */
#include "testing/link/transfer.h"

#include <algorithm>
#include <string>
#include <vector>

#include "testing/link/pattern.h"

namespace karvel::testlink {

namespace {
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// maxChunk must be at least 1, or the modulo divides by zero. The two low bits of r pick the limit
// and the bits from 8 up the size: with maxChunk 20000, one value in four allows 1..20000 and the
// rest 1..1250.
size_t ChunkSize(uint64_t seed, size_t i, size_t maxChunk) {
  // Mostly small and medium pieces, now and then a large one.
  uint64_t r = Mix(seed * 31 + i);
  size_t limit = (r & 3) == 0 ? maxChunk : std::max<size_t>(1, maxChunk / 16);
  return 1 + static_cast<size_t>((r >> 8) % limit);
}

std::string Describe(const Status& st) { return st ? "ok" : st.error().Message(); }
}  // namespace

// Depends on its arguments alone, so writer and reader agree on sizes without sending them.
// maxSize must not be 0.
size_t MessageSize(uint64_t seed, size_t i, size_t maxSize) { return 1 + static_cast<size_t>(Mix(seed ^ (i * 7919)) % maxSize); }

awaitable<Status> WritePattern(zeq::SessionPtr s, uint64_t seed, size_t bytes, size_t maxChunk) {
  size_t off = 0;
  for (size_t i = 0; off < bytes; ++i) {
    size_t n = std::min(bytes - off, ChunkSize(seed, i, maxChunk));
    std::string chunk = PatternData(seed, n, off);
    // chunk must outlive the suspended write, since buf only points into it.
    auto buf = asio::buffer(chunk);
    zeq::IoResult r = co_await s->Write(buf);
    if (!r.ok()) co_return Fail(Wrapf(*r.err, "write at {} of {}: {}", off, bytes, r.err->Message()));
    if (r.n != n) co_return Fail(Errorf("short write at {}: {} of {}", off, r.n, n));
    off += n;
  }
  co_return Status{};
}

awaitable<Status> ReadPattern(zeq::SessionPtr s, uint64_t seed, size_t bytes, size_t maxChunk) {
  size_t off = 0;
  std::vector<uint8_t> buf(maxChunk);
  for (size_t i = 0; off < bytes; ++i) {
    // The shifted seed gives reads another sequence of sizes than the writes, so the two sides do
    // not cut the stream alike.
    size_t want = std::min(bytes - off, ChunkSize(seed + 1000, i, maxChunk));
    auto mb = asio::buffer(buf.data(), want);
    zeq::IoResult r = co_await s->Read(mb);
    if (!r.ok()) co_return Fail(Wrapf(*r.err, "read at {} of {}: {}", off, bytes, r.err->Message()));
    // Without this, a read of 0 bytes would leave off unchanged and the loop could spin without
    // end.
    if (r.n == 0) co_return Fail(Errorf("read at {} of {} returned 0 bytes without an error", off, bytes));
    if (auto bad = FindPatternMismatch(seed, off, std::span<const uint8_t>(buf.data(), r.n))) {
      co_return Fail(Errorf("data differs at byte {}", off + *bad));
    }
    off += r.n;
  }
  co_return Status{};
}

awaitable<::testing::AssertionResult> CheckTransfer(zeq::SessionPtr a, zeq::SessionPtr b, size_t bytes,
                                                    TransferOptions opts) {
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  a->SetDeadline(deadline);
  b->SetDeadline(deadline);
  // A default Status is a success, so with one direction ba and rba do not spoil the final test.
  Status ab, ba, rab, rba;
  if (opts.bothWays) {
    // A failed Status is an ordinary result and does not cancel the other coroutines: the
    // expression waits for all four, at worst until the deadline.
    auto [w1, r1, w2, r2] =
        co_await (WritePattern(a, opts.seedAB, bytes, opts.maxChunk) && ReadPattern(b, opts.seedAB, bytes, opts.maxChunk) &&
                  WritePattern(b, opts.seedBA, bytes, opts.maxChunk) && ReadPattern(a, opts.seedBA, bytes, opts.maxChunk));
    ab = w1;
    rab = r1;
    ba = w2;
    rba = r2;
  } else {
    auto [w1, r1] =
        co_await (WritePattern(a, opts.seedAB, bytes, opts.maxChunk) && ReadPattern(b, opts.seedAB, bytes, opts.maxChunk));
    ab = w1;
    rab = r1;
  }
  a->SetDeadline({});
  b->SetDeadline({});
  if (ab && rab && ba && rba) co_return ::testing::AssertionSuccess();
  co_return ::testing::AssertionFailure() << "a->b write: " << Describe(ab) << ", b read: " << Describe(rab)
                                          << ", b->a write: " << Describe(ba) << ", a read: " << Describe(rba);
}

namespace {
awaitable<Status> WriteMessages(zeq::SessionPtr s, uint64_t seed, size_t count, size_t maxSize) {
  uint64_t off = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t n = MessageSize(seed, i, maxSize);
    // off runs on across messages, so a lost or swapped message also shows in the data, even if
    // the sizes happen to match.
    std::string msg = PatternData(seed, n, off);
    auto buf = asio::buffer(msg);
    zeq::IoResult r = co_await s->Write(buf);
    if (!r.ok()) co_return Fail(Errorf("write of message {}: {}", i, r.err->Message()));
    off += n;
  }
  co_return Status{};
}

awaitable<Status> ReadMessages(zeq::SessionPtr s, uint64_t seed, size_t count, size_t maxSize) {
  uint64_t off = 0;
  // Room beyond maxSize lets a read that returns too much show up in r.n as a wrong size.
  std::vector<uint8_t> buf(maxSize + 16);
  for (size_t i = 0; i < count; ++i) {
    size_t n = MessageSize(seed, i, maxSize);
    auto mb = asio::buffer(buf);
    zeq::IoResult r = co_await s->Read(mb);
    if (!r.ok()) co_return Fail(Errorf("read of message {}: {}", i, r.err->Message()));
    if (r.n != n) co_return Fail(Errorf("message {} has {} bytes, want {}", i, r.n, n));
    if (auto bad = FindPatternMismatch(seed, off, std::span<const uint8_t>(buf.data(), r.n))) {
      co_return Fail(Errorf("message {} differs at byte {}", i, *bad));
    }
    off += n;
  }
  co_return Status{};
}
}  // namespace

awaitable<::testing::AssertionResult> CheckMessages(zeq::SessionPtr a, zeq::SessionPtr b, size_t count,
                                                    size_t maxSize, uint64_t seed, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  a->SetDeadline(deadline);
  b->SetDeadline(deadline);
  auto [w, r] = co_await (WriteMessages(a, seed, count, maxSize) && ReadMessages(b, seed, count, maxSize));
  a->SetDeadline({});
  b->SetDeadline({});
  if (w && r) co_return ::testing::AssertionSuccess();
  co_return ::testing::AssertionFailure() << "write: " << Describe(w) << ", read: " << Describe(r);
}

}  // namespace karvel::testlink
