/*
 * Seals plaintext into length-and-payload frames and opens them again, in place in relay buffers,
 * and drives both sides over one TCP connection. Outgoing data is put in the sealer's areas, then
 * Commit seals it and writes the result. Incoming data goes round a loop in ReadChunk: try Next,
 * ask for Space, read the socket, report it with Received. Both sessions count nonces, so frames
 * must be sealed, sent and opened once each and in order.
 */
#include "app/ss/stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "app/ss/salt_filter.h"

namespace karvel::ss {

namespace {

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

// The sealed length carries a tag of its own, so a payload starts this far into its frame.
constexpr size_t kHeaderSize = 2 + kTagSize;

}  // namespace

// Seal and Areas work at fixed offsets with no bounds checks of their own; these assertions are
// what keep them inside the buffer.
static_assert(RelayBuffer::kSize >= kMaxSaltSize + StreamSealer::kChunks * StreamSealer::kFrameSize);
static_assert(RelayBuffer::kSize >= StreamSealer::kChunks * kMaxPayload);
static_assert(RelayBuffer::kSize >= StreamOpener::kBufferSize);

// A dummy cipher gets neither salt nor session: marking the salt as sent keeps the other methods
// from looking for one. Otherwise a given salt must have exactly the cipher's size, and a wrong
// size or a failed session throws.
StreamSealer::StreamSealer(std::shared_ptr<const AeadCipher> cipher, std::span<const uint8_t> salt)
    : cipher_(std::move(cipher)) {
  if (cipher_->IsDummy()) {
    area_count_ = 1;
    salt_sent_ = true;
    return;
  }
  salt_size_ = cipher_->SaltSize();
  if (salt.empty()) {
    RandomBytes({salt_.data(), salt_size_});
    RememberSalt({salt_.data(), salt_size_});
  } else {
    if (salt.size() != salt_size_) throw std::invalid_argument("salt size");
    std::memcpy(salt_.data(), salt.data(), salt_size_);
  }
  auto s = cipher_->NewSession({salt_.data(), salt_size_}, true);
  if (!s) throw std::runtime_error(s.error().Message());
  session_ = std::move(*s);
  area_count_ = kChunks;
}

// The layout is built only when a buffer is newly taken, so a second call returns the same areas
// with their contents intact. An unsent salt is copied in again after a Release.
std::span<const asio::mutable_buffer> StreamSealer::Areas() {
  if (!buf_.Held()) {
    uint8_t* b = buf_.Take();
    if (cipher_->IsDummy()) {
      areas_[0] = asio::buffer(b, kChunks * kMaxPayload);
    } else {
      // The salt goes right in front of the first frame until it is sent.
      if (!salt_sent_) std::memcpy(b + kMaxSaltSize - salt_size_, salt_.data(), salt_size_);
      for (size_t i = 0; i < kChunks; ++i) {
        // Each area leaves room for the sealed length before it and the tag behind it, so sealing
        // moves no payload.
        areas_[i] = asio::buffer(b + kMaxSaltSize + i * kFrameSize + kHeaderSize, kMaxPayload);
      }
    }
  }
  return {areas_.data(), area_count_};
}

std::span<const uint8_t> StreamSealer::Seal(size_t n) {
  // Zero bytes produce no output at all, and an unsent salt stays unsent.
  if (n == 0) return {};
  if (!buf_.Held()) throw std::logic_error("Seal without Areas");
  if (cipher_->IsDummy()) return {buf_.data(), n};
  size_t end = kMaxSaltSize;
  // The areas are filled in order, so every chunk but the last is full and the frames lie end to
  // end from the first one on.
  for (size_t i = 0; n > 0 && i < kChunks; ++i) {
    // For n = kMaxPayload + 1, the first pass seals a full chunk and the second a chunk of one
    // byte, and end lands just behind the second tag.
    size_t len = std::min(n, kMaxPayload);
    uint8_t* frame = buf_.data() + kMaxSaltSize + i * kFrameSize;
    frame[0] = static_cast<uint8_t>(len >> 8);
    frame[1] = static_cast<uint8_t>(len);
    // The length goes first because the receiver opens it first, and each Seal uses up one nonce.
    session_->Seal(frame, 2);
    session_->Seal(frame + kHeaderSize, len);
    end = kMaxSaltSize + i * kFrameSize + kHeaderSize + len + kTagSize;
    n -= len;
  }
  size_t start = kMaxSaltSize;
  if (!salt_sent_ && end > start) {
    // The salt lies directly before the first frame, so stepping start back puts both into one
    // write. It counts as sent from here on, so the caller has to send the returned bytes.
    start -= salt_size_;
    salt_sent_ = true;
  }
  return {buf_.data() + start, end - start};
}

StreamOpener::StreamOpener(std::shared_ptr<const AeadCipher> cipher, BloomRing& filter)
    : cipher_(std::move(cipher)), filter_(&filter) {}

std::span<uint8_t> StreamOpener::Space() {
  if (pos_ == end_) pos_ = end_ = 0;
  uint8_t* b = buf_.Take();
  // The frame that starts at pos_ must fit in the buffer: move its start to the front when not.
  size_t need = cipher_->IsDummy() ? 1 : kMaxSaltSize + StreamSealer::kFrameSize;
  // Moving the bytes invalidates payload views that Next returned earlier, so they must be
  // finished with before Space is called.
  if (pos_ > 0 && kBufferSize - pos_ < need) {
    std::memmove(b, b + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  return {b + end_, kBufferSize - end_};
}

void StreamOpener::ReleaseIfEmpty() {
  if (pos_ != end_) return;
  pos_ = end_ = 0;
  buf_.Give();
}

// n is taken as given: it must not exceed the size of the span that Space returned last.
void StreamOpener::Received(size_t n) { end_ += n; }

// Works in three stages (salt, length, payload) and remembers how far it got, so a call that runs
// short of bytes resumes at the same stage. Opening a part twice would fail, as the nonce has
// moved on.
Result<std::span<const uint8_t>> StreamOpener::Next(bool& need_more) {
  need_more = false;
  if (cipher_->IsDummy()) {
    if (end_ == pos_) {
      need_more = true;
      return std::span<const uint8_t>{};
    }
    std::span<const uint8_t> out(buf_.data() + pos_, end_ - pos_);
    pos_ = end_;
    return out;
  }
  if (!session_) {
    size_t salt_size = cipher_->SaltSize();
    if (Buffered() < salt_size) {
      need_more = true;
      return std::span<const uint8_t>{};
    }
    std::span<const uint8_t> salt(buf_.data() + pos_, salt_size);
    if (filter_->Test(salt)) return Fail(ErrRepeatedSalt());
    auto s = cipher_->NewSession(salt, false);
    if (!s) return Fail(s.error());
    session_ = std::move(*s);
    // Kept aside because the buffer may be moved or given back before the first header arrives.
    std::memcpy(salt_.data(), salt.data(), salt_size);
    pos_ += salt_size;
  }
  if (pending_len_ < 0) {
    if (Buffered() < kHeaderSize) {
      need_more = true;
      return std::span<const uint8_t>{};
    }
    uint8_t* h = buf_.data() + pos_;
    if (auto st = session_->Open(h, 2); !st) return Fail(st.error());
    if (!salt_remembered_) {
      // Tested again in the same step: a copy that started at the same time may have got here first.
      if (filter_->TestAndAdd({salt_.data(), cipher_->SaltSize()})) return Fail(ErrRepeatedSalt());
      salt_remembered_ = true;
    }
    // The mask keeps the length at or below kMaxPayload, so the whole frame fits in the room Space
    // provides. Bytes 0x01 0x2C give 300.
    pending_len_ = ((h[0] << 8) | h[1]) & static_cast<int>(kMaxPayload);
  }
  size_t len = static_cast<size_t>(pending_len_);
  // pos_ still points at the opened header, so its size counts here too. A zero length yields an
  // empty payload with need_more false.
  if (Buffered() < kHeaderSize + len + kTagSize) {
    need_more = true;
    return std::span<const uint8_t>{};
  }
  uint8_t* payload = buf_.data() + pos_ + kHeaderSize;
  if (auto st = session_->Open(payload, len); !st) return Fail(st.error());
  pos_ += kHeaderSize + len + kTagSize;
  pending_len_ = -1;
  return std::span<const uint8_t>(payload, len);
}

Stream::Stream(tcp::socket s, std::shared_ptr<const AeadCipher> cipher, BloomRing& filter)
    : conn_(std::move(s)), dummy_(cipher->IsDummy()), sealer_(cipher), opener_(cipher, filter) {}

std::span<const uint8_t> Stream::TakePending() {
  auto p = pending_;
  pending_ = {};
  return p;
}

void Stream::ReleaseBuffers() {
  sealer_.Release();
  // pending_ points into the opener's buffer, which therefore stays while any of it is unread.
  if (pending_.empty()) opener_.ReleaseIfEmpty();
}

awaitable<Result<std::span<const uint8_t>>> Stream::ReadChunk() {
  if (!pending_.empty()) {
    auto p = pending_;
    pending_ = {};
    co_return p;
  }
  // Never cleared, so later reads keep failing with the same error.
  if (deferred_) co_return Fail(*deferred_);
  for (;;) {
    bool more = false;
    auto r = opener_.Next(more);
    if (!r) co_return Fail(r.error());
    if (!more) co_return *r;
    auto space = opener_.Space();
    auto n = conn_.TryReadSomeInto(asio::buffer(space.data(), space.size()));
    if (!n) {
      // Leftover bytes mean the peer stopped inside a salt or frame. An end right after a complete
      // one is passed on as ErrEOF.
      if (n.error() == ErrEOF() && opener_.Buffered() > 0) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    if (*n == 0) {
      // Nothing to read now: wait without the buffer unless a partial chunk needs it.
      opener_.ReleaseIfEmpty();
      auto w = co_await conn_.WaitReadable();
      if (!w) co_return Fail(w.error());
      continue;
    }
    opener_.Received(*n);
  }
}

awaitable<Result<std::span<const std::span<const uint8_t>>>> Stream::ReadChunks() {
  auto first = co_await ReadChunk();
  if (!first) co_return Fail(first.error());
  size_t n = 0;
  batch_[n++] = *first;
  // Next opens in place and moves nothing, so views already in batch_ stay valid; calling Space
  // here could break them.
  while (n < batch_.size()) {
    bool more = false;
    auto r = opener_.Next(more);
    if (!r) {
      // The pieces before it are good: they go out first, the failure with the next read.
      deferred_ = r.error();
      break;
    }
    if (more) break;
    batch_[n++] = *r;
  }
  co_return std::span<const std::span<const uint8_t>>(batch_.data(), n);
}

awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  // A loop, since a chunk may be empty and returning 0 for a non-empty out would look like no
  // progress.
  while (pending_.empty()) {
    auto r = co_await ReadChunk();
    if (!r) co_return Fail(r.error());
    pending_ = *r;
  }
  size_t n = std::min(out.size(), pending_.size());
  std::memcpy(out.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  co_return n;
}

awaitable<Status> Stream::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto r = co_await Read(out.subspan(got));
    if (!r) {
      // With 7 bytes wanted, an end after 4 is a truncation, while an end before the first is a
      // plain ErrEOF.
      if (got > 0 && r.error() == ErrEOF()) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Status{};
}

awaitable<Status> Stream::Commit(size_t n) {
  if (n == 0) co_return Status{};
  auto bytes = sealer_.Seal(n);
  co_return co_await conn_.WriteAll(bytes);
}

awaitable<Status> Stream::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t filled = 0;
    for (const auto& area : sealer_.Areas()) {
      size_t take = std::min(area.size(), data.size() - filled);
      std::memcpy(area.data(), data.data() + filled, take);
      filled += take;
      if (filled == data.size()) break;
    }
    // The next round overwrites the same areas, so this write has to finish first.
    auto st = co_await Commit(filled);
    if (!st) co_return st;
    data = data.subspan(filled);
  }
  co_return Status{};
}

}  // namespace karvel::ss
