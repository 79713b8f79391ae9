/*
 * Builds, parses and compares client addresses. Building and parsing mirror each other around the
 * last point, and AddressKeyIs splits at the same place, so all three must agree on where the key
 * starts.
 */
#include "chain/util/address/address.h"

#include <algorithm>
#include <cctype>

#include "chain/crypto/hash.h"
#include "chain/util/log/log.h"

namespace karvel::chain::address {

std::string MakeAddressString(common::ByteSpan public_key, std::string_view identifier) {
  std::string out;
  if (!identifier.empty()) {
    out += identifier;
    out += '.';
  }
  out += common::HexEncode(public_key);
  return out;
}

Result<ClientAddress> ParseClientAddress(std::string_view address) {
  ClientAddress out;
  // Hashes the text as given, so another identifier or letter case yields another id for the same
  // key.
  out.client_id = crypto::Sha256(common::AsBytes(address));
  size_t dot = address.rfind('.');
  std::string_view key_hex = dot == std::string_view::npos ? address : address.substr(dot + 1);
  auto key = common::HexDecode(key_hex);
  // An empty key part decodes without error to an empty key, so "x." passes.
  if (!key) {
    (void)log::Error("Invalid public key string converting to hex");
    return Fail(key.error());
  }
  out.public_key = std::move(*key);
  if (dot != std::string_view::npos) out.identifier = std::string(address.substr(0, dot));
  return out;
}

bool IsPublicKeyPattern(std::string_view pattern) {
  return pattern.size() == 64 &&
         std::all_of(pattern.begin(), pattern.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool AddressKeyIs(std::string_view address, std::string_view hexKey) {
  auto dot = address.rfind('.');
  std::string_view key = dot == std::string_view::npos ? address : address.substr(dot + 1);
  // The lengths are compared first because std::equal reads hexKey as far as key extends.
  return key.size() == hexKey.size() && std::equal(key.begin(), key.end(), hexKey.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace karvel::chain::address
