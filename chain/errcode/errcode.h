/*
 * Gives names to the numbers a node reports, and ErrCodeText maps such a number back to its text.
 * ErrCode is a plain 64-bit integer alias, not an enum, so a number read from an answer can be
 * passed on without a cast, even when no constant here has that value. A new constant has no text
 * until it is also entered in the table behind ErrCodeText.
 */
#pragma once
// The numeric error codes of a node's answers and their texts.
#include <cstdint>
#include <string_view>

namespace karvel::chain::errcode {

using ErrCode = int64_t;

inline constexpr ErrCode Success = 0;
inline constexpr ErrCode SessionExpired = 41001;
inline constexpr ErrCode ServiceCeiling = 41002;
inline constexpr ErrCode IllegalDataFormat = 41003;
inline constexpr ErrCode InvalidMethod = 42001;
inline constexpr ErrCode InvalidParams = 42002;
inline constexpr ErrCode VerifySignatureError = 42003;
inline constexpr ErrCode InvalidJSON = 42004;
inline constexpr ErrCode InvalidTransaction = 43001;
inline constexpr ErrCode InvalidAsset = 43002;
inline constexpr ErrCode InvalidBlock = 43003;
inline constexpr ErrCode InvalidHash = 43004;
inline constexpr ErrCode InvalidVersion = 43005;
inline constexpr ErrCode UnknownTransaction = 44001;
inline constexpr ErrCode UnknownAsset = 44002;
inline constexpr ErrCode UnknownBlock = 44003;
inline constexpr ErrCode UnknownHash = 44004;
inline constexpr ErrCode InternalError = 45001;
inline constexpr ErrCode SmartCodeExecError = 47001;
inline constexpr ErrCode WrongNode = 48001;
// Apart from Success, this is the only value below 41001, so success has to be tested as equal to
// 0, not as a small number.
inline constexpr ErrCode DuplicatedTx = 1;
inline constexpr ErrCode ErrDuplicateInput = 45003;
inline constexpr ErrCode ErrAssetPrecision = 45004;
inline constexpr ErrCode ErrTransactionBalance = 45005;
inline constexpr ErrCode ErrAttributeProgram = 45006;
inline constexpr ErrCode ErrTransactionContracts = 45007;
inline constexpr ErrCode ErrTransactionPayload = 45008;
inline constexpr ErrCode ErrDoubleSpend = 45009;
inline constexpr ErrCode ErrTxHashDuplicate = 45010;
inline constexpr ErrCode ErrStateUpdaterVaild = 45011;
inline constexpr ErrCode ErrSummaryAsset = 45012;
inline constexpr ErrCode ErrXmitFail = 45013;
// The numbering jumps here from 45013 to 45021; the values between have no text.
inline constexpr ErrCode ErrAppendTxnPool = 45021;
inline constexpr ErrCode ErrNoID = 45022;
inline constexpr ErrCode ErrIDOnChain = 45023;
inline constexpr ErrCode ErrDBUnavailable = 45024;

// The text of a code; the empty text for a code without one.
std::string_view ErrCodeText(ErrCode code);

}  // namespace karvel::chain::errcode
