#pragma once
// What relay selection remembers between runs: favourite relays (those that completed a bandwidth
// measurement) and avoided subnets (where more than three relays failed one within a week), kept
// in memory and in two JSON files per topic that every exit of the process shares.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "relay/storage/ipnet.h"

namespace karvel::relay::storage {

inline constexpr int kMaxFavoriteNodes = 8;
inline constexpr int64_t kFavoriteExpireSeconds = 365 * 24 * 3600;
inline constexpr int64_t kAvoidExpireSeconds = 7 * 24 * 3600;
inline constexpr int kDefaultAvoidMaskSize = 16;     // IPv4
inline constexpr int kDefaultAvoidMaskSizeV6 = 48;   // IPv6: a /16 would lump whole providers together
inline constexpr int kAvoidThreshold = 3;            // a subnet with more entries is avoided

struct FavoriteNode {
  std::string IP{};
  std::string Address{};
  std::string Metadata{};  // standard Base64 of the encoded service metadata
  float Delay = 0;         // connect time, ms
  float MinBandwidth = 0;  // KB/s
  float MaxBandwidth = 0;  // KB/s
  int64_t ExpiresAt = 0;   // Unix seconds
};

struct AvoidNode {
  std::string IP{};
  int32_t MaskSize = 0;
  std::string Address{};
  int64_t ExpiresAt = 0;  // Unix seconds
};

nlohmann::ordered_json ToJSON(const FavoriteNode& n);
nlohmann::ordered_json ToJSON(const AvoidNode& n);
// Unknown keys are ignored; a missing key or one of another type leaves the zero value (false is
// returned when a key had another type).
bool FromJSON(const nlohmann::ordered_json& j, FavoriteNode& n);
bool FromJSON(const nlohmann::ordered_json& j, AvoidNode& n);

// A map guarded by its own read-write lock.
template <typename V>
class Storage {
 public:
  Storage() = default;
  explicit Storage(std::map<std::string, V> data) : data_(std::move(data)) {}

  void Add(const std::string& key, V value) {
    std::unique_lock lk(mu_);
    data_[key] = std::move(value);
  }
  void Delete(const std::string& key) {
    std::unique_lock lk(mu_);
    data_.erase(key);
  }
  std::pair<V, bool> Get(const std::string& key) const {
    std::shared_lock lk(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return {V{}, false};
    return {it->second, true};
  }
  size_t Len() const {
    std::shared_lock lk(mu_);
    return data_.size();
  }
  std::map<std::string, V> GetData() const {
    std::shared_lock lk(mu_);
    return data_;
  }
  void Replace(std::map<std::string, V> data) {
    std::unique_lock lk(mu_);
    data_ = std::move(data);
  }
  // Runs f with the map under the write lock, for read-modify-write steps that must not interleave.
  template <typename F>
  auto Update(F&& f) {
    std::unique_lock lk(mu_);
    return f(data_);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, V> data_;
};

class MeasureStorage {
 public:
  // Unix seconds; injectable for tests.
  using Clock = std::function<int64_t()>;
  static int64_t SystemNow();

  // Touches no file; the tables start empty (usable even when Load fails).
  MeasureStorage(std::string dir, std::string name, Clock now = SystemNow);
  MeasureStorage(const MeasureStorage&) = delete;
  MeasureStorage& operator=(const MeasureStorage&) = delete;

  const std::string& FavoriteFilePath() const { return favoriteFilePath_; }
  const std::string& AvoidFilePath() const { return avoidFilePath_; }

  // Loads both files and drops expired entries (saving both); the first error is returned and
  // the tables keep what was loaded up to it.
  Status Load();
  Status SaveFavoriteNodes();
  Status SaveAvoidNodes();
  Status ClearFavoriteExpired();
  Status ClearAvoidExpired();

  // Whether the favourite was taken: at most 8 are kept; when full, one whose minimum rate beats
  // the smallest stored one replaces the entry that expires first.
  bool AddFavoriteNode(const std::string& ip, FavoriteNode node);
  void AddAvoidNode(const std::string& ip, AvoidNode node);
  // The subnets holding more than 3 entries.
  std::vector<IPNet> GetAvoidCIDR() const;

  Storage<FavoriteNode>& FavoriteNodes() { return favorites_; }
  // A copy of the avoid table.
  std::map<std::string, std::map<std::string, AvoidNode>> AvoidNodes() const;

 private:
  Status LoadFavoriteData();
  Status LoadAvoidData();

  std::string path_;
  std::string favoriteFilePath_;
  std::string avoidFilePath_;
  Clock now_;
  Storage<FavoriteNode> favorites_;  // its contents are replaced at each load
  mutable std::shared_mutex avoidNodeMutex_;
  std::map<std::string, std::map<std::string, AvoidNode>> avoidNodes_;
};

// The store of one topic in dir; touches no file.
inline std::unique_ptr<MeasureStorage> NewMeasureStorage(std::string dir, std::string name) {
  return std::make_unique<MeasureStorage>(std::move(dir), std::move(name));
}

}  // namespace karvel::relay::storage
