/*
 * Builds the script that stands for a public key and takes keys and signatures back out of their
 * length-prefixed forms. Both hashes in a ProgramContext come from the same function: ProgramHash
 * covers the script, OwnerPubkeyHash the key alone, so they differ and cannot replace each other.
 */
#include "chain/program/program.h"

namespace karvel::chain::program {

Bytes CreateSignatureProgramCode(ByteSpan public_key) {
  Bytes code;
  code.reserve(public_key.size() + 2);
  code.push_back(static_cast<uint8_t>(public_key.size()));
  code.insert(code.end(), public_key.begin(), public_key.end());
  code.push_back(CHECKSIG);
  return code;
}

Uint160 CreateProgramHash(ByteSpan public_key) {
  return common::ToCodeHash(CreateSignatureProgramCode(public_key));
}

ProgramContext CreateSignatureProgramContext(ByteSpan public_key) {
  ProgramContext ctx;
  ctx.Code = CreateSignatureProgramCode(public_key);
  ctx.Parameters = {ProgramContextParameterType::Signature};
  ctx.ProgramHash = common::ToCodeHash(ctx.Code);
  ctx.OwnerPubkeyHash = common::ToCodeHash(public_key);
  return ctx;
}

Result<Bytes> GetPublicKeyFromCode(ByteSpan code) {
  // This has to come first: it keeps the reads of code[0] and code[33] below in bounds.
  if (code.size() != 34) return Fail(Errorf("code length error, need 34, but got {}", code.size()));
  if (code[0] != 32 || code[33] != CHECKSIG) {
    return Fail(Errorf("code format error, need code[0]=32, code[33]=0xac, but got {} and {:x}", code[0], code[33]));
  }
  // Bytes 1 to 32, without the length byte and the trailing CHECKSIG.
  return Bytes(code.begin() + 1, code.begin() + 33);
}

Result<Bytes> GetSignatureFromParameter(ByteSpan parameter) {
  if (parameter.size() != 65) {
    return Fail(Errorf("parameter length error, need 65,but got {}", parameter.size()));
  }
  if (parameter[0] != 64) {
    return Fail(Errorf("parameter format error, need parameter[0]=64, bug got {}", parameter[0]));
  }
  return Bytes(parameter.begin() + 1, parameter.end());
}

}  // namespace karvel::chain::program
