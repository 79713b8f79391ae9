#include "chain/pb/payload_encoding.h"

namespace karvel::chain::pb {

Status SerializePayload(const Payload& payload, serialization::Writer& w) {
  if (auto st = serialization::WriteUint32(w, static_cast<uint32_t>(payload.type())); !st) return st;
  return serialization::WriteVarBytes(w, common::AsBytes(payload.data()));
}

Status DeserializePayload(Payload& payload, serialization::Reader& r) {
  auto type = serialization::ReadUint32(r);
  if (!type) return Fail(type.error());
  auto data = serialization::ReadVarString(r);
  if (!data) return Fail(data.error());
  // Proto3 enums are open: an unknown type number is kept as it is.
  payload.set_type(static_cast<PayloadType>(static_cast<int32_t>(*type)));
  payload.set_data(std::move(*data));
  return {};
}

}  // namespace karvel::chain::pb
