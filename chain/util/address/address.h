#pragma once
// Client addresses: "<identifier>.<hex public key>", or the hex key alone; the identifier may hold
// points itself, the key is always after the last one. The client id is the SHA-256 of the text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chain/common/bytes.h"

namespace karvel::chain::address {

std::string MakeAddressString(common::ByteSpan public_key, std::string_view identifier);

struct ClientAddress {
  std::array<uint8_t, 32> client_id{};
  common::Bytes public_key;  // length not checked here
  std::string identifier;
};

// A last part that is not hex logs "Invalid public key string converting to hex" at the ERROR
// level and fails with the hex decoder's error.
Result<ClientAddress> ParseClientAddress(std::string_view address);

// Admission patterns ("acceptAddrs", "adminAddrs") are regular expressions matched anywhere in an
// address, but the identifier before the key is the caller's own choice: a pattern that is exactly
// a 64-digit hex key would also match a stranger who put that key into his identifier. Such a
// pattern names one key, so it matches only an address whose key part (after the last ".") is
// that key, in either letter case.
bool IsPublicKeyPattern(std::string_view pattern);
bool AddressKeyIs(std::string_view address, std::string_view hexKey);

}  // namespace karvel::chain::address
