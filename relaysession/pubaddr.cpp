/*
 * Turns public-address lists, and the requests for them, into JSON text and back. Decoding parses
 * without exceptions, insists on an object at the top, then walks its members once and checks a
 * value's type before converting it, so malformed input ends in a failed Result. A known member
 * that is missing leaves its field at the default. Encoding writes members in the order they are
 * set, which ordered_json preserves. The functions share no state.
 */
#include "relaysession/pubaddr.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace karvel::relaysession {

using nlohmann::ordered_json;

namespace {

// The sizes are compared first, so std::equal cannot read past the end of want.
bool KeyIs(const std::string& key, std::string_view want) {
  return key.size() == want.size() &&
         std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           // std::tolower is undefined for negative values, which a plain char can hold for bytes
           // above 127; hence the casts.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

Result<ordered_json> ParseObject(std::string_view text, std::string_view what) {
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
  auto j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(fmt::format("invalid {} JSON", what));
  if (!j.is_object()) return Fail(fmt::format("{} JSON is not an object", what));
  return j;
}

// A JSON string or null (empty) into a text.
Result<std::string> TextField(const ordered_json& v, std::string_view key) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Fail(fmt::format("json: {} is not a string", key));
  return v.get<std::string>();
}

// Members whose names differ only in case, such as ip and IP, match the same field, and the later
// one wins.
Result<PubAddr> DecodePubAddr(const ordered_json& j) {
  if (!j.is_object()) return Fail("json: public address is not an object");
  PubAddr a;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    if (KeyIs(it.key(), "ip")) {
      auto t = TextField(v, "ip");
      if (!t) return Fail(t.error());
      a.IP = std::move(*t);
    } else if (KeyIs(it.key(), "port")) {
      if (v.is_null()) {
        a.Port = 0;
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
        a.Port = static_cast<uint32_t>(v.get<uint64_t>());
      } else {
        return Fail("json: port is not an unsigned 32-bit number");
      }
    } else if (KeyIs(it.key(), "inPrice")) {
      auto t = TextField(v, "inPrice");
      if (!t) return Fail(t.error());
      a.InPrice = std::move(*t);
    } else if (KeyIs(it.key(), "outPrice")) {
      auto t = TextField(v, "outPrice");
      if (!t) return Fail(t.error());
      a.OutPrice = std::move(*t);
    }
  }
  return a;
}

}  // namespace

std::string PubAddr::String() const { return IP + ":" + std::to_string(Port); }

bool Usable(const std::optional<PubAddr>& a) { return a && !a->IP.empty() && a->Port != 0; }

bool AnyUsable(const PubAddrs& a) {
  if (!a.Addrs) return false;
  return std::any_of(a.Addrs->begin(), a.Addrs->end(), [](const auto& e) { return Usable(e); });
}

std::string EncodePubAddrs(const PubAddrs& a) {
  ordered_json j = ordered_json::object();
  // No list becomes null, while a list without entries becomes [], so the two stay distinct after
  // decoding.
  if (!a.Addrs) {
    j["addrs"] = nullptr;
  } else {
    ordered_json list = ordered_json::array();
    for (const auto& e : *a.Addrs) {
      if (!e) {
        // An absent entry still takes its place, since an entry's position tells which exit it
        // belongs to.
        list.push_back(nullptr);
        continue;
      }
      ordered_json o = ordered_json::object();
      o["ip"] = e->IP;
      o["port"] = e->Port;
      // A missing price decodes to an empty text, so leaving it out loses nothing.
      if (!e->InPrice.empty()) o["inPrice"] = e->InPrice;
      if (!e->OutPrice.empty()) o["outPrice"] = e->OutPrice;
      list.push_back(std::move(o));
    }
    j["addrs"] = std::move(list);
  }
  j["sessionClosed"] = a.SessionClosed;
  return j.dump();
}

Result<PubAddrs> DecodePubAddrs(std::string_view json) {
  auto j = ParseObject(json, "public addresses");
  if (!j) return Fail(j.error());
  PubAddrs out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const auto& v = it.value();
    if (KeyIs(it.key(), "addrs")) {
      if (v.is_null()) {
        out.Addrs.reset();
        continue;
      }
      if (!v.is_array()) return Fail("json: addrs is not a list");
      // The list is built aside and moved into the result when complete; one bad entry fails the
      // whole reply.
      std::vector<std::optional<PubAddr>> list;
      list.reserve(v.size());
      for (const auto& e : v) {
        if (e.is_null()) {
          list.emplace_back();
          continue;
        }
        auto a = DecodePubAddr(e);
        if (!a) return Fail(a.error());
        list.emplace_back(std::move(*a));
      }
      out.Addrs = std::move(list);
    } else if (KeyIs(it.key(), "sessionClosed")) {
      if (v.is_null()) {
        out.SessionClosed = false;
      } else if (v.is_boolean()) {
        out.SessionClosed = v.get<bool>();
      } else {
        return Fail("json: sessionClosed is not a bool");
      }
    }
  }
  return out;
}

std::string EncodeRequest(const Request& r) {
  ordered_json j = ordered_json::object();
  j["action"] = r.Action;
  // The ID is raw bytes, and dump throws on text that is not valid UTF-8, so it travels as Base64.
  j["sessionID"] = Base64Encode(r.SessionID);
  return j.dump();
}

// A request without an action or session ID decodes successfully with that field empty; judging
// the values is left to the caller.
Result<Request> DecodeRequest(std::string_view json) {
  auto j = ParseObject(json, "request");
  if (!j) return Fail(j.error());
  Request r;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const auto& v = it.value();
    if (KeyIs(it.key(), "action")) {
      auto t = TextField(v, "action");
      if (!t) return Fail(t.error());
      r.Action = std::move(*t);
    } else if (KeyIs(it.key(), "sessionID")) {
      auto t = TextField(v, "sessionID");
      if (!t) return Fail(t.error());
      auto raw = Base64Decode(*t);
      if (!raw) return Fail("json: sessionID is not Base64");
      r.SessionID = std::move(*raw);
    }
  }
  return r;
}

}  // namespace karvel::relaysession
