#pragma once
// Compact encoding of a transaction Payload, as part of a transaction's unsigned bytes.
#include "base/error.h"
#include "chain/common/serialization/serialization.h"
#include "chain/pb/transaction.pb.h"

namespace karvel::chain::pb {

// The type as 4 bytes little endian, then data with its compact length prefix; stops at the first
// writer error.
Status SerializePayload(const Payload& payload, serialization::Writer& w);
// The reverse of SerializePayload; replaces the payload's type and data.
Status DeserializePayload(Payload& payload, serialization::Reader& r);

}  // namespace karvel::chain::pb
