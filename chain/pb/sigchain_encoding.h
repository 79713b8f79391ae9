#pragma once
// Byte encodings of signature-chain data that outbound-message and receipt signatures hash.
#include "base/error.h"
#include "chain/common/serialization/serialization.h"
#include "chain/pb/sigchain.pb.h"

namespace karvel::chain::pb {

// id and next_pubkey with compact length prefixes, mining as one byte, then vrf raw (no prefix).
// signature, sig_algo and proof are left out.
Status SerializationUnsigned(const SigChainElem& elem, serialization::Writer& w);

// nonce and data_size as 4-byte little-endian integers, then block_hash, src_id, src_pubkey,
// dest_id and dest_pubkey, each with its compact length prefix. elems are left out.
Status SerializationMetadata(const SigChain& chain, serialization::Writer& w);

}  // namespace karvel::chain::pb
