#pragma once
// Signature programs: the 34-byte script 0x20 || public key || 0xAC that names a signer, the
// 65-byte parameter 0x40 || signature that proves it, and the program hash of the script.
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "chain/common/bytes.h"
#include "chain/common/uint160.h"

namespace karvel::chain::program {

using common::ByteSpan;
using common::Bytes;
using common::Uint160;

inline constexpr uint8_t CHECKSIG = 0xAC;

enum class ProgramContextParameterType : uint8_t {
  Signature = 0,
};

struct ProgramContext {
  Bytes Code;
  std::vector<ProgramContextParameterType> Parameters;
  Uint160 ProgramHash;      // ToCodeHash of Code
  Uint160 OwnerPubkeyHash;  // ToCodeHash of the bare public key
};

// Length byte, key, CHECKSIG. The key length is not checked; callers pass 32-byte keys.
Bytes CreateSignatureProgramCode(ByteSpan public_key);
// ToCodeHash of the signature program of the key: the program hash of an account.
Uint160 CreateProgramHash(ByteSpan public_key);
ProgramContext CreateSignatureProgramContext(ByteSpan public_key);

// The 32 key bytes of a signature program. Fails with "code length error, need 34, but got %v"
// or "code format error, need code[0]=32, code[33]=0xac, but got %v and %x".
Result<Bytes> GetPublicKeyFromCode(ByteSpan code);
// The 64 signature bytes of a program parameter. Fails with
// "parameter length error, need 65,but got %v" or
// "parameter format error, need parameter[0]=64, bug got %v".
Result<Bytes> GetSignatureFromParameter(ByteSpan parameter);

}  // namespace karvel::chain::program
