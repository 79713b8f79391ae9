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

}  // namespace karvel::chain::address
