/*
 * Turns a password or raw key into an AEAD cipher and seals or opens messages under keys derived
 * from it. AeadCipher::Make stretches the password and hands over to MakeWithKey; NewSession then
 * derives a subkey from that master key and a salt, and returns an AeadSession for one direction.
 * Seal and Open work in place and step the session's nonce after each success, so both ends must
 * process messages in the same order. Rekey moves an existing session to another salt without
 * building a new context.
 */
#include "app/ss/cipher.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace karvel::ss {

const Error& ErrCipherNotSupported() {
  static const Error e = Error::New("cipher not supported");
  return e;
}

const Error& ErrAuthFailed() {
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}

namespace {

struct CipherInfo {
  const char* name;
  const char* evp_name;  // null: no encryption
  size_t key_size;
};

constexpr CipherInfo kCiphers[] = {
    {"dummy", nullptr, 0},
    {"chacha20-ietf-poly1305", "ChaCha20-Poly1305", 32},
    {"aes-128-gcm", "AES-128-GCM", 16},
    {"aes-256-gcm", "AES-256-GCM", 32},
};

// Finds a name in any letter case, so AES-256-GCM matches aes-256-gcm; table names must therefore
// be lower case. The result points into the constant table and needs no freeing; null means
// unknown.
const CipherInfo* FindCipher(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& c : kCiphers) {
    if (lower == c.name) return &c;
  }
  return nullptr;
}

}  // namespace

// An MD5 digest has 16 bytes, so a 32-byte key takes two rounds and a 16-byte key one. Size 0, as
// for dummy, returns an empty key without hashing.
std::vector<uint8_t> KdfBytesToKey(std::string_view password, size_t size) {
  // D_1 = MD5(password), D_i = MD5(D_{i-1} || password): exactly EVP_BytesToKey with MD5, count 1,
  // no salt, taken as far as the key needs.
  std::vector<uint8_t> out;
  std::vector<uint8_t> prev;
  unsigned char md[EVP_MAX_MD_SIZE];
  while (out.size() < size) {
    std::vector<uint8_t> input(prev);
    input.insert(input.end(), password.begin(), password.end());
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr);
    prev.assign(md, md + len);
    out.insert(out.end(), md, md + len);
  }
  out.resize(size);
  return out;
}

namespace {

constexpr size_t kSha1Size = 20;
constexpr size_t kSha1Block = 64;

struct MdCtx {
  MdCtx() : ctx(EVP_MD_CTX_new()) {}
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx;
};

// HMAC-SHA1 straight over the digest: the library's HMAC entry points look the algorithms up by
// name on every call, which costs more than the hashing itself for a subkey per datagram.
void HmacSha1(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
              uint8_t out[kSha1Size]) {
  static const EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  thread_local MdCtx md;
  uint8_t k0[kSha1Block] = {};
  unsigned int len = 0;
  // HMAC works on a key of exactly one block: one over 64 bytes is replaced by its 20-byte digest,
  // and the zeros in k0 pad whatever is shorter.
  if (key.size() > kSha1Block) {
    EVP_Digest(key.data(), key.size(), k0, &len, sha1, nullptr);
  } else {
    std::memcpy(k0, key.data(), key.size());
  }
  uint8_t pad[kSha1Block];
  for (size_t i = 0; i < kSha1Block; ++i) pad[i] = k0[i] ^ 0x36;
  uint8_t inner[kSha1Size];
  bool ok = EVP_DigestInit_ex2(md.ctx, sha1, nullptr) == 1 && EVP_DigestUpdate(md.ctx, pad, kSha1Block) == 1;
  for (const auto& p : parts) ok = ok && EVP_DigestUpdate(md.ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(md.ctx, inner, &len) == 1;
  for (size_t i = 0; i < kSha1Block; ++i) pad[i] = k0[i] ^ 0x5c;
  // out is written only at the end of this step, after all parts have been hashed, so it may
  // overlap a part. HkdfSubkey relies on this when it passes block as both input and output.
  ok = ok && EVP_DigestInit_ex2(md.ctx, sha1, nullptr) == 1 && EVP_DigestUpdate(md.ctx, pad, kSha1Block) == 1 &&
       EVP_DigestUpdate(md.ctx, inner, kSha1Size) == 1 && EVP_DigestFinal_ex(md.ctx, out, &len) == 1;
  OPENSSL_cleanse(k0, sizeof k0);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) throw std::runtime_error("HMAC-SHA1 failed");
}

}  // namespace

std::vector<uint8_t> HkdfSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  // RFC 5869: extract with the salt as HMAC key, then expand block by block with the info text.
  static constexpr uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  uint8_t prk[kSha1Size];
  HmacSha1(salt, {key}, prk);
  std::vector<uint8_t> out;
  // Leaves room for the last whole block before trimming: a 32-byte key takes two blocks, 40
  // bytes, cut to 32. The vector then never reallocates, which would leave key bytes behind in
  // freed memory.
  out.reserve(key.size() + kSha1Size);
  uint8_t block[kSha1Size];
  size_t block_len = 0;
  // The counter is one byte and starts at 1, as RFC 5869 lays down, which limits the output to 255
  // * 20 = 5100 bytes. block_len is 0 in the first round, as there is no previous block yet.
  for (uint8_t counter = 1; out.size() < key.size(); ++counter) {
    HmacSha1(prk, {std::span<const uint8_t>(block, block_len), kInfo, std::span<const uint8_t>(&counter, 1)},
             block);
    block_len = kSha1Size;
    out.insert(out.end(), block, block + kSha1Size);
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(block, sizeof block);
  out.resize(key.size());
  return out;
}

void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("RAND_bytes failed");
}

// Takes over the reference to evp, which the destructor releases; null marks the dummy cipher.
AeadCipher::AeadCipher(std::string name, EVP_CIPHER* evp, std::vector<uint8_t> key)
    : name_(std::move(name)), evp_(evp), key_(std::move(key)) {}

AeadCipher::~AeadCipher() { EVP_CIPHER_free(evp_); }

Result<std::shared_ptr<const AeadCipher>> AeadCipher::Make(std::string_view name, std::string_view password) {
  const CipherInfo* info = FindCipher(name);
  if (info == nullptr) return Fail(ErrCipherNotSupported());
  return MakeWithKey(name, KdfBytesToKey(password, info->key_size));
}

Result<std::shared_ptr<const AeadCipher>> AeadCipher::MakeWithKey(std::string_view name,
                                                                  std::span<const uint8_t> key) {
  const CipherInfo* info = FindCipher(name);
  if (info == nullptr) return Fail(ErrCipherNotSupported());
  if (key.size() != info->key_size) return Fail(Errorf("key size error: need {} bytes", info->key_size));
  EVP_CIPHER* evp = nullptr;
  if (info->evp_name != nullptr) {
    evp = EVP_CIPHER_fetch(nullptr, info->evp_name, nullptr);
    if (evp == nullptr) return Fail(ErrCipherNotSupported());
  }
  return std::make_shared<const AeadCipher>(info->name, evp, std::vector<uint8_t>(key.begin(), key.end()));
}

Result<std::unique_ptr<AeadSession>> AeadCipher::NewSession(std::span<const uint8_t> salt, bool encrypt) const {
  if (evp_ == nullptr) return Fail("dummy cipher has no sessions");
  if (salt.size() != SaltSize()) return Fail("salt size error");
  std::vector<uint8_t> subkey = HkdfSubkey(key_, salt);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Fail("cipher context allocation failed");
  // From here the session owns ctx, so the error return below frees it.
  std::unique_ptr<AeadSession> s(new AeadSession(ctx, encrypt));
  // The key is set once; each message then only changes the nonce.
  if (EVP_CipherInit_ex(ctx, evp_, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, subkey.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return Fail("cipher key setup failed");
  }
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return s;
}

// The context keeps its algorithm and nonce length and gets only a new key, so s must come from a
// cipher of the same kind. When sealing, use a fresh salt: a repeated one gives the same subkey,
// and the nonces, restarting at zero, would repeat under it.
Status AeadCipher::Rekey(AeadSession& s, std::span<const uint8_t> salt) const {
  if (evp_ == nullptr || salt.size() != SaltSize()) return Fail("salt size error");
  std::vector<uint8_t> subkey = HkdfSubkey(key_, salt);
  bool ok = EVP_CipherInit_ex(s.ctx_, nullptr, nullptr, subkey.data(), nullptr, s.Encrypting() ? 1 : 0) == 1;
  OPENSSL_cleanse(subkey.data(), subkey.size());
  if (!ok) return Fail("cipher key setup failed");
  s.nonce_.fill(0);
  return {};
}

AeadSession::~AeadSession() { EVP_CIPHER_CTX_free(ctx_); }

// A byte that wraps to 0 carries into the next, so ff 00 becomes 00 01; otherwise the loop stops.
void AeadSession::NextNonce() {
  // Little-endian counter.
  for (auto& b : nonce_) {
    if (++b != 0) break;
  }
}

// data needs room for len + kTagSize bytes, as the tag goes right behind the ciphertext. With len
// 0 only a tag is produced.
void AeadSession::Seal(uint8_t* data, size_t len) {
  int out = 0;
  bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
            (len == 0 || EVP_EncryptUpdate(ctx_, data, &out, data, static_cast<int>(len)) == 1) &&
            EVP_EncryptFinal_ex(ctx_, data + out, &out) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), data + len) == 1;
  if (!ok) throw std::runtime_error("AEAD seal failed");
  NextNonce();
}

// len leaves out the tag, which is expected at data + len. Decryption overwrites data before the
// tag is checked, so after a failure the contents must not be used. The nonce then stays where it
// was.
Status AeadSession::Open(uint8_t* data, size_t len) {
  int out = 0;
  bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), data + len) == 1 &&
            (len == 0 || EVP_DecryptUpdate(ctx_, data, &out, data, static_cast<int>(len)) == 1) &&
            EVP_DecryptFinal_ex(ctx_, data + out, &out) == 1;
  if (!ok) return Fail(ErrAuthFailed());
  NextNonce();
  return {};
}

}  // namespace karvel::ss
