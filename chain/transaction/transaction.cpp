/*
 * Implements the transaction around one protobuf record. The unsigned part is written in a fixed
 * compact order, and those bytes feed both the transaction hash and the signing hash, while the
 * protobuf encoding serves Marshal and the size. The signature check reads the signer from the
 * payload and compares it with the attached programs. Hash, size and a passed check are
 * remembered, so the methods here that replace content call DropCache.
 */
#include "chain/transaction/transaction.h"

#include <nlohmann/json.hpp>

#include "chain/crypto/hash.h"
#include "chain/pb/payload_encoding.h"
#include "chain/program/program.h"

namespace karvel::chain::transaction {
namespace {

// Merges the lambdas into one visitor. std::visit needs a match for every alternative, so a
// payload kind added to the variant without a lambda in GetProgramHashes does not compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// A longer string keeps its last 20 bytes and a shorter one gets zeros on the left: the single
// byte 07 becomes nineteen zeros and a 7.
Uint160 AsUint160(const std::string& bytes) {
  Uint160 u;
  u.SetBytes(common::AsBytes(bytes));
  return u;
}

Uint160 ProgramHashOfKey(const std::string& public_key) {
  return program::CreateProgramHash(common::AsBytes(public_key));
}

std::string Hex(const std::string& bytes) { return common::HexEncode(common::AsBytes(bytes)); }

}  // namespace

Result<std::string> Transaction::Marshal() const {
  std::string out;
  if (!msg_.SerializeToString(&out)) return Fail("proto: cannot encode transaction");
  return out;
}

Status Transaction::Unmarshal(std::string_view data) {
  // Dropped before parsing, because a failed parse can also change the record.
  DropCache();
  if (!msg_.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail("proto: cannot parse invalid wire-format data for transaction");
  }
  return {};
}

// The order is part of what is hashed and signed, so changing it invalidates existing signatures.
// DeserializeUnsigned must read in the same order.
Status Transaction::SerializeUnsigned(serialization::Writer& w) const {
  const auto& utx = msg_.unsigned_tx();
  if (auto st = pb::SerializePayload(utx.payload(), w); !st) return st;
  if (auto st = serialization::WriteUint64(w, utx.nonce()); !st) return st;
  // The cast keeps the bits of a negative fee: -2 is written as fe and seven ff bytes, and the
  // cast on reading restores it.
  if (auto st = serialization::WriteUint64(w, static_cast<uint64_t>(utx.fee())); !st) return st;
  return serialization::WriteVarBytes(w, common::AsBytes(utx.attributes()));
}

Status Transaction::DeserializeUnsigned(serialization::Reader& r) {
  DropCache();
  // Filled locally first, so input that ends early leaves the stored unsigned part as it was. The
  // programs are not touched.
  pb::UnsignedTx utx;
  if (auto st = pb::DeserializePayload(*utx.mutable_payload(), r); !st) return st;
  auto nonce = serialization::ReadUint64(r);
  if (!nonce) return Fail(nonce.error());
  auto fee = serialization::ReadUint64(r);
  if (!fee) return Fail(fee.error());
  auto attributes = serialization::ReadVarString(r);
  if (!attributes) return Fail(attributes.error());
  utx.set_nonce(*nonce);
  utx.set_fee(static_cast<int64_t>(*fee));
  utx.set_attributes(std::move(*attributes));
  *msg_.mutable_unsigned_tx() = std::move(utx);
  return {};
}

Bytes Transaction::GetMessage() const {
  serialization::BufferWriter buf;
  (void)SerializeUnsigned(buf);  // memory never fails
  return buf.Take();
}

uint32_t Transaction::GetSize() {
  // Zero means not computed yet. An empty record really has size 0 and is simply measured again on
  // each call.
  if (size_ == 0) size_ = static_cast<uint32_t>(msg_.ByteSizeLong());
  return size_;
}

Uint256 Transaction::Hash() {
  if (!hash_) hash_ = Uint256(crypto::DoubleSha256(GetMessage()));
  return *hash_;
}

Result<Bytes> Transaction::ShortHash(ByteSpan salt, size_t size) {
  if (size > crypto::Sha256Digest{}.size()) {
    return Fail(Errorf("short hash size {} is greater than {}", size, crypto::Sha256Digest{}.size()));
  }
  // Uses the remembered hash, including one given through SetHash.
  const Uint256 hash = Hash();
  Bytes data(hash.Data().begin(), hash.Data().end());
  data.insert(data.end(), salt.begin(), salt.end());
  auto digest = crypto::Sha256(data);
  return Bytes(digest.begin(), digest.begin() + static_cast<ptrdiff_t>(size));
}

Result<std::vector<Uint160>> Transaction::GetProgramHashes() const {
  auto payload = signature::Unpack(msg_.unsigned_tx().payload());
  if (!payload) return Fail(payload.error());
  Uint160 hash = std::visit(
      Overloaded{
          [](const pb::Coinbase& p) { return AsUint160(p.sender()); },
          [](const pb::TransferAsset& p) { return AsUint160(p.sender()); },
          [](const pb::Tricklet& p) { return AsUint160(p.sender()); },
          [](const pb::IssueAsset& p) { return AsUint160(p.sender()); },
          [](const pb::SigChainTxn& p) { return AsUint160(p.submitter()); },
          [](const pb::RegisterName& p) { return ProgramHashOfKey(p.registrant()); },
          [](const pb::TransferName& p) { return ProgramHashOfKey(p.registrant()); },
          [](const pb::DeleteName& p) { return ProgramHashOfKey(p.registrant()); },
          [](const pb::Subscribe& p) { return ProgramHashOfKey(p.subscriber()); },
          [](const pb::Unsubscribe& p) { return ProgramHashOfKey(p.subscriber()); },
          [](const pb::GenerateID& p) {
            // Without a sender the signer comes from the public key; a sender, when present, takes
            // precedence.
            return p.sender().empty() ? ProgramHashOfKey(p.public_key()) : AsUint160(p.sender());
          },
      },
      *payload);
  return std::vector<Uint160>{hash};
}

std::vector<pb::Program> Transaction::GetPrograms() const {
  return {msg_.programs().begin(), msg_.programs().end()};
}

void Transaction::SetPrograms(std::vector<pb::Program> programs) {
  msg_.clear_programs();
  for (auto& p : programs) *msg_.add_programs() = std::move(p);
  // New programs are new signed content: an earlier check said nothing about them.
  DropCache();
}

Status Transaction::VerifySignature() {
  if (msg_.unsigned_tx().payload().type() == pb::COINBASE_TYPE) return {};
  if (is_signature_verified_) return {};
  // A failure is returned but not remembered, so the check runs again after proper programs are
  // attached.
  if (auto st = signature::VerifySignableData(*this); !st) return st;
  is_signature_verified_ = true;
  return {};
}

std::string Transaction::GetInfo() {
  const auto& utx = msg_.unsigned_tx();
  auto programs = nlohmann::ordered_json::array();
  for (const auto& p : msg_.programs()) {
    programs.push_back({{"code", Hex(p.code())}, {"parameter", Hex(p.parameter())}});
  }
  // Byte strings go in as hex because dump throws on text that is not valid UTF-8. Building the
  // summary also fills the hash and size caches.
  nlohmann::ordered_json info = {
      {"txType", pb::PayloadType_Name(utx.payload().type())},
      {"payloadData", Hex(utx.payload().data())},
      {"nonce", utx.nonce()},
      {"fee", utx.fee()},
      {"attributes", Hex(utx.attributes())},
      {"programs", std::move(programs)},
      {"hash", Hash().ToHexString()},
      {"size", GetSize()},
  };
  return info.dump();
}

void Transaction::DropCache() {
  hash_.reset();
  size_ = 0;
  is_signature_verified_ = false;
}

}  // namespace karvel::chain::transaction
