/*
 * Finds members of a decoded JSON object and copies them into typed targets. Both getters look
 * their member up through FindMember and write the target only after the type check; Parse turns
 * the library's exceptions into the same error form the getters use.
 */
#include "client/jsonutil.h"

#include <cctype>

namespace karvel::client::jsonutil {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which is what UTF-8 bytes above
    // 0x7f become where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const json* FindMember(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it != obj.end()) return &*it;
  // The scan follows the object's sorted key order. Asked for "id" with "ID" and "Id" present, it
  // returns "ID", since 'D' sorts before 'd'.
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (EqualFold(m.key(), name)) return &*m;
  }
  return nullptr;
}

Status ExpectObject(const json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return Fail(Error::New("json: cannot decode " + std::string(j.type_name()) + " into " + std::string(what)));
}

Status GetString(const json& obj, std::string_view name, std::string& out) {
  const json* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return Fail(Error::New("json: cannot decode " + std::string(v->type_name()) + " into text member \"" +
                           std::string(name) + "\""));
  }
  out = v->get<std::string>();
  return {};
}

Status GetBool(const json& obj, std::string_view name, bool& out) {
  const json* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) {
    return Fail(Error::New("json: cannot decode " + std::string(v->type_name()) + " into boolean member \"" +
                           std::string(name) + "\""));
  }
  out = v->get<bool>();
  return {};
}

Result<json> Parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace karvel::client::jsonutil
