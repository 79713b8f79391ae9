/*
 * Converts JSON answers into plain records and back, and checks that a string is a bare host and
 * port. Each FromJson checks the value's shape, returns early on null, then reads its members in
 * turn and stops at the first failing Status. The ToJson overloads write the same member names
 * that the decoders ask for.
 */
#include "client/records.h"

#include <algorithm>
#include <cctype>

#include "client/jsonutil.h"

namespace karvel::client {

using nlohmann::json;
using namespace jsonutil;

// Evaluates expr once and returns its Status from the enclosing function if it failed. The
// do/while wrapper makes the macro a single statement, so it also works in an if/else without
// braces.
#define KARVEL_TRY(expr)              \
  do {                                \
    if (auto st_ = (expr); !st_) {    \
      return st_;                     \
    }                                 \
  } while (0)

// Splits at the last colon, so "[::1]:80" gives host "[::1]" and port "80". An unbracketed
// "::1:80" leaves host "::1", whose colons fail the final character check.
bool IsBareHostPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  // Five digits at most keep value within 99999, so the sum below cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits still allow numbers such as 70000, which are refused here along with zero.
  if (value == 0 || value > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
      // The cast matters because isxdigit is undefined for negative values, which a signed char
      // can hold.
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  // all_of is true for an empty range, so without the empty test ":80" would pass.
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

// Fills out in place without rollback, so after an error out may hold some members of the failed
// answer.
Status FromJson(const json& j, Node& out) {
  KARVEL_TRY(ExpectObject(j, "Node"));
  // Null counts as success and leaves out untouched, so a caller wanting a zero record must pass a
  // fresh one.
  if (j.is_null()) return {};
  KARVEL_TRY(GetString(j, "addr", out.Addr));
  KARVEL_TRY(GetString(j, "rpcAddr", out.RpcAddr));
  KARVEL_TRY(GetString(j, "pubkey", out.PubKey));
  KARVEL_TRY(GetString(j, "id", out.Id));
  return {};
}

// The time stamp, relay count and uptime go into 64-bit fields, the other numbers into 32-bit
// ones.
Status FromJson(const json& j, NodeState& out) {
  KARVEL_TRY(ExpectObject(j, "NodeState"));
  if (j.is_null()) return {};
  KARVEL_TRY(GetString(j, "addr", out.Addr));
  KARVEL_TRY(GetInt(j, "currTimeStamp", out.CurrTimeStamp));
  KARVEL_TRY(GetInt(j, "height", out.Height));
  KARVEL_TRY(GetString(j, "id", out.Id));
  KARVEL_TRY(GetInt(j, "jsonRpcPort", out.JsonRpcPort));
  KARVEL_TRY(GetInt(j, "proposalSubmitted", out.ProposalSubmitted));
  KARVEL_TRY(GetInt(j, "protocolVersion", out.ProtocolVersion));
  KARVEL_TRY(GetString(j, "publicKey", out.PublicKey));
  KARVEL_TRY(GetInt(j, "relayMessageCount", out.RelayMessageCount));
  KARVEL_TRY(GetString(j, "syncState", out.SyncState));
  KARVEL_TRY(GetString(j, "tlsJsonRpcDomain", out.TlsJsonRpcDomain));
  KARVEL_TRY(GetInt(j, "tlsJsonRpcPort", out.TlsJsonRpcPort));
  KARVEL_TRY(GetString(j, "tlsWebsocketDomain", out.TlsWebsocketDomain));
  KARVEL_TRY(GetInt(j, "tlsWebsocketPort", out.TlsWebsocketPort));
  KARVEL_TRY(GetInt(j, "uptime", out.Uptime));
  KARVEL_TRY(GetString(j, "version", out.Version));
  KARVEL_TRY(GetInt(j, "websocketPort", out.WebsocketPort));
  return {};
}

Status FromJson(const json& j, NonceRecord& out) {
  KARVEL_TRY(ExpectObject(j, "nonce record"));
  if (j.is_null()) return {};
  KARVEL_TRY(GetInt(j, "nonce", out.Nonce));
  KARVEL_TRY(GetInt(j, "nonceInTxPool", out.NonceInTxPool));
  return {};
}

// The amount stays text, with no conversion to a number here.
Status FromJson(const json& j, BalanceRecord& out) {
  KARVEL_TRY(ExpectObject(j, "balance record"));
  if (j.is_null()) return {};
  KARVEL_TRY(GetString(j, "amount", out.Amount));
  return {};
}

Status FromJson(const json& j, Registrant& out) {
  KARVEL_TRY(ExpectObject(j, "Registrant"));
  if (j.is_null()) return {};
  KARVEL_TRY(GetString(j, "registrant", out.registrant));
  KARVEL_TRY(GetInt(j, "expiresAt", out.ExpiresAt));
  return {};
}

Status FromJson(const json& j, Subscription& out) {
  KARVEL_TRY(ExpectObject(j, "Subscription"));
  if (j.is_null()) return {};
  KARVEL_TRY(GetString(j, "meta", out.Meta));
  KARVEL_TRY(GetInt(j, "expiresAt", out.ExpiresAt));
  return {};
}

// Each inner pair starts with a string, which makes nlohmann::json build an object instead of an
// array.
json ToJson(const Node& n) {
  return json{{"addr", n.Addr}, {"rpcAddr", n.RpcAddr}, {"pubkey", n.PubKey}, {"id", n.Id}};
}

// Writes every member, including empty strings and zeros.
json ToJson(const NodeState& s) {
  return json{{"addr", s.Addr},
              {"currTimeStamp", s.CurrTimeStamp},
              {"height", s.Height},
              {"id", s.Id},
              {"jsonRpcPort", s.JsonRpcPort},
              {"proposalSubmitted", s.ProposalSubmitted},
              {"protocolVersion", s.ProtocolVersion},
              {"publicKey", s.PublicKey},
              {"relayMessageCount", s.RelayMessageCount},
              {"syncState", s.SyncState},
              {"tlsJsonRpcDomain", s.TlsJsonRpcDomain},
              {"tlsJsonRpcPort", s.TlsJsonRpcPort},
              {"tlsWebsocketDomain", s.TlsWebsocketDomain},
              {"tlsWebsocketPort", s.TlsWebsocketPort},
              {"uptime", s.Uptime},
              {"version", s.Version},
              {"websocketPort", s.WebsocketPort}};
}

json ToJson(const Registrant& r) { return json{{"registrant", r.registrant}, {"expiresAt", r.ExpiresAt}}; }

json ToJson(const Subscription& s) { return json{{"meta", s.Meta}, {"expiresAt", s.ExpiresAt}}; }

}  // namespace karvel::client
