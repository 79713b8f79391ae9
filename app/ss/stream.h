#pragma once
// The Shadowsocks AEAD stream over a TCP connection: each direction starts with its salt, then
// chunks of [sealed 2-byte length][sealed payload], the nonce counting up by one per seal.
//
// Both directions work in place in relay buffers (app/ss/buffers.h): a reader opens chunks where
// they were received and hands out views of the plaintext; a writer lets the caller fill the
// payload areas of up to four chunks directly (one scatter read), seals them there and sends them
// with one write. A buffer is taken when bytes arrive and given back when the connection has
// nothing more to read for now, so an idle stream holds none. With "dummy" the bytes pass
// unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/ss/buffers.h"
#include "app/ss/cipher.h"
#include "app/ss/conn.h"
#include "app/ss/salt_filter.h"
#include "base/asio.h"
#include "base/error.h"

namespace karvel::ss {

// Sealing side of the stream format, free of I/O (also used by tests and benchmarks).
class StreamSealer {
 public:
  static constexpr size_t kChunks = 4;
  static constexpr size_t kFrameSize = 2 + kTagSize + kMaxPayload + kTagSize;

  // salt: empty to draw a fresh one (remembered in the replay filter).
  StreamSealer(std::shared_ptr<const AeadCipher> cipher, std::span<const uint8_t> salt = {});

  // Payload areas to fill in order (taking the buffer); their total is the most one Seal takes.
  std::span<const asio::mutable_buffer> Areas();
  // Seals the first n payload bytes of the areas; returns the bytes to send (the salt first, once),
  // valid until the next Seal or Release.
  std::span<const uint8_t> Seal(size_t n);
  // Gives the buffer back; the next Areas takes one again (what the areas held is lost).
  void Release() { buf_.Give(); }
  bool Holds() const { return buf_.Held(); }

 private:
  std::shared_ptr<const AeadCipher> cipher_;
  std::unique_ptr<AeadSession> session_;
  RelayBuffer buf_;
  std::array<asio::mutable_buffer, kChunks> areas_;
  size_t area_count_ = 0;
  std::array<uint8_t, kMaxSaltSize> salt_{};
  size_t salt_size_ = 0;
  bool salt_sent_ = false;
};

// Opening side, free of I/O: fed bytes as they arrive, it hands out opened payloads. A salt found
// in filter is refused; the salt of a stream whose first chunk header opens is added to it, so the
// same recording played again is refused too (only after that header, so that bytes from someone
// without the key cannot push real salts out of the filter).
class StreamOpener {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit StreamOpener(std::shared_ptr<const AeadCipher> cipher, BloomRing& filter = SaltFilter());

  // Room for received bytes; call Received(n) after writing n bytes to it. Never empty.
  std::span<uint8_t> Space();
  void Received(size_t n);
  // The next opened payload when a whole chunk is buffered (empty span and true: need more bytes),
  // or an error (a refused salt, a failed tag).
  Result<std::span<const uint8_t>> Next(bool& need_more);
  // Bytes buffered but not yet handed out (a partial chunk, or raw bytes for "dummy").
  size_t Buffered() const { return end_ - pos_; }
  // Gives the buffer back when it holds nothing still to be opened (what Next handed out is
  // gone); a partial chunk keeps it.
  void ReleaseIfEmpty();
  bool Holds() const { return buf_.Held(); }

 private:
  std::shared_ptr<const AeadCipher> cipher_;
  BloomRing* filter_;
  std::unique_ptr<AeadSession> session_;
  RelayBuffer buf_;
  std::array<uint8_t, kMaxSaltSize> salt_{};
  bool salt_remembered_ = false;
  size_t pos_ = 0;
  size_t end_ = 0;
  int pending_len_ = -1;  // length of the chunk whose header is already opened
};

class Stream {
 public:
  // filter: where received salts are checked and remembered (see StreamOpener).
  Stream(tcp::socket s, std::shared_ptr<const AeadCipher> cipher, BloomRing& filter = SaltFilter());

  TcpConn& Conn() { return conn_; }
  // "dummy": the bytes pass unchanged, so a relay may move them between the sockets itself.
  bool IsDummy() const { return dummy_; }
  // The plaintext already read and not yet handed out (what a copying Read left of a chunk);
  // valid until the next read or ReleaseBuffers. Empties it.
  std::span<const uint8_t> TakePending();
  // Gives back the write buffer, and the read buffer when it holds nothing still to be opened.
  void ReleaseBuffers();

  // The next piece of plaintext, valid until the next read; ErrEOF at a clean end.
  awaitable<Result<std::span<const uint8_t>>> ReadChunk();
  // Every opened piece buffered now, the first read as by ReadChunk and the rest without reading
  // again; valid until the next read. Lets a relay hand them all to one gather write.
  static constexpr size_t kMaxBatch = 8;
  awaitable<Result<std::span<const std::span<const uint8_t>>>> ReadChunks();
  // Copying reads, for the few bytes of an address.
  awaitable<Result<size_t>> Read(std::span<uint8_t> out);
  awaitable<Status> ReadFull(std::span<uint8_t> out);

  // Zero-copy write: fill a prefix of WriteAreas() (for example with one scatter read), then
  // Commit the byte count.
  std::span<const asio::mutable_buffer> WriteAreas() { return sealer_.Areas(); }
  awaitable<Status> Commit(size_t n);
  // Gives the write buffer back (between commits, when the source has nothing to read for now).
  void ReleaseWriteBuffer() { sealer_.Release(); }
  // Whether the stream holds a relay buffer on either side now.
  bool HoldsBuffers() const { return sealer_.Holds() || opener_.Holds(); }
  // Copying write of any length.
  awaitable<Status> Write(std::span<const uint8_t> data);

  void ExpireRead() { conn_.ExpireRead(); }
  void Close() { conn_.Close(); }

 private:
  TcpConn conn_;
  bool dummy_ = false;
  StreamSealer sealer_;
  StreamOpener opener_;
  std::span<const uint8_t> pending_;  // rest of the last chunk not yet taken by Read
  std::array<std::span<const uint8_t>, kMaxBatch> batch_;
  std::optional<Error> deferred_;  // a failure met behind pieces ReadChunks handed out first
};

}  // namespace karvel::ss
