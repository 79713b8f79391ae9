#pragma once
// The public relay addresses of a listener as they travel between the two sides, and the request
// that asks for them. Decoding matches keys without regard to case and ignores unknown keys; input
// comes from the peer, so every type is checked.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace karvel::relaysession {

struct PubAddr {
  std::string IP;
  uint32_t Port = 0;
  std::string InPrice;   // left out of the JSON when empty
  std::string OutPrice;  // likewise

  // "ip:port"; also the key under which live relay connections to the address are counted.
  std::string String() const;
  friend bool operator==(const PubAddr&, const PubAddr&) = default;
};

struct PubAddrs {
  // One entry per relay exit of the listener, in exit order; an entry may be absent (JSON null).
  // No list at all (JSON null) in a reply that reports the session closed.
  std::optional<std::vector<std::optional<PubAddr>>> Addrs;
  bool SessionClosed = false;

  friend bool operator==(const PubAddrs&, const PubAddrs&) = default;
};

// An entry is usable when it is present, its IP is not empty and its port is not 0.
bool Usable(const std::optional<PubAddr>& a);
// Whether any entry is usable.
bool AnyUsable(const PubAddrs& a);

inline constexpr std::string_view kActionGetPubAddr = "getPubAddr";

struct Request {
  std::string Action;
  std::string SessionID;  // raw bytes; Base64 with padding in the JSON
  friend bool operator==(const Request&, const Request&) = default;
};

std::string EncodePubAddrs(const PubAddrs& a);
Result<PubAddrs> DecodePubAddrs(std::string_view json);
std::string EncodeRequest(const Request& r);
Result<Request> DecodeRequest(std::string_view json);

}  // namespace karvel::relaysession
