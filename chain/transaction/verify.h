#pragma once
// The checks a payment recipient runs before accepting a transaction, as the chain would: size,
// fee, attributes, signatures, then the rules of the payload.
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "chain/transaction/transaction.h"

namespace karvel::chain::transaction {

inline constexpr uint32_t kMaxTransactionSize = 1048576;  // bytes
inline constexpr int64_t kMaxSupply = 100000000000000000;  // 10^17 units of 10^-8 tokens
inline constexpr size_t kMaxAttributesLen = 100;

// Runs CheckTransactionSize, CheckAmount of the fee, CheckTransactionAttribute, the signature
// check and CheckTransactionPayload in this order; the first failure is returned, prefixed
// "[VerifyTransaction] " (the fee's as "[VerifyTransaction] fee ").
Status VerifyTransaction(Transaction& txn, uint32_t height);

Status CheckTransactionSize(Transaction& txn);
Status CheckAmount(int64_t amount);
Status CheckTransactionAttribute(const Transaction& txn);
Status CheckTransactionPayload(Transaction& txn, uint32_t height);
Status verifyPubSubTopic(std::string_view topic, uint32_t height);

}  // namespace karvel::chain::transaction
