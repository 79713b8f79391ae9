/*
 * Encrypts and decrypts whole blocks with OpenSSL's AES-CBC. Both public functions check the key,
 * the lengths and the IV, then call Run, which differs between them in a direction flag. The
 * checks must come first, because OpenSSL receives the key and IV as bare pointers without sizes.
 */
#include "chain/crypto/aes.h"

#include <openssl/evp.h>

#include <memory>

namespace karvel::chain::crypto {
namespace {

// The key length alone selects the variant; null marks any other length, and both callers turn it
// into an error.
const EVP_CIPHER* CipherFor(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

Result<common::Bytes> Run(bool encrypt, common::ByteSpan in, const EVP_CIPHER* cipher,
                          common::ByteSpan key, common::ByteSpan iv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    return Fail("aes: cipher setup failed");
  }
  // With padding left on, encryption would append a block and decryption would try to strip the
  // final bytes as padding.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One block of room beyond the input for what the cipher may write; the resize below cuts to the
  // real length.
  common::Bytes out(in.size() + AesBlockSize);
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    return Fail("aes: cipher failed");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

Result<common::Bytes> AesEncrypt(common::ByteSpan plaintext, common::ByteSpan key, common::ByteSpan iv) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return Fail("invalid decrypt key");
  if (iv.size() != AesBlockSize) return Fail(Errorf("invalid IV size {}, expecting {}", iv.size(), AesBlockSize));
  if (plaintext.size() % AesBlockSize != 0) return Fail("plaintext is not a multiple of the block size");
  return Run(true, plaintext, cipher, key, iv);
}

Result<common::Bytes> AesDecrypt(common::ByteSpan ciphertext, common::ByteSpan key, common::ByteSpan iv) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return Fail("invalid decrypt key");
  // Refuses empty input, which the multiple-of-16 test would let through; AesEncrypt has no such
  // check.
  if (ciphertext.size() < AesBlockSize) return Fail("ciphertext too short");
  if (ciphertext.size() % AesBlockSize != 0) return Fail("ciphertext is not a multiple of the block size");
  if (iv.size() != AesBlockSize) return Fail(Errorf("invalid IV size {}, expecting {}", iv.size(), AesBlockSize));
  return Run(false, ciphertext, cipher, key, iv);
}

}  // namespace karvel::chain::crypto
