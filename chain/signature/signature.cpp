/*
 * Signs records and checks their signatures, and converts payload messages to and from their typed
 * wrapper. Signing and verifying both go through GetHashForSigning, so they agree on the bytes as
 * long as SerializeUnsigned gives the same output for the same record. Signing only returns the
 * signature; putting it into a program and attaching that to the record is left to the caller.
 */
#include "chain/signature/signature.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chain/program/program.h"

namespace karvel::chain::signature {
namespace {

// A hash as the bracketed list of its byte values in decimal: [1 2 3].
std::string FormatHash(const Uint160& h) { return fmt::format("[{}]", fmt::join(h.Data(), " ")); }

// M has to be one of the alternatives of PayloadMessage. Empty data parses as a message with
// default values, so it is not an error.
template <typename M>
Result<PayloadMessage> Decode(const pb::Payload& payload) {
  M msg;
  if (!msg.ParseFromString(payload.data())) {
    return Fail(Errorf("proto: cannot parse invalid wire-format data for {}", msg.GetTypeName()));
  }
  return PayloadMessage(std::move(msg));
}

}  // namespace

crypto::Sha256Digest GetHashForSigning(const SignableData& data) {
  serialization::BufferWriter buf;
  // Writing to memory cannot fail.
  (void)data.SerializeUnsigned(buf);
  return crypto::Sha256(buf.Data());
}

Result<crypto::Signature> Sign(const SignableData& data, ByteSpan private_key) {
  auto hash = GetHashForSigning(data);
  auto sig = crypto::Sign(private_key, hash);
  // SignBySigner wraps this error again, so its failures carry both prefixes, its own first.
  if (!sig) return Fail(Wrapf(sig.error(), "[Signature],Sign failed:{}", sig.error()));
  return *sig;
}

Result<crypto::Signature> SignBySigner(const SignableData& data, const Signer& signer) {
  auto sig = Sign(data, signer.PrivKey());
  if (!sig) return Fail(Wrapf(sig.error(), "[Signature],SignBySigner failed:{}", sig.error()));
  return *sig;
}

Status VerifySignature(const SignableData& data, ByteSpan public_key, ByteSpan signature) {
  auto hash = GetHashForSigning(data);
  return crypto::Verify(public_key, hash, signature);
}

Status VerifySignableData(const SignableData& data) {
  auto hashes = data.GetProgramHashes();
  if (!hashes) return Fail(hashes.error());
  auto programs = data.GetPrograms();
  // Equal counts make the shared index below valid for both lists. When both are empty the loop
  // does not run and the result is success.
  if (hashes->size() != programs.size()) {
    return Fail(Errorf("the number of data hashes {} is different with number of programs {}",
                       hashes->size(), programs.size()));
  }
  for (size_t i = 0; i < programs.size(); ++i) {
    const auto& code = programs[i].code();
    Uint160 code_hash = common::ToCodeHash(common::AsBytes(code));
    // This ties the program to the signer required at the same position. Without it, a valid
    // signature from an unrelated key would pass, and so would the right programs in the wrong
    // order.
    if (code_hash != (*hashes)[i]) {
      return Fail(Errorf("the data hashes {} is different with corresponding program code {}",
                         FormatHash((*hashes)[i]), FormatHash(code_hash)));
    }
    auto pk = program::GetPublicKeyFromCode(common::AsBytes(code));
    if (!pk) return Fail(pk.error());
    if (pk->size() != crypto::PublicKeySize) {
      return Fail(Errorf("invalid public key size {}, expecting {}", pk->size(),
                         crypto::PublicKeySize));
    }
    // The parameter is its length byte 64 followed by the signature, so it has to be unwrapped
    // before the check.
    auto sig = program::GetSignatureFromParameter(common::AsBytes(programs[i].parameter()));
    if (!sig) return Fail(sig.error());
    // The record is serialised and hashed again for each program, so three signers cost three
    // hashes.
    if (auto st = VerifySignature(data, *pk, *sig); !st) {
      return Fail(Wrapf(st.error(), "verify signature error: {}", st.error()));
    }
  }
  return {};
}

// The type is not compared with the message, so the caller must pass the pair that Unpack maps to
// each other; otherwise the data is later decoded as a different message.
Result<pb::Payload> Pack(pb::PayloadType type, const google::protobuf::MessageLite& msg) {
  pb::Payload payload;
  payload.set_type(type);
  if (!msg.SerializeToString(payload.mutable_data())) {
    return Fail(Errorf("proto: cannot encode {}", msg.GetTypeName()));
  }
  return payload;
}

Result<PayloadMessage> Unpack(const pb::Payload& payload) {
  switch (payload.type()) {
    // COINBASE_TYPE is the enum's zero value, so a payload whose type was never set is decoded as
    // a Coinbase.
    case pb::COINBASE_TYPE: return Decode<pb::Coinbase>(payload);
    case pb::TRANSFER_ASSET_TYPE: return Decode<pb::TransferAsset>(payload);
    case pb::SIG_CHAIN_TXN_TYPE: return Decode<pb::SigChainTxn>(payload);
    case pb::REGISTER_NAME_TYPE: return Decode<pb::RegisterName>(payload);
    case pb::TRANSFER_NAME_TYPE: return Decode<pb::TransferName>(payload);
    case pb::DELETE_NAME_TYPE: return Decode<pb::DeleteName>(payload);
    case pb::SUBSCRIBE_TYPE: return Decode<pb::Subscribe>(payload);
    case pb::UNSUBSCRIBE_TYPE: return Decode<pb::Unsubscribe>(payload);
    case pb::GENERATE_ID_TYPE: return Decode<pb::GenerateID>(payload);
    case pb::TRICKLET_TYPE: return Decode<pb::Tricklet>(payload);
    case pb::ISSUE_ASSET_TYPE: return Decode<pb::IssueAsset>(payload);
    // The enum is open, so a type number from the wire that has no case above arrives here
    // unchanged.
    default: return Fail("invalid payload type");
  }
}

}  // namespace karvel::chain::signature
