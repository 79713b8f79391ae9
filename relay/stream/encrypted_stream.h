#pragma once
// An encrypted byte stream over any stream connection.
//
// Write: the data is cut into chunks of at most MaxChunkSize bytes; each chunk is sealed straight
// into the preallocated write buffer behind room for the 4-byte length (nonce, then sealed data)
// and the frame goes out as one write. Read: the 4-byte length is checked against the read
// buffer before anything else, the body is read into the read buffer and opened into the
// plaintext buffer, from which callers are served; one call never returns bytes of two frames.
// One reader and one writer may work at once: each side has its own lock, codec and buffers, and
// nothing is allocated per frame.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/conn.h"
#include "relay/stream/codec.h"
#include "relay/util/async_mutex.h"

namespace karvel::relay::stream {

class EncryptedStream : public Conn {
 public:
  // Merges conf over the defaults and verifies it; returns the first error.
  static Result<std::shared_ptr<EncryptedStream>> New(std::shared_ptr<Conn> inner, const Config& conf);

  // One frame's plaintext (or part of it); 0 for a frame with an empty plaintext.
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
  // Everything, or the error.
  awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override;
  // The data bytes whose frames were fully sent, and the error that stopped the rest.
  struct Written {
    std::size_t n = 0;
    std::optional<Error> err;
  };
  awaitable<Written> WriteCounted(asio::const_buffer buf);
  // Closes the inner stream once; later calls do nothing.
  Status Close() override;
  bool IsClosed() const { return closed_.load(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  const Config& GetConfig() const { return conf_; }
  Conn& Inner() { return *inner_; }

 private:
  EncryptedStream(std::shared_ptr<Conn> inner, Config conf);

  Config conf_;
  std::shared_ptr<Conn> inner_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeDone_{false};

  util::AsyncMutex readMu_;
  Decoder decoder_;
  std::vector<uint8_t> readBuf_;   // one frame body: nonce + MaxChunkSize + overhead
  std::vector<uint8_t> plainBuf_;  // MaxChunkSize
  std::size_t plainStart_ = 0, plainEnd_ = 0;
  bool readBroken_ = false;

  util::AsyncMutex writeMu_;
  Encoder encoder_;
  std::vector<uint8_t> writeBuf_;  // 4-byte length + nonce + MaxChunkSize + overhead
};

// NewEncryptedStream: the same as EncryptedStream::New.
Result<std::shared_ptr<EncryptedStream>> NewEncryptedStream(std::shared_ptr<Conn> inner, const Config& conf);

}  // namespace karvel::relay::stream
