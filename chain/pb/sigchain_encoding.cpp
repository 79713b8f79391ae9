/*
 * Writes the chosen fields straight to the caller's writer, in a fixed order that signatures
 * depend on. The first failed write ends the encoding and its error is returned, with the earlier
 * bytes already written.
 */
#include "chain/pb/sigchain_encoding.h"

namespace karvel::chain::pb {

using common::AsBytes;

Status SerializationUnsigned(const SigChainElem& elem, serialization::Writer& w) {
  if (auto st = serialization::WriteVarBytes(w, AsBytes(elem.id())); !st) return st;
  if (auto st = serialization::WriteVarBytes(w, AsBytes(elem.next_pubkey())); !st) return st;
  if (auto st = serialization::WriteUint8(w, elem.mining() ? 1 : 0); !st) return st;
  // vrf carries no length, so it can only stand last; an empty one causes no write at all.
  if (elem.vrf().empty()) return {};
  return w.Write(AsBytes(elem.vrf()));
}

Status SerializationMetadata(const SigChain& chain, serialization::Writer& w) {
  if (auto st = serialization::WriteUint32(w, chain.nonce()); !st) return st;
  if (auto st = serialization::WriteUint32(w, chain.data_size()); !st) return st;
  for (const std::string* field : {&chain.block_hash(), &chain.src_id(), &chain.src_pubkey(),
                                   &chain.dest_id(), &chain.dest_pubkey()}) {
    if (auto st = serialization::WriteVarBytes(w, AsBytes(*field)); !st) return st;
  }
  return {};
}

}  // namespace karvel::chain::pb
