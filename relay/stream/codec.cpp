/*
 * Frames a message as its nonce followed by the sealed bytes, or copies it unchanged when there is
 * no cipher. The top bit of the nonce's first byte separates the two ends, clear for the initiator
 * and set for the responder, so their nonces can't collide under a shared key. In sequential mode
 * an encoder and its peer's decoder count from the same start and stay in step only while messages
 * arrive complete and in order; otherwise nonces are random. The counters have no lock, so calls
 * on one object must not overlap.
 */
#include "relay/stream/codec.h"

#include <algorithm>
#include <cstring>

#include "chain/crypto/hash.h"
#include "relay/util/io.h"

namespace karvel::relay::stream {

// Once a sequential Encoder returns this it keeps doing so, since its nonce no longer advances.
const Error& ErrMaxNonce() {
  static const Error e = Error::New("max nonce reached");
  return e;
}
const Error& ErrWrongDirection() {
  static const Error e = Error::New("wrong nonce direction");
  return e;
}
const Error& ErrWrongNonce() {
  static const Error e = Error::New("wrong nonce value");
  return e;
}

Config DefaultConfig() {
  Config c;
  c.MaxChunkSize = DefaultMaxChunkSize;
  return c;
}

// Zero or null fields count as unset. The flags can only be switched on here: a false in given
// does not undo a true default. A negative chunk size does override, and Verify then rejects it.
Config MergeConfig(const Config& defaults, const Config* given) {
  Config c = defaults;
  if (!given) return c;
  if (given->Cipher) c.Cipher = given->Cipher;
  if (given->MaxChunkSize != 0) c.MaxChunkSize = given->MaxChunkSize;
  if (given->Initiator) c.Initiator = true;
  if (given->SequentialNonce) c.SequentialNonce = true;
  if (given->DisableNonceVerification) c.DisableNonceVerification = true;
  return c;
}

Status Verify(const Config* conf) {
  if (!conf) return Fail("nil config");
  if (!conf->Cipher) return Fail("nil cipher");
  if (conf->Cipher->MaxOverhead() < 0) return Fail("Cipher.MaxOverhead() should not be less than 0");
  if (conf->Cipher->NonceSize() < 0) return Fail("Cipher.NonceSize() should not be less than 0");
  if (conf->MaxChunkSize <= 0) return Fail("MaxChunkSize should be greater than 0");
  return {};
}

namespace {
// Adds one to a big-endian number, the last byte first.
void Increment(std::vector<uint8_t>& n) {
  for (auto i = n.size(); i-- > 0;) {
    if (++n[i] != 0) break;
  }
}
}  // namespace

Encoder::Encoder(std::shared_ptr<Cipher> cipher, bool initiator, bool sequential)
    : cipher_(std::move(cipher)), initiator_(initiator), sequential_(sequential) {
  if (!cipher_) return;
  auto n = static_cast<std::size_t>(std::max(cipher_->NonceSize(), 0));
  nonce_.assign(n, 0);
  maxNonce_.assign(n, 0xFF);
  // The initiator counts from 00 00… up to 7F FF…, the responder from 80 00… up to FF FF….
  if (n > 0) {
    if (!initiator_) nonce_[0] |= 0x80;
    if (initiator_) maxNonce_[0] &= 0x7F;
  }
}

// With a 12-byte nonce and 16 bytes of overhead, 100 bytes of plaintext need 128.
std::size_t Encoder::EncodedSize(std::size_t plaintextSize) const {
  if (!cipher_) return plaintextSize;
  return nonce_.size() + plaintextSize + static_cast<std::size_t>(std::max(cipher_->MaxOverhead(), 0));
}

Result<std::size_t> Encoder::Encode(MutSpan dst, ByteSpan plaintext) {
  if (dst.size() < EncodedSize(plaintext.size())) return Fail(util::ErrShortBuffer());
  if (!cipher_) {
    if (!plaintext.empty()) std::memmove(dst.data(), plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  const std::size_t n = nonce_.size();
  if (sequential_) {
    // Stopping at the maximum, which is itself never sent, keeps the counter from running into the
    // other end's half or wrapping to a used nonce.
    if (!std::lexicographical_compare(nonce_.begin(), nonce_.end(), maxNonce_.begin(), maxNonce_.end())) {
      return Fail(ErrMaxNonce());
    }
    std::copy(nonce_.begin(), nonce_.end(), dst.begin());
    // Advancing before the encryption means a failed call still uses up its nonce, so no retry can
    // repeat it.
    Increment(nonce_);
  } else {
    chain::crypto::RandomFill(dst.first(n));
    if (n > 0) {
      if (initiator_) dst[0] &= 0x7F;
      else dst[0] |= 0x80;
    }
  }
  auto sealed = cipher_->Encrypt(dst.subspan(n), plaintext, ByteSpan(dst.data(), n));
  if (!sealed) return Fail(sealed.error());
  return n + *sealed;
}

Decoder::Decoder(std::shared_ptr<Cipher> cipher, bool initiator, bool sequential, bool disableVerification)
    : cipher_(std::move(cipher)), initiator_(initiator), sequential_(sequential), noVerify_(disableVerification) {
  if (!cipher_) return;
  auto n = static_cast<std::size_t>(std::max(cipher_->NonceSize(), 0));
  nonce_.assign(n, 0);
  // The initiator expects the responder's nonces.
  if (n > 0 && initiator_) nonce_[0] |= 0x80;
}

Result<std::size_t> Decoder::Decode(MutSpan dst, ByteSpan message) {
  if (!cipher_) {
    if (dst.size() < message.size()) return Fail(util::ErrShortBuffer());
    if (!message.empty()) std::memmove(dst.data(), message.data(), message.size());
    return message.size();
  }
  const std::size_t n = nonce_.size();
  if (message.size() <= n) return Fail(Errorf("invalid ciphertext size {}", message.size()));
  auto nonce = message.first(n);
  if (!noVerify_ && n > 0) {
    bool responderNonce = (nonce[0] & 0x80) != 0;
    // An initiator accepts only nonces with the top bit set and a responder only those without,
    // which also turns away an end's own messages sent back to it.
    if (responderNonce != initiator_) return Fail(ErrWrongDirection());
    if (sequential_ && !std::equal(nonce.begin(), nonce.end(), nonce_.begin())) return Fail(ErrWrongNonce());
  }
  auto overhead = static_cast<std::size_t>(std::max(cipher_->MaxOverhead(), 0));
  auto sealed = message.subspan(n);
  // Input shorter than the overhead skips this test, as the unsigned subtraction would wrap; it is
  // left to the cipher's Decrypt to refuse.
  if (sealed.size() >= overhead && dst.size() < sealed.size() - overhead) return Fail(util::ErrShortBuffer());
  auto plain = cipher_->Decrypt(dst, sealed, nonce);
  if (!plain) return Fail(plain.error());
  // Only a message that opened moves the counter, so a forged one can't put the decoder out of
  // step.
  if (sequential_) Increment(nonce_);
  return *plain;
}

}  // namespace karvel::relay::stream
