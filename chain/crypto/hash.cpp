#include "chain/crypto/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <stdexcept>

namespace karvel::chain::crypto {
namespace {

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
  }
};

}  // namespace

void EnsureSodium() { static SodiumInit init; }

namespace {

// SHA-256 is on every message's signing path, twice: OpenSSL's uses the CPU's
// SHA instructions, several times faster than libsodium's portable code on short inputs. The
// algorithm is fetched once and each thread keeps a context, so a digest costs no lookup.
struct Sha256Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Sha256Context() { EVP_MD_CTX_free(ctx); }
};

const EVP_MD* FetchedSha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256Digest Sha256(common::ByteSpan data) {
  Sha256Digest out;
  thread_local Sha256Context c;
  unsigned int len = 0;
  const EVP_MD* md = FetchedSha256();
  if (md != nullptr && c.ctx != nullptr && EVP_DigestInit_ex2(c.ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(c.ctx, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(c.ctx, out.data(), &len) == 1 &&
      len == out.size()) {
    return out;
  }
  // What failed must not be read later as the cause of another OpenSSL call's failure.
  ERR_clear_error();
  EnsureSodium();
  crypto_hash_sha256(out.data(), NonNull(data), data.size());
  return out;
}

Sha256Digest DoubleSha256(common::ByteSpan data) {
  Sha256Digest first = Sha256(data);
  return Sha256(first);
}

Sha512Digest Sha512(common::ByteSpan data) {
  Sha512Digest out;
  crypto_hash_sha512(out.data(), NonNull(data), data.size());
  return out;
}

Ripemd160Digest Ripemd160(common::ByteSpan data) {
  Ripemd160Digest out;
  unsigned int len = 0;
  // RIPEMD-160 is in OpenSSL's default provider; a failure here is a broken installation.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_ripemd160(), nullptr) != 1 ||
      len != out.size()) {
    throw std::runtime_error("RIPEMD-160 is not available");
  }
  return out;
}

void RandomFill(std::span<uint8_t> out) {
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

common::Bytes RandomBytes(size_t n) {
  common::Bytes out(n);
  RandomFill(out);
  return out;
}

}  // namespace karvel::chain::crypto
