#pragma once
// One builder per kind of transaction this program makes. Each fills the payload message, packs
// it, draws 32 random attribute bytes and wraps the result with nothing cached and no programs.
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "chain/common/bytes.h"
#include "chain/common/fixed64.h"
#include "chain/common/uint160.h"
#include "chain/transaction/transaction.h"

namespace karvel::chain::transaction {

using common::Fixed64;

Result<Transaction> NewTransferAssetTransaction(const Uint160& sender, const Uint160& recipient,
                                                uint64_t nonce, Fixed64 amount, Fixed64 fee);
Result<Transaction> NewRegisterNameTransaction(ByteSpan registrant, std::string_view name,
                                               uint64_t nonce, Fixed64 registration_fee,
                                               Fixed64 fee);
Result<Transaction> NewTransferNameTransaction(ByteSpan registrant, ByteSpan recipient,
                                               std::string_view name, uint64_t nonce, Fixed64 fee);
Result<Transaction> NewDeleteNameTransaction(ByteSpan registrant, std::string_view name,
                                             uint64_t nonce, Fixed64 fee);
Result<Transaction> NewSubscribeTransaction(ByteSpan subscriber, std::string_view identifier,
                                            std::string_view topic, uint32_t duration,
                                            std::string_view meta, uint64_t nonce, Fixed64 fee);
Result<Transaction> NewUnsubscribeTransaction(ByteSpan subscriber, std::string_view identifier,
                                              std::string_view topic, uint64_t nonce, Fixed64 fee);
// A micro-payment: nonce 0 and fee 0 (the payment channel sets the fee before signing).
Result<Transaction> NewTrickletTransaction(const Uint160& sender, const Uint160& recipient,
                                           uint64_t id, Fixed64 amount, uint32_t txn_expiration,
                                           uint32_t tricklet_expiration);

}  // namespace karvel::chain::transaction
