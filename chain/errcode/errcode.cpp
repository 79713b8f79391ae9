/*
 * Turns a numeric error code into a fixed text through one hash map that the first lookup builds.
 * The texts are string literals, so the view that ErrCodeText returns stays valid for the whole
 * run of the program and nothing is copied. A code without an entry gives an empty view, not an
 * error, so a caller that shows the text to a user has to test for emptiness first.
 */
#include "chain/errcode/errcode.h"

#include <unordered_map>

namespace karvel::chain::errcode {
namespace {

// Built on first use and never changed, so lookups need no lock.
const std::unordered_map<ErrCode, std::string_view>& Table() {
  // The language runs this initialiser once even when several threads make the first call
  // together. Each key must appear once: the map would silently keep a single entry for a repeated
  // code.
  static const std::unordered_map<ErrCode, std::string_view> table = {
      {Success, "SUCCESS"},
      {SessionExpired, "SESSION EXPIRED"},
      {ServiceCeiling, "SERVICE CEILING"},
      {IllegalDataFormat, "ILLEGAL DATAFORMAT"},
      {InvalidMethod, "INVALID METHOD"},
      {InvalidParams, "INVALID PARAMS"},
      {VerifySignatureError, "VERIFY SIGNATURE ERROR"},
      {InvalidJSON, "INVALID JSON"},
      {InvalidTransaction, "INVALID TRANSACTION"},
      {InvalidAsset, "INVALID ASSET"},
      {InvalidBlock, "INVALID BLOCK"},
      {InvalidHash, "INVALID HASH"},
      {InvalidVersion, "INVALID VERSION"},
      {UnknownTransaction, "UNKNOWN TRANSACTION"},
      {UnknownAsset, "UNKNOWN ASSET"},
      {UnknownBlock, "UNKNOWN BLOCK"},
      {UnknownHash, "UNKNOWN HASH"},
      {InternalError, "INTERNAL ERROR"},
      {SmartCodeExecError, "SMARTCODE EXEC ERROR"},
      {WrongNode, "WRONG NODE TO CONNECT"},
      {DuplicatedTx, "INTERNAL ERROR, Duplicate transaction"},
      {ErrDuplicateInput, "INTERNAL ERROR, ErrDuplicateInput"},
      {ErrAssetPrecision, "INTERNAL ERROR, ErrAssetPrecision"},
      {ErrTransactionBalance, "INTERNAL ERROR, ErrTransactionBalance"},
      {ErrAttributeProgram, "INTERNAL ERROR, ErrAttributeProgram"},
      {ErrTransactionContracts, "INTERNAL ERROR, ErrTransactionContracts"},
      {ErrTransactionPayload, "INTERNAL ERROR, ErrTransactionPayload"},
      {ErrDoubleSpend, "INTERNAL ERROR, ErrDoubleSpend"},
      {ErrTxHashDuplicate, "INTERNAL ERROR, ErrTxHashDuplicate"},
      {ErrStateUpdaterVaild, "INTERNAL ERROR, ErrStateUpdaterVaild"},
      {ErrSummaryAsset, "INTERNAL ERROR, ErrSummaryAsset"},
      {ErrXmitFail, "INTERNAL ERROR, ErrXmitFail"},
      {ErrAppendTxnPool, "INTERNAL ERROR, can not append tx to txpool"},
      {ErrNoID, "No ID in this account, waiting for generate ID fee or generate ID transaction"},
      {ErrIDOnChain, "Generate ID transaction is on chain, ID will be computed in a few blocks"},
      {ErrDBUnavailable, "INTERNAL ERROR, DB service is unavailable"},
  };
  return table;
}

}  // namespace

std::string_view ErrCodeText(ErrCode code) {
  const auto& t = Table();
  auto it = t.find(code);
  // For example, 1 finds "INTERNAL ERROR, Duplicate transaction", while 45002 and -1 reach end()
  // and give the empty view.
  return it == t.end() ? std::string_view{} : it->second;
}

}  // namespace karvel::chain::errcode
