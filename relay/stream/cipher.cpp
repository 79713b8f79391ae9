/*
 * Seals and opens single messages with libsodium's secretbox or OpenSSL's AES-GCM, under nonces
 * that the caller supplies and must not repeat for one key. Nonce and buffer sizes are checked
 * before the library is called, and the result is the number of bytes written. The secretbox class
 * holds just its key and takes no lock. The AES-GCM class comes from a factory that loads the key
 * into two reusable contexts, so a call then sets only the nonce, under the mutex of its
 * direction.
 */
#include "relay/stream/cipher.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "chain/crypto/hash.h"
#include "relay/util/io.h"

namespace karvel::relay::stream {

XSalsa20Poly1305Cipher::XSalsa20Poly1305Cipher(const std::array<uint8_t, 32>& key) : key_(key) {
  chain::crypto::EnsureSodium();
}

// sodium_memzero is not optimized away, as a plain memset on a dying object could be.
XSalsa20Poly1305Cipher::~XSalsa20Poly1305Cipher() { sodium_memzero(key_.data(), key_.size()); }

Result<std::size_t> XSalsa20Poly1305Cipher::Encrypt(MutSpan dst, ByteSpan plaintext, ByteSpan nonce) {
  if (nonce.size() != crypto_secretbox_NONCEBYTES) return Fail("invalid nonce size");
  std::size_t n = plaintext.size() + crypto_secretbox_MACBYTES;
  if (dst.size() < n) return Fail(util::ErrShortBuffer());
  crypto_secretbox_easy(dst.data(), chain::crypto::NonNull(plaintext), plaintext.size(), nonce.data(), key_.data());
  return n;
}

Result<std::size_t> XSalsa20Poly1305Cipher::Decrypt(MutSpan dst, ByteSpan sealed, ByteSpan nonce) {
  // Wrong sizes and a failed tag check share this one error, so a caller can't tell them apart.
  static const Error failed = Error::New("decrypt failed");
  if (nonce.size() != crypto_secretbox_NONCEBYTES || sealed.size() < crypto_secretbox_MACBYTES) return Fail(failed);
  std::size_t n = sealed.size() - crypto_secretbox_MACBYTES;
  if (dst.size() < n) return Fail(util::ErrShortBuffer());
  // An empty plaintext still needs a valid output pointer.
  uint8_t none = 0;
  if (crypto_secretbox_open_easy(n ? dst.data() : &none, sealed.data(), sealed.size(), nonce.data(), key_.data()) != 0) {
    return Fail(failed);
  }
  return n;
}

// Freeing a null context does nothing, so an object whose setup stopped halfway can be destroyed
// too.
CryptoAEADCipher::~CryptoAEADCipher() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

Result<std::shared_ptr<Cipher>> NewAESGCMCipher(ByteSpan key) {
  const EVP_CIPHER* type = nullptr;
  switch (key.size()) {
    case 16: type = EVP_aes_128_gcm(); break;
    case 24: type = EVP_aes_192_gcm(); break;
    case 32: type = EVP_aes_256_gcm(); break;
    default: return Fail(Errorf("crypto/aes: invalid key size {}", key.size()));
  }
  // The constructor is private, so std::make_shared can't reach it; from here on, an early return
  // frees the contexts through the destructor.
  std::shared_ptr<CryptoAEADCipher> c(new CryptoAEADCipher());
  c->enc_ = EVP_CIPHER_CTX_new();
  c->dec_ = EVP_CIPHER_CTX_new();
  if (!c->enc_ || !c->dec_ || EVP_EncryptInit_ex(c->enc_, type, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(c->dec_, type, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c->enc_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c->dec_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1) {
    return Fail("crypto/aes: cipher setup failed");
  }
  return std::shared_ptr<Cipher>(std::move(c));
}

Result<std::size_t> CryptoAEADCipher::Encrypt(MutSpan dst, ByteSpan plaintext, ByteSpan nonce) {
  if (nonce.size() != 12) return Fail("cipher: incorrect nonce length given to GCM");
  // OpenSSL takes lengths as int. Leaving room for the tag keeps the sealed size within INT32_MAX
  // as well, which is the limit Decrypt accepts.
  if (plaintext.size() > INT32_MAX - 16) return Fail("cipher: message too large for GCM");
  std::size_t n = plaintext.size() + 16;
  if (dst.size() < n) return Fail(util::ErrShortBuffer());
  // The context carries the state of one message, so the lock has to span everything from setting
  // the nonce to reading the tag.
  std::lock_guard lk(encMu_);
  int len = 0, fin = 0;
  // The tag exists only after the final step. For 100 bytes of plaintext it lands at offsets 100
  // to 115 and the result is 116; for an empty plaintext it starts at offset 0.
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(enc_, dst.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(enc_, dst.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, 16, dst.data() + plaintext.size()) != 1) {
    return Fail("cipher: encryption failed");
  }
  return n;
}

Result<std::size_t> CryptoAEADCipher::Decrypt(MutSpan dst, ByteSpan sealed, ByteSpan nonce) {
  static const Error authFailed = Error::New("cipher: message authentication failed");
  auto failed = [](const Error& cause) { return Fail(Wrapf(cause, "decrypt failed: {}", cause)); };
  if (nonce.size() != 12) return failed(Error::New("cipher: incorrect nonce length given to GCM"));
  if (sealed.size() < 16 || sealed.size() > INT32_MAX) return failed(authFailed);
  std::size_t n = sealed.size() - 16;
  if (dst.size() < n) return Fail(util::ErrShortBuffer());
  uint8_t tag[16];
  std::memcpy(tag, sealed.data() + n, 16);
  std::lock_guard lk(decMu_);
  int len = 0, fin = 0;
  uint8_t scratch[16];
  // The tag must be set before the final step, which is what compares it. By then the update has
  // already written unverified plaintext to dst, hence the wipe on failure.
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (n > 0 && EVP_DecryptUpdate(dec_, dst.data(), &len, sealed.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(dec_, n > 0 ? dst.data() + len : scratch, &fin) != 1) {
    // Nothing of a forged message is left behind.
    if (n > 0) std::memset(dst.data(), 0, n);
    return failed(authFailed);
  }
  return n;
}

}  // namespace karvel::relay::stream
