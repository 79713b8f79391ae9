#pragma once
// Signing and verification of signable chain records, and packing of payload messages into the
// transaction Payload record.
#include <variant>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "base/error.h"
#include "chain/common/bytes.h"
#include "chain/common/serialization/serialization.h"
#include "chain/common/uint160.h"
#include "chain/crypto/ed25519.h"
#include "chain/crypto/hash.h"
#include "chain/pb/transaction.pb.h"
#include "chain/vault/signer.h"

namespace karvel::chain::signature {

using common::ByteSpan;
using common::Uint160;

// Any signing key: the vault's accounts implement it.
using Signer = vault::Signer;

// A record that carries one program (signature) per required signer.
class SignableData {
 public:
  virtual ~SignableData() = default;
  // Program hashes of the required signers, in the order their programs must appear.
  virtual Result<std::vector<Uint160>> GetProgramHashes() const = 0;
  virtual std::vector<pb::Program> GetPrograms() const = 0;
  // The bytes that are hashed and signed; programs are not part of them.
  virtual Status SerializeUnsigned(serialization::Writer& w) const = 0;
  virtual void SetPrograms(std::vector<pb::Program> programs) = 0;
};

// SHA-256 (single) of the record's unsigned bytes.
crypto::Sha256Digest GetHashForSigning(const SignableData& data);

// Ed25519 signature of the signing hash with a 64-byte private key. A bad key fails with
// "[Signature],Sign failed:<cause>".
Result<crypto::Signature> Sign(const SignableData& data, ByteSpan private_key);
// Sign with the signer's private key; failures read "[Signature],SignBySigner failed:<cause>".
Result<crypto::Signature> SignBySigner(const SignableData& data, const Signer& signer);

// Success when the signature over the record's signing hash verifies under the public key.
Status VerifySignature(const SignableData& data, ByteSpan public_key, ByteSpan signature);

// Checks every attached program against the record's program hashes, in order, and verifies its
// signature; stops at the first failure.
Status VerifySignableData(const SignableData& data);

// A decoded payload message, one alternative per payload type that Unpack knows.
using PayloadMessage =
    std::variant<pb::Coinbase, pb::TransferAsset, pb::SigChainTxn, pb::RegisterName,
                 pb::TransferName, pb::DeleteName, pb::Subscribe, pb::Unsubscribe, pb::GenerateID,
                 pb::Tricklet, pb::IssueAsset>;

// A Payload of the type with the message's proto3 encoding as data.
Result<pb::Payload> Pack(pb::PayloadType type, const google::protobuf::MessageLite& msg);
// Decodes data as the message the type names. Types outside 0..10 fail with
// "invalid payload type".
Result<PayloadMessage> Unpack(const pb::Payload& payload);

}  // namespace karvel::chain::signature
