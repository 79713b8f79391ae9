#pragma once
// Sealing and opening single messages with per-direction nonces. An encoded message is the
// nonce, then the sealed data; without a cipher it is the plaintext alone.
//
// Nonces are N bytes (the cipher's nonce size) whose top bit of byte 0 tells the direction: 0 in
// nonces made by the initiator, 1 in nonces made by the responder. Sequential nonces are big-endian
// counters within their direction's half; random ones are drawn and then get the direction bit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "relay/stream/cipher.h"

namespace karvel::relay::stream {

const Error& ErrMaxNonce();        // "max nonce reached"
const Error& ErrWrongDirection();  // "wrong nonce direction"
const Error& ErrWrongNonce();      // "wrong nonce value"

inline constexpr int DefaultMaxChunkSize = 65535;

struct Config {
  std::shared_ptr<stream::Cipher> Cipher;  // required
  int MaxChunkSize = 0;            // largest plaintext of one frame
  bool Initiator = false;
  bool SequentialNonce = false;
  bool DisableNonceVerification = false;
};

Config DefaultConfig();
// A copy of the defaults with the given record's non-empty fields (non-zero, true, present) over it.
Config MergeConfig(const Config& defaults, const Config* given);
// "nil config", "nil cipher", "Cipher.MaxOverhead() should not be less than 0",
// "Cipher.NonceSize() should not be less than 0", "MaxChunkSize should be greater than 0".
Status Verify(const Config* conf);

class Encoder {
 public:
  Encoder(std::shared_ptr<Cipher> cipher, bool initiator, bool sequential);
  // Encodes plaintext into dst (which may not overlap it) and returns the encoded length.
  // A dst smaller than EncodedSize fails with the short-buffer error.
  Result<std::size_t> Encode(MutSpan dst, ByteSpan plaintext);
  std::size_t EncodedSize(std::size_t plaintextSize) const;
  std::size_t Overhead() const { return EncodedSize(0); }
  bool HasCipher() const { return cipher_ != nullptr; }

 private:
  std::shared_ptr<Cipher> cipher_;
  bool initiator_, sequential_;
  std::vector<uint8_t> nonce_, maxNonce_;
};

class Decoder {
 public:
  Decoder(std::shared_ptr<Cipher> cipher, bool initiator, bool sequential, bool disableVerification);
  // Opens an encoded message into dst (which may not overlap it) and returns the
  // plaintext length. The plaintext must fit dst: a remote sender chooses the message length,
  // so a larger one fails with the short-buffer error and nothing is written.
  Result<std::size_t> Decode(MutSpan dst, ByteSpan message);
  bool HasCipher() const { return cipher_ != nullptr; }

 private:
  std::shared_ptr<Cipher> cipher_;
  bool initiator_, sequential_, noVerify_;
  std::vector<uint8_t> nonce_;
};

}  // namespace karvel::relay::stream
