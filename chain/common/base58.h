#pragma once
// Base58 with the Bitcoin alphabet, as a plain number: leading zero digits ("1") carry no value
// and no leading zero bytes are produced.
#include <string>
#include <string_view>

#include "base/error.h"
#include "chain/common/bytes.h"

namespace karvel::chain::common {

// The big-endian number as Base58 digits, most significant first ("" for zero).
std::string Base58EncodeNumber(ByteSpan big_endian);
// The minimal big-endian bytes of the number (none for zero). A character outside the alphabet
// fails with "invalid character '%c' in decoding a base58 string %q".
Result<Bytes> Base58DecodeNumber(std::string_view text);

}  // namespace karvel::chain::common
