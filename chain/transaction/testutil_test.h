#pragma once
// Helpers shared by the transaction tests.
#include <string>

#include "chain/program/program.h"
#include "chain/signature/signature.h"
#include "chain/transaction/transaction.h"
#include "chain/vault/account.h"

namespace karvel::chain::transaction::testing {

// Signs the transaction with the account and attaches the one program, the way the wallet does.
inline Status SignWith(Transaction& txn, const vault::Account& acc) {
  auto sig = signature::SignBySigner(txn, acc);
  if (!sig) return Fail(sig.error());
  pb::Program p;
  p.set_code(common::ToString(program::CreateSignatureProgramCode(acc.PubKey())));
  std::string param(1, '\x40');
  param.append(sig->begin(), sig->end());
  p.set_parameter(param);
  txn.SetPrograms({p});
  return {};
}

inline vault::Account NewAcc() {
  auto acc = vault::NewAccount();
  if (!acc) std::abort();
  return *acc;
}

}  // namespace karvel::chain::transaction::testing
