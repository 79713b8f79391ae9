#pragma once
// Shadowsocks AEAD ciphers: the master key from the password, per-session subkeys from a salt, and
// in-place sealing and opening with a little-endian nonce counter.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"


namespace karvel::ss {

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kMaxSaltSize = 32;
// Largest payload of one stream chunk; the two upper bits of the length field are reserved.
inline constexpr size_t kMaxPayload = 0x3FFF;

// "cipher not supported"
const Error& ErrCipherNotSupported();
// Returned when a chunk or packet fails authentication.
const Error& ErrAuthFailed();

class AeadSession;

// An immutable cipher choice with its master key; shared by every connection that uses it.
class AeadCipher {
 public:
  // name is matched without regard to letter case.
  static Result<std::shared_ptr<const AeadCipher>> Make(std::string_view name, std::string_view password);
  // A cipher with an explicit master key (tests and benchmarks).
  static Result<std::shared_ptr<const AeadCipher>> MakeWithKey(std::string_view name,
                                                               std::span<const uint8_t> key);
  ~AeadCipher();

  bool IsDummy() const { return evp_ == nullptr; }
  const std::string& Name() const { return name_; }
  size_t KeySize() const { return key_.size(); }
  // The salt is as long as the key.
  size_t SaltSize() const { return key_.size(); }
  std::span<const uint8_t> Key() const { return key_; }

  // A sealing or opening state keyed with the subkey that belongs to salt.
  Result<std::unique_ptr<AeadSession>> NewSession(std::span<const uint8_t> salt, bool encrypt) const;
  // Gives s the subkey of another salt and a zero nonce (one state reused for every packet).
  Status Rekey(AeadSession& s, std::span<const uint8_t> salt) const;

  AeadCipher(std::string name, EVP_CIPHER* evp, std::vector<uint8_t> key);

 private:
  std::string name_;
  EVP_CIPHER* evp_;  // null for "dummy"
  std::vector<uint8_t> key_;
};

// One direction of a stream (or one packet): the subkey is set once, each Seal/Open uses the
// current nonce and then advances it.
class AeadSession {
 public:
  AeadSession(const AeadSession&) = delete;
  AeadSession& operator=(const AeadSession&) = delete;
  ~AeadSession();

  // Encrypts data[0, len) in place and writes the tag at data[len, len + kTagSize).
  void Seal(uint8_t* data, size_t len);
  // Decrypts data[0, len) in place and checks the tag at data[len, len + kTagSize).
  Status Open(uint8_t* data, size_t len);

  const std::array<uint8_t, kNonceSize>& Nonce() const { return nonce_; }

 private:
  friend class AeadCipher;
  AeadSession(EVP_CIPHER_CTX* ctx, bool encrypt) : ctx_(ctx), encrypt_(encrypt) {}
  bool Encrypting() const { return encrypt_; }
  void NextNonce();

  EVP_CIPHER_CTX* ctx_;
  bool encrypt_;
  std::array<uint8_t, kNonceSize> nonce_{};
};

// EVP_BytesToKey over MD5, one iteration, no salt, cut to size bytes.
std::vector<uint8_t> KdfBytesToKey(std::string_view password, size_t size);
// HKDF-SHA1 with the info text "ss-subkey".
std::vector<uint8_t> HkdfSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);
// Fills out with secure random bytes.
void RandomBytes(std::span<uint8_t> out);

}  // namespace karvel::ss
