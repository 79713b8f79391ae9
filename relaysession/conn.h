#pragma once
// One relay TCP connection of a relay session and its framing.
//
// Every message on the connection is a frame: a 4-byte little-endian length, then that many
// bytes. The first frame from the dialer is its overlay address in plain; every later frame, in
// both directions, is sealed (see sealer.h). One task reads a connection (its receive loop); the
// session's senders write to it from several tasks, so whole frames are written under a lock that
// works across strands.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/channel.h"
#include "base/conn.h"
#include "base/error.h"

namespace karvel::relaysession {

// A lock for coroutines on any strand: one token in a channel of capacity one.
class CoMutex {
 public:
  explicit CoMutex(Executor ex);
  // False when the wait was cancelled.
  awaitable<bool> Lock();
  void Unlock();

 private:
  Channel<int> token_;
};

class RelayConn {
 public:
  RelayConn(Executor ex, std::shared_ptr<karvel::Conn> c);

  karvel::Conn& Raw() { return *c_; }
  std::string RemoteAddr() const { return c_->RemoteAddr(); }
  std::string LocalAddr() const { return c_->LocalAddr(); }
  Status Close() { return c_->Close(); }

  static constexpr std::size_t kHeaderSize = 4;

  // Writes one frame; a write time-out of 0 or less waits as long as it takes. A write that runs
  // out of time closes the connection, since a part of the frame may have left.
  awaitable<Status> WriteMessage(std::string_view body, std::chrono::nanoseconds writeTimeout);
  // The same for a frame built by the caller: its first kHeaderSize bytes are left for the length,
  // which is filled in here. Frames that queue up behind a write in progress leave together in the
  // next write, in the order they came (the byte stream is the same as one write per frame).
  awaitable<Status> WriteFrame(std::string frame, std::chrono::nanoseconds writeTimeout);
  // Reads one frame of at most limit bytes; a longer one fails with
  // "invalid message size %d, should be no greater than %d".
  awaitable<Result<std::string>> ReadMessage(uint32_t limit);

  CoMutex& ReadLock() { return readLock_; }
  CoMutex& WriteLock() { return writeLock_; }

 private:
  awaitable<Status> readFull(char* p, std::size_t n);

  // Frames waiting for the write lock, joined into one buffer; the writer that takes the batch
  // stores its outcome for every frame in it.
  struct Batch {
    std::string bytes;
    std::optional<Status> result;
  };

  std::shared_ptr<karvel::Conn> c_;
  CoMutex readLock_;
  CoMutex writeLock_;
  std::mutex pendingMu_;
  std::shared_ptr<Batch> pending_;
};

using RelayConnPtr = std::shared_ptr<RelayConn>;

}  // namespace karvel::relaysession
