/*
 * Keeps the favourite and avoid tables in memory and mirrors them in two JSON files. Load reads
 * both files through LoadTable, swaps the decoded tables in, then drops expired entries and writes
 * the files again. Adding a node changes memory alone; it reaches the disk when a save or a clear
 * runs. Two process-wide mutexes serialise file access, while each table has its own read-write
 * lock. Non-finite rates are kept out on adding and on loading, because one of them would make a
 * whole save fail.
 */
#include "relay/storage/measure_storage.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <cmath>
#include <filesystem>

#include "base/format.h"
#include "base/log.h"
#include "relay/storage/json_file.h"

namespace karvel::relay::storage {

using nlohmann::ordered_json;

namespace {

// Serialise every load and save of one kind of file across all stores of the process: exits of
// one topic share the same files.
std::mutex& FavoriteFileLock() {
  static std::mutex mu;
  return mu;
}
std::mutex& AvoidFileLock() {
  static std::mutex mu;
  return mu;
}

// A 32-bit float as the double that its shortest decimal text reads as, so that it is written
// as that text ("0.1", not "0.10000000149011612").
double Float32AsDouble(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// Copies j[key] into out. A missing or null key counts as success and leaves out alone, while a
// wrong type returns false. Integers are also range-checked: a maskSize of 3000000000 does not fit
// int32_t and is refused.
template <typename T>
bool Field(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!it->is_number()) return false;
    out = static_cast<T>(it->get<double>());
  } else {
    if (!it->is_number_integer()) return false;
    auto v = it->get<int64_t>();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
  }
  return true;
}

// True when the three rates can be written as JSON numbers.
bool Finite(const FavoriteNode& n) {
  return std::isfinite(n.Delay) && std::isfinite(n.MinBandwidth) && std::isfinite(n.MaxBandwidth);
}

}  // namespace

// The ordered object keeps insertion order, so the order of these lines is the field order in the
// file. The key is "expiredAt" although the member is ExpiresAt; FromJSON must use the same
// spelling.
ordered_json ToJSON(const FavoriteNode& n) {
  ordered_json j = ordered_json::object();
  j["ip"] = n.IP;
  j["address"] = n.Address;
  j["metadata"] = n.Metadata;
  j["delay"] = Float32AsDouble(n.Delay);
  j["minBandwidth"] = Float32AsDouble(n.MinBandwidth);
  j["maxBandwidth"] = Float32AsDouble(n.MaxBandwidth);
  j["expiredAt"] = n.ExpiresAt;
  return j;
}

ordered_json ToJSON(const AvoidNode& n) {
  ordered_json j = ordered_json::object();
  j["ip"] = n.IP;
  j["maskSize"] = n.MaskSize;
  j["address"] = n.Address;
  j["expiredAt"] = n.ExpiresAt;
  return j;
}

// Field stands before "&& ok" so that short-circuiting cannot skip it: after one bad field the
// remaining ones are still read.
bool FromJSON(const ordered_json& j, FavoriteNode& n) {
  if (!j.is_object()) return false;
  bool ok = Field(j, "ip", n.IP);
  ok = Field(j, "address", n.Address) && ok;
  ok = Field(j, "metadata", n.Metadata) && ok;
  ok = Field(j, "delay", n.Delay) && ok;
  ok = Field(j, "minBandwidth", n.MinBandwidth) && ok;
  ok = Field(j, "maxBandwidth", n.MaxBandwidth) && ok;
  ok = Field(j, "expiredAt", n.ExpiresAt) && ok;
  return ok;
}

bool FromJSON(const ordered_json& j, AvoidNode& n) {
  if (!j.is_object()) return false;
  bool ok = Field(j, "ip", n.IP);
  ok = Field(j, "maskSize", n.MaskSize) && ok;
  ok = Field(j, "address", n.Address) && ok;
  ok = Field(j, "expiredAt", n.ExpiresAt) && ok;
  return ok;
}

int64_t MeasureStorage::SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty clock function falls back to SystemNow. The store name becomes the prefix of both file
// names, so stores with the same directory and name share files.
MeasureStorage::MeasureStorage(std::string dir, std::string name, Clock now)
    : path_(std::move(dir)), now_(now ? std::move(now) : Clock(SystemNow)) {
  favoriteFilePath_ = (std::filesystem::path(path_) / (name + ".favorite-node.json")).string();
  avoidFilePath_ = (std::filesystem::path(path_) / (name + ".avoid-node.json")).string();
}

// Both loads come before the clears, since a clear saves its table. If a load fails, the return
// keeps a still empty table from being written over a file that could not be read.
Status MeasureStorage::Load() {
  if (auto st = LoadFavoriteData(); !st) return st;
  if (auto st = LoadAvoidData(); !st) return st;
  if (auto st = ClearFavoriteExpired(); !st) return st;
  return ClearAvoidExpired();
}

namespace {

// Reads one table file. A file that is not there gives an empty table; one whose text does not
// decode is rewritten at once with what could be decoded. A file that exists but cannot be read
// is left alone (rewriting it would lose what it holds) and its error returned.
template <typename Decode>
Status LoadTable(const std::string& path, Decode decode, const std::function<ordered_json()>& encodeTable) {
  if (!Exists(path)) return {};
  ordered_json doc;
  auto st = ReadJSON(path, doc);
  // Tells the two failures of ReadJSON apart by its message prefix, since both come back as a
  // plain error.
  bool readFailed = !st && st.error().Message().starts_with("read file error");
  if (readFailed) return st;
  // decode fills the caller's table as it goes, so even when it returns false encodeTable has the
  // usable entries to write back.
  bool clean = st.has_value() && decode(doc);
  if (clean) return {};
  auto wst = WriteJSON(path, encodeTable());
  if (!wst) return wst;
  return {};
}

}  // namespace

Status MeasureStorage::LoadFavoriteData() {
  std::lock_guard fileLock(FavoriteFileLock());
  std::map<std::string, FavoriteNode> table;
  auto decode = [&](const ordered_json& doc) {
    if (!doc.is_object()) return false;
    bool ok = true;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      FavoriteNode n;
      // An entry that is not an object is dropped; one with a mistyped field is kept with that
      // field at zero. Both clear ok, which makes LoadTable rewrite the file.
      if (!it.value().is_object()) {
        ok = false;
        continue;
      }
      ok = FromJSON(it.value(), n) && ok;
      table[it.key()] = std::move(n);
    }
    return ok;
  };
  auto encode = [&] {
    ordered_json j = ordered_json::object();
    for (const auto& [ip, n] : table) {
      // Left out because WriteJSON refuses the whole document over one non-finite number.
      if (Finite(n)) j[ip] = ToJSON(n);
    }
    return j;
  };
  auto st = LoadTable(favoriteFilePath_, decode, encode);
  if (!st) return st;
  // A number such as 1e300 is valid JSON but becomes infinite as a float. It passes decode without
  // a complaint, so it is removed here.
  for (auto it = table.begin(); it != table.end();) {
    it = Finite(it->second) ? std::next(it) : table.erase(it);
  }
  favorites_.Replace(std::move(table));
  return {};
}

Status MeasureStorage::LoadAvoidData() {
  std::lock_guard fileLock(AvoidFileLock());
  std::map<std::string, std::map<std::string, AvoidNode>> table;
  auto decode = [&](const ordered_json& doc) {
    if (!doc.is_object()) return false;
    bool ok = true;
    for (auto sub = doc.begin(); sub != doc.end(); ++sub) {
      if (!sub.value().is_object()) {
        ok = false;
        continue;
      }
      auto& entries = table[sub.key()];
      for (auto it = sub.value().begin(); it != sub.value().end(); ++it) {
        AvoidNode n;
        if (!it.value().is_object()) {
          ok = false;
          continue;
        }
        ok = FromJSON(it.value(), n) && ok;
        entries[it.key()] = std::move(n);
      }
    }
    return ok;
  };
  auto encode = [&] {
    ordered_json j = ordered_json::object();
    for (const auto& [subnet, entries] : table) {
      ordered_json e = ordered_json::object();
      for (const auto& [ip, n] : entries) e[ip] = ToJSON(n);
      j[subnet] = std::move(e);
    }
    return j;
  };
  auto st = LoadTable(avoidFilePath_, decode, encode);
  if (!st) return st;
  std::unique_lock lk(avoidNodeMutex_);
  avoidNodes_ = std::move(table);
  return {};
}

// GetData returns a copy, so Delete can take the table's lock inside the loop. An entry expiring
// exactly now stays; one whose expiry was missing in the file reads as 0 and goes.
Status MeasureStorage::ClearFavoriteExpired() {
  int64_t now = now_();
  for (const auto& [ip, n] : favorites_.GetData()) {
    if (n.ExpiresAt < now) favorites_.Delete(ip);
  }
  return SaveFavoriteNodes();
}

Status MeasureStorage::ClearAvoidExpired() {
  int64_t now = now_();
  {
    // The block releases the lock before SaveAvoidNodes takes it again. The mutex is not
    // recursive, so holding it across the call would block for good.
    std::unique_lock lk(avoidNodeMutex_);
    for (auto sub = avoidNodes_.begin(); sub != avoidNodes_.end();) {
      auto& entries = sub->second;
      for (auto it = entries.begin(); it != entries.end();) {
        it = it->second.ExpiresAt < now ? entries.erase(it) : std::next(it);
      }
      // A subnet goes together with its last entry.
      sub = entries.empty() ? avoidNodes_.erase(sub) : std::next(sub);
    }
  }
  return SaveAvoidNodes();
}

// Writes the table as it stands in memory; nothing is merged in from the file. Entries added by
// another process survive if this store loaded them first.
Status MeasureStorage::SaveFavoriteNodes() {
  std::lock_guard fileLock(FavoriteFileLock());
  ordered_json j = ordered_json::object();
  for (const auto& [ip, n] : favorites_.GetData()) j[ip] = ToJSON(n);
  return WriteJSON(favoriteFilePath_, j);
}

Status MeasureStorage::SaveAvoidNodes() {
  std::shared_lock lk(avoidNodeMutex_);
  std::lock_guard fileLock(AvoidFileLock());
  ordered_json j = ordered_json::object();
  for (const auto& [subnet, entries] : avoidNodes_) {
    ordered_json e = ordered_json::object();
    for (const auto& [ip, n] : entries) e[ip] = ToJSON(n);
    j[subnet] = std::move(e);
  }
  return WriteJSON(avoidFilePath_, j);
}

bool MeasureStorage::AddFavoriteNode(const std::string& ip, FavoriteNode node) {
  // A measurement that produced no number cannot be ranked, and could never be saved.
  if (!Finite(node)) return false;
  // Zero means not set: the entry gets a year from now.
  if (node.ExpiresAt == 0) node.ExpiresAt = now_() + kFavoriteExpireSeconds;
  // One lock over count, eviction and insertion, so concurrent measurements cannot push the
  // table past its limit.
  return favorites_.Update([&](std::map<std::string, FavoriteNode>& data) {
    if (data.size() >= static_cast<size_t>(kMaxFavoriteNodes)) {
      bool first = true;
      float minBandwidth = 0;
      for (const auto& [k, v] : data) {
        if (first || v.MinBandwidth < minBandwidth) minBandwidth = v.MinBandwidth;
        first = false;
      }
      // Strictly greater is required, so a node that equals the smallest stored rate is turned
      // away.
      if (!(node.MinBandwidth > minBandwidth)) return false;
      // The smallest rate decides admission, but the entry that expires first makes room. With a
      // smallest rate of 100, a node at 100.5 may push out a 300 that is about to expire.
      auto soonest = data.begin();
      for (auto it = data.begin(); it != data.end(); ++it) {
        if (it->second.ExpiresAt < soonest->second.ExpiresAt) soonest = it;
      }
      data.erase(soonest);
    }
    data[ip] = std::move(node);
    return true;
  });
}

void MeasureStorage::AddAvoidNode(const std::string& ip, AvoidNode node) {
  if (node.ExpiresAt == 0) node.ExpiresAt = now_() + kAvoidExpireSeconds;
  if (node.MaskSize == 0) {
    auto parsed = ParseIP(ip);
    // Text that is no address gets the IPv4 default here and is then refused by ParseCIDR, logged
    // and dropped.
    node.MaskSize = parsed && !parsed->Is4() ? kDefaultAvoidMaskSizeV6 : kDefaultAvoidMaskSize;
  }
  auto net = ParseCIDR(ip + "/" + std::to_string(node.MaskSize));
  if (!net) {
    log::Println(EscapeForLog(net.error().Message()));
    return;
  }
  std::unique_lock lk(avoidNodeMutex_);
  avoidNodes_[net->String()][ip] = std::move(node);
}

std::vector<IPNet> MeasureStorage::GetAvoidCIDR() const {
  std::shared_lock lk(avoidNodeMutex_);
  std::vector<IPNet> out;
  for (const auto& [subnet, entries] : avoidNodes_) {
    // Three entries are not enough; the fourth makes the subnet avoided. Expiry is not looked at
    // here but in ClearAvoidExpired.
    if (entries.size() <= static_cast<size_t>(kAvoidThreshold)) continue;
    // This can fail because subnet keys are taken from the file as they stand, without a check at
    // load time.
    auto net = ParseCIDR(subnet);
    if (!net) {
      log::Printf("parseCIDR error: {}", EscapeForLog(subnet));
      continue;
    }
    out.push_back(*net);
  }
  return out;
}

std::map<std::string, std::map<std::string, AvoidNode>> MeasureStorage::AvoidNodes() const {
  std::shared_lock lk(avoidNodeMutex_);
  return avoidNodes_;
}

}  // namespace karvel::relay::storage
