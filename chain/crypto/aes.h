#pragma once
// AES in CBC mode without padding, for the password-protected wallet record.
#include "base/error.h"
#include "chain/common/bytes.h"

namespace karvel::chain::crypto {

inline constexpr size_t AesBlockSize = 16;

// Keys of 16, 24 or 32 bytes; the IV is one block and the plaintext whole blocks.
Result<common::Bytes> AesEncrypt(common::ByteSpan plaintext, common::ByteSpan key, common::ByteSpan iv);
Result<common::Bytes> AesDecrypt(common::ByteSpan ciphertext, common::ByteSpan key, common::ByteSpan iv);

}  // namespace karvel::chain::crypto
