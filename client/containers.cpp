/*
 * Holds the container methods that need more than a line: random picks, joining, JSON text, and
 * lookup and visiting in the map. Empty containers give an empty result and not an error, while a
 * missing map key does give an error.
 */
#include "client/containers.h"

#include <nlohmann/json.hpp>

#include "client/rand.h"

namespace karvel::client {

StringArray NewStringArrayFromVector(std::vector<std::string> texts) { return StringArray(std::move(texts)); }

std::string StringArray::RandomElem() const {
  if (elems_.empty()) return "";
  return elems_[PseudoRandIndex(elems_.size())];
}

std::string StringArray::Join(std::string_view sep) const {
  std::string out;
  for (std::size_t i = 0; i < elems_.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(elems_[i]);
  }
  return out;
}

std::string StringArray::GetJson() const {
  if (elems_.empty()) return "[]";
  try {
    return nlohmann::json(elems_).dump();
  } catch (const nlohmann::json::exception&) {
    // Texts that are not valid UTF-8 can't be encoded.
    return "[]";
  }
}

Result<std::string> StringMap::Get(const std::string& key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return Fail("key not in map");
  return it->second;
}

// Entries come in key order. The loop walks the live map, so the visitor must not delete the entry
// it is given.
void StringMap::Range(const StringMapFunc& visitor) const {
  if (!visitor) return;
  for (const auto& [k, v] : map_) {
    if (!visitor(k, v)) return;
  }
}

std::shared_ptr<PlainResolver> ResolverArray::RandomElem() const {
  // Callers have to check for null before using the pick.
  if (elems_.empty()) return nullptr;
  return elems_[PseudoRandIndex(elems_.size())];
}

}  // namespace karvel::client
