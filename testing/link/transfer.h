#pragma once
// Transfer checks for any pair of connected sessions, whatever carries them: write deterministic
// patterns, read them back on the other side and compare.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "base/asio.h"
#include "base/error.h"
#include "session/session.h"

namespace karvel::testlink {

struct TransferOptions {
  uint64_t seedAB = 1;          // pattern of the stream from a to b
  uint64_t seedBA = 2;          // and from b to a
  size_t maxChunk = 20000;      // writes and reads use varying sizes up to this
  bool bothWays = true;
  // Reads and writes that take longer than this fail (the sessions' deadlines are set for the
  // check and cleared afterwards).
  std::chrono::milliseconds timeout{20000};
};

// Writes `bytes` of the pattern with writes of varying size; the write error, if any.
awaitable<Status> WritePattern(zeq::SessionPtr s, uint64_t seed, size_t bytes, size_t maxChunk);
// Reads `bytes` and checks them against the pattern; the read error or the first mismatch.
awaitable<Status> ReadPattern(zeq::SessionPtr s, uint64_t seed, size_t bytes, size_t maxChunk);

// Stream mode: bytes from a to b and (bothWays) from b to a at the same time, all verified.
awaitable<::testing::AssertionResult> CheckTransfer(zeq::SessionPtr a, zeq::SessionPtr b, size_t bytes,
                                                    TransferOptions opts = {});

// Message mode: `count` messages of pattern sizes from 1 to maxSize from a to b; every read must
// return exactly one whole message, in order.
awaitable<::testing::AssertionResult> CheckMessages(zeq::SessionPtr a, zeq::SessionPtr b, size_t count,
                                                    size_t maxSize, uint64_t seed = 3,
                                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// The size of message i of CheckMessages (1..maxSize).
size_t MessageSize(uint64_t seed, size_t i, size_t maxSize);

}  // namespace karvel::testlink
