#pragma once
// The chain transaction: the protobuf record plus a lazily computed hash and size and the result
// of the signature check. Not safe for concurrent use: one task owns a transaction at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chain/common/bytes.h"
#include "chain/common/serialization/serialization.h"
#include "chain/common/uint160.h"
#include "chain/common/uint256.h"
#include "chain/pb/transaction.pb.h"
#include "chain/signature/signature.h"

namespace karvel::chain::transaction {

using common::ByteSpan;
using common::Bytes;
using common::Uint160;
using common::Uint256;

inline constexpr size_t kAttributeSize = 32;

class Transaction final : public signature::SignableData {
 public:
  Transaction() = default;
  explicit Transaction(pb::Transaction msg) : msg_(std::move(msg)) {}

  // The protobuf record, reached directly. Changing the unsigned part after Hash or GetSize keeps
  // the cached values.
  pb::Transaction& Msg() { return msg_; }
  const pb::Transaction& Msg() const { return msg_; }

  // Protocol Buffers encoding of the record.
  Result<std::string> Marshal() const;
  // Decodes into the record. The cached hash, size and signature check belong to the old content
  // and are dropped.
  Status Unmarshal(std::string_view data);

  // Payload (type, data), nonce, fee and attributes in the compact encoding.
  Status SerializeUnsigned(serialization::Writer& w) const override;
  // Reads what SerializeUnsigned writes into the unsigned part; drops the cached values.
  Status DeserializeUnsigned(serialization::Reader& r);
  // The unsigned bytes.
  Bytes GetMessage() const;

  // Length of Marshal's output, computed once.
  uint32_t GetSize();
  // SHA-256 of SHA-256 of the unsigned bytes, computed once.
  Uint256 Hash();
  void SetHash(const Uint256& hash) { hash_ = hash; }
  // SHA-256 of the hash followed by salt, cut to size bytes; size above 32 fails.
  Result<Bytes> ShortHash(ByteSpan salt, size_t size);

  Result<std::vector<Uint160>> GetProgramHashes() const override;
  std::vector<pb::Program> GetPrograms() const override;
  // Replaces the programs and, like every setter of signed content, drops the cached hash, size
  // and signature check.
  void SetPrograms(std::vector<pb::Program> programs) override;

  // Checks the programs against the signers once; coinbase transactions carry no signatures.
  Status VerifySignature();

  // A JSON summary: "txType", "payloadData", "nonce", "fee", "attributes", "programs", "hash",
  // "size"; byte strings in lower-case hex.
  std::string GetInfo();

 private:
  void DropCache();

  pb::Transaction msg_;
  std::optional<Uint256> hash_;
  uint32_t size_ = 0;
  bool is_signature_verified_ = false;
};

}  // namespace karvel::chain::transaction
