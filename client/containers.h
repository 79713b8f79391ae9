#pragma once
// Small list and map containers used in the client's public signatures. They carry no lock; owners
// don't share them across threads while changing them.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace karvel::client {

class StringArray {
 public:
  StringArray() = default;
  explicit StringArray(std::vector<std::string> elems) : elems_(std::move(elems)) {}

  const std::vector<std::string>& Elems() const { return elems_; }
  std::size_t Len() const { return elems_.size(); }
  bool Empty() const { return elems_.empty(); }
  void Append(std::string s) { elems_.push_back(std::move(s)); }
  // The caller keeps index within [0, Len()).
  const std::string& Get(std::size_t index) const { return elems_[index]; }
  // A uniformly chosen element by the process-wide pseudo-random generator; "" when empty.
  std::string RandomElem() const;
  std::string Join(std::string_view sep) const;
  // The JSON array text; "[]" when empty or when encoding fails.
  std::string GetJson() const;

  friend bool operator==(const StringArray&, const StringArray&) = default;

 private:
  std::vector<std::string> elems_;
};

template <typename... S>
StringArray NewStringArray(S&&... texts) {
  return StringArray(std::vector<std::string>{std::string(std::forward<S>(texts))...});
}
StringArray NewStringArrayFromVector(std::vector<std::string> texts);

// Visitor of StringMap::Range: return false to stop.
using StringMapFunc = std::function<bool(const std::string& key, const std::string& value)>;

class StringMap {
 public:
  StringMap() = default;
  explicit StringMap(std::map<std::string, std::string> m) : map_(std::move(m)) {}

  const std::map<std::string, std::string>& Map() const { return map_; }
  // The value, or an error "key not in map".
  Result<std::string> Get(const std::string& key) const;
  void Set(std::string key, std::string value) { map_[std::move(key)] = std::move(value); }
  void Delete(const std::string& key) { map_.erase(key); }
  std::size_t Len() const { return map_.size(); }
  // Visits entries until the visitor returns false; an empty visitor visits nothing.
  void Range(const StringMapFunc& visitor) const;

  friend bool operator==(const StringMap&, const StringMap&) = default;

 private:
  std::map<std::string, std::string> map_;
};

// A destination resolver offering only the plain form; the full Resolver (with a context form)
// lives in client/resolver.h. An empty answer means the resolver does not handle the address.
class PlainResolver {
 public:
  virtual ~PlainResolver() = default;
  virtual Result<std::string> Resolve(const std::string& address) = 0;
};

class ResolverArray {
 public:
  ResolverArray() = default;
  explicit ResolverArray(std::vector<std::shared_ptr<PlainResolver>> elems) : elems_(std::move(elems)) {}

  const std::vector<std::shared_ptr<PlainResolver>>& Elems() const { return elems_; }
  std::size_t Len() const { return elems_.size(); }
  bool Empty() const { return elems_.empty(); }
  void Append(std::shared_ptr<PlainResolver> r) { elems_.push_back(std::move(r)); }
  const std::shared_ptr<PlainResolver>& Get(std::size_t index) const { return elems_[index]; }
  // None when empty.
  std::shared_ptr<PlainResolver> RandomElem() const;

 private:
  std::vector<std::shared_ptr<PlainResolver>> elems_;
};

}  // namespace karvel::client
