/*
 * Carries a byte stream as sealed, length-prefixed frames over another connection. A write seals
 * and sends chunk after chunk and stops at the first error; a read pulls in a whole frame, opens
 * it and hands the plaintext out over as many calls as the caller's buffer needs. The two
 * directions share only the config, the inner connection and the closed flag, and each holds its
 * own lock from start to end of a call.
 */
#include "relay/stream/encrypted_stream.h"

#include <algorithm>
#include <cstring>

#include "relay/util/io.h"
#include "relay/wire.h"

namespace karvel::relay::stream {

namespace {
const Error& ErrDataTooLarge() {
  static const Error e = Error::New("data size too large");
  return e;
}
}  // namespace

// Merging comes before checking, so a chunk size left at 0 becomes 65535 and passes. A config
// error is reported ahead of a missing inner stream.
Result<std::shared_ptr<EncryptedStream>> EncryptedStream::New(std::shared_ptr<Conn> inner, const Config& conf) {
  Config merged = MergeConfig(DefaultConfig(), &conf);
  if (auto v = Verify(&merged); !v) return Fail(v.error());
  if (!inner) return Fail("nil inner stream");
  return std::shared_ptr<EncryptedStream>(new EncryptedStream(std::move(inner), std::move(merged)));
}

Result<std::shared_ptr<EncryptedStream>> NewEncryptedStream(std::shared_ptr<Conn> inner, const Config& conf) {
  return EncryptedStream::New(std::move(inner), conf);
}

// The codecs are built from conf_, not from the moved-out parameter, so conf_ must stay declared
// before them.
EncryptedStream::EncryptedStream(std::shared_ptr<Conn> inner, Config conf)
    : conf_(std::move(conf)),
      inner_(std::move(inner)),
      decoder_(conf_.Cipher, conf_.Initiator, conf_.SequentialNonce, conf_.DisableNonceVerification),
      encoder_(conf_.Cipher, conf_.Initiator, conf_.SequentialNonce) {
  // With a 12-byte nonce and 16 bytes of overhead, the default chunk gives 12 + 65535 + 16 =
  // 65563.
  const std::size_t frame = static_cast<std::size_t>(conf_.Cipher->NonceSize()) +
                            static_cast<std::size_t>(conf_.MaxChunkSize) +
                            static_cast<std::size_t>(conf_.Cipher->MaxOverhead());
  readBuf_.resize(frame);
  plainBuf_.resize(static_cast<std::size_t>(conf_.MaxChunkSize));
  writeBuf_.resize(4 + frame);
}

awaitable<Result<std::size_t>> EncryptedStream::Read(asio::mutable_buffer buf) {
  if (closed_) co_return Fail(util::ErrClosedPipe());
  if (!co_await readMu_.Lock()) co_return Fail(util::ErrClosedPipe());
  util::AsyncUnlock unlock(readMu_);
  if (plainStart_ == plainEnd_) {
    // A frame whose length was refused stays unread: the stream cannot find the next one.
    if (readBroken_) co_return Fail(util::ErrShortBuffer());
    uint8_t prefix[4];
    if (auto s = co_await util::ReadFull(*inner_, prefix); !s) co_return Fail(s.error());
    uint32_t len = DecodeFrameLength(prefix);
    if (len > readBuf_.size()) {
      readBroken_ = true;
      co_return Fail(util::ErrShortBuffer());
    }
    MutSpan body(readBuf_.data(), len);
    if (auto s = co_await util::ReadFull(*inner_, body); !s) co_return Fail(s.error());
    // The body has been consumed whole by now, so after a failed open the plaintext range stays
    // empty and the next call starts cleanly at the following frame.
    auto n = decoder_.Decode(plainBuf_, body);
    if (!n) co_return Fail(n.error());
    plainStart_ = 0;
    plainEnd_ = *n;
  }
  std::size_t n = std::min(plainEnd_ - plainStart_, buf.size());
  if (n > 0) std::memcpy(buf.data(), plainBuf_.data() + plainStart_, n);
  plainStart_ += n;
  co_return n;
}

awaitable<EncryptedStream::Written> EncryptedStream::WriteCounted(asio::const_buffer buf) {
  if (closed_) co_return Written{0, util::ErrClosedPipe()};
  if (!co_await writeMu_.Lock()) co_return Written{0, util::ErrClosedPipe()};
  util::AsyncUnlock unlock(writeMu_);
  const auto* data = static_cast<const uint8_t*>(buf.data());
  const std::size_t chunk = static_cast<std::size_t>(conf_.MaxChunkSize);
  std::size_t done = 0;
  // Empty input skips the loop and sends no frame. If the second of three 1000-byte chunks fails,
  // the caller gets 1000 and the error.
  while (done < buf.size()) {
    std::size_t n = std::min(chunk, buf.size() - done);
    auto enc = encoder_.Encode(MutSpan(writeBuf_).subspan(4), ByteSpan(data + done, n));
    if (!enc) co_return Written{done, enc.error()};
    if (*enc > 2147483647u) co_return Written{done, ErrDataTooLarge()};
    EncodeFrameLength(std::span<uint8_t, 4>(writeBuf_.data(), 4), static_cast<uint32_t>(*enc));
    // Length and body leave together: the peer sees the same bytes, in one send instead of two.
    auto w = co_await inner_->Write(asio::buffer(writeBuf_.data(), 4 + *enc));
    if (!w) co_return Written{done, w.error()};
    done += n;
  }
  co_return Written{done, std::nullopt};
}

awaitable<Result<std::size_t>> EncryptedStream::Write(asio::const_buffer buf) {
  auto w = co_await WriteCounted(buf);
  if (w.err) co_return Fail(*w.err);
  co_return w.n;
}

Status EncryptedStream::Close() {
  if (closed_.exchange(true)) return {};
  return inner_->Close();
}

}  // namespace karvel::relay::stream
