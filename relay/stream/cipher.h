#pragma once
// Symmetric ciphers of relay connections and datagrams: NaCl secretbox (XSalsa20-Poly1305) and
// AES-GCM. Both write their output from the start of the destination and refuse a destination
// that is too small with the short-buffer error. Destination and input do not overlap.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "chain/common/bytes.h"

struct evp_cipher_ctx_st;

namespace karvel::relay::stream {

using ByteSpan = chain::common::ByteSpan;
using MutSpan = std::span<uint8_t>;

class Cipher {
 public:
  virtual ~Cipher() = default;
  // The plaintext of sealed, written to dst; returns its length.
  virtual Result<std::size_t> Decrypt(MutSpan dst, ByteSpan sealed, ByteSpan nonce) = 0;
  // The sealed form of plaintext (plaintext length + MaxOverhead bytes), written to dst.
  virtual Result<std::size_t> Encrypt(MutSpan dst, ByteSpan plaintext, ByteSpan nonce) = 0;
  virtual int MaxOverhead() const = 0;
  virtual int NonceSize() const = 0;
};

// Secretbox: the 16-byte Poly1305 tag, then the XSalsa20 ciphertext; 24-byte nonces.
class XSalsa20Poly1305Cipher : public Cipher {
 public:
  explicit XSalsa20Poly1305Cipher(const std::array<uint8_t, 32>& key);
  ~XSalsa20Poly1305Cipher() override;
  // "decrypt failed" when the data does not open.
  Result<std::size_t> Decrypt(MutSpan dst, ByteSpan sealed, ByteSpan nonce) override;
  Result<std::size_t> Encrypt(MutSpan dst, ByteSpan plaintext, ByteSpan nonce) override;
  int MaxOverhead() const override { return 16; }
  int NonceSize() const override { return 24; }

 private:
  std::array<uint8_t, 32> key_;
};

// An AEAD cipher with 12-byte nonces and a 16-byte tag after the ciphertext; no additional data.
class CryptoAEADCipher : public Cipher {
 public:
  ~CryptoAEADCipher() override;
  // "decrypt failed: %v" with the cause.
  Result<std::size_t> Decrypt(MutSpan dst, ByteSpan sealed, ByteSpan nonce) override;
  Result<std::size_t> Encrypt(MutSpan dst, ByteSpan plaintext, ByteSpan nonce) override;
  int MaxOverhead() const override { return 16; }
  int NonceSize() const override { return 12; }

 private:
  friend Result<std::shared_ptr<Cipher>> NewAESGCMCipher(ByteSpan key);
  CryptoAEADCipher() = default;
  // One context per direction, so a stream's reader and writer never wait for each other.
  std::mutex encMu_, decMu_;
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
};

// AES-GCM over a 16, 24 or 32-byte key; another length fails with "crypto/aes: invalid key size %d".
Result<std::shared_ptr<Cipher>> NewAESGCMCipher(ByteSpan key);

}  // namespace karvel::relay::stream
