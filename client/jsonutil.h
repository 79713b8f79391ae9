#pragma once
// Strict JSON decoding helpers: members found exactly or, failing that, without regard to letter
// case; a missing or null member leaves the target unchanged; a member of the wrong type (or an
// integer out of the target's range) is an error, never a silent coercion.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace karvel::client::jsonutil {

using json = nlohmann::json;

// The member named name: an exact match first, else the first whose name equals it ignoring case.
const json* FindMember(const json& obj, std::string_view name);
bool EqualFold(std::string_view a, std::string_view b);

// Fails unless j is an object or null (null decodes to the zero record).
Status ExpectObject(const json& j, std::string_view what);

Status GetString(const json& obj, std::string_view name, std::string& out);
Status GetBool(const json& obj, std::string_view name, bool& out);

// Decodes an integer value (not a member) into T, checking its range.
template <typename T>
Status DecodeInt(const json& v, std::string_view name, T& out) {
  static_assert(std::is_integral_v<T>);
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return Fail(Error::New("json: number " + v.dump() + " out of range for member \"" +
                             std::string(name) + "\""));
    }
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto s = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0) {
        return Fail(Error::New("json: number " + v.dump() + " out of range for member \"" +
                               std::string(name) + "\""));
      }
      if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Fail(Error::New("json: number " + v.dump() + " out of range for member \"" +
                               std::string(name) + "\""));
      }
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return Fail(Error::New("json: number " + v.dump() + " out of range for member \"" +
                               std::string(name) + "\""));
      }
    }
    out = static_cast<T>(s);
    return {};
  }
  return Fail(Error::New("json: cannot decode " + std::string(v.type_name()) + " into integer member \"" +
                         std::string(name) + "\""));
}

template <typename T>
Status GetInt(const json& obj, std::string_view name, T& out) {
  const json* v = FindMember(obj, name);
  if (v == nullptr) return {};
  return DecodeInt(*v, name, out);
}

// Parses text as JSON without throwing.
Result<json> Parse(std::string_view text);

}  // namespace karvel::client::jsonutil
