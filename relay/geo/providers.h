#pragma once
// Geolocation providers: the published IP-range lists of two cloud providers (mapped from
// region to country by fixed tables), a country database in MaxMind DB format, and an online
// IP-to-country query. The three file-based ones keep their data in files that are downloaded
// when missing or stale; a provider's data is swapped whole, so lookups take no lock.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "relay/storage/ipnet.h"

namespace karvel::relay::geo {

// A rule, or the answer of a lookup.
struct Location {
  std::string IP{};           // rule: address or CIDR network; answer: the address looked up
  std::string CountryCode{};  // compared without regard to case; "UNKNOWN" when nobody knew
  std::string Country{};
  std::string City{};

  bool Empty() const { return IP.empty() && CountryCode.empty() && Country.empty() && City.empty(); }
  // This rule against a looked-up location.
  bool Match(const Location& other) const;
};

// Where the data comes from. Every source is a setting; these are the public defaults.
struct GeoSources {
  std::string awsURL = "https://ip-ranges.amazonaws.com/ip-ranges.json";
  std::string gcpURL = "https://www.gstatic.com/ipranges/cloud.json";
  std::string countryDBURL = "https://github.com/P3TERX/GeoLite.mmdb/raw/download/GeoLite2-Country.mmdb";
  // The address is appended as the last path element.
  std::string ip2cURL = "https://ip2c.org";
  // Bounds each of the online query's three attempts.
  std::chrono::milliseconds ip2cTimeout = std::chrono::seconds(10);
};

inline constexpr const char* kAWSFileName = "aws-ip.json";
inline constexpr const char* kGCPFileName = "gcp-ip.json";
inline constexpr const char* kCountryDBFileName = "geolite2-country.mmdb";
inline constexpr auto kRangeExpiry = std::chrono::hours(24 * 7);
inline constexpr auto kCountryDBExpiry = std::chrono::hours(24 * 30);

class GeoProvider {
 public:
  virtual ~GeoProvider() = default;
  virtual std::string DownloadUrl() const = 0;
  virtual std::string FileName() const = 0;
  virtual awaitable<Result<Location>> GetLocation(std::string ip) = 0;
  // The data file's modification time; the zero time when it is missing.
  virtual std::chrono::system_clock::time_point LastUpdate() const = 0;
  awaitable<Status> MaybeUpdate();
  // Downloads the file when it is stale or missing and loads it when it changed or nothing is
  // loaded yet, under the process-wide geolocation lock. A failure keeps what was loaded.
  virtual awaitable<Status> MaybeUpdateContext(Context ctx) = 0;
  virtual bool NeedUpdate() const = 0;
  virtual bool Ready() const = 0;
  virtual void SetFileName(std::string name) = 0;
  virtual void SetReady(bool ready) = 0;
};

// The fixed region-to-country tables.
const std::map<std::string, std::string>& AWSRegionCountry();
const std::map<std::string, std::string>& GCPRegionCountry();

struct AWSIPInfo {
  std::string IPPrefix{};
  std::string Region{};
  std::string Service{};
  std::string NetworkBorderGroup{};
  std::optional<storage::IPNet> network{};
};
struct AWSGeoInfo {
  std::string SyncToken{};
  std::string CreateDate{};
  std::vector<AWSIPInfo> Prefixes{};
};
struct GCPIPInfo {
  std::string IPv4Prefix{};
  std::string Service{};
  std::string Scope{};
  std::optional<storage::IPNet> network{};
};
struct GCPGeoInfo {
  std::string SyncToken{};
  std::string CreationTime{};
  std::vector<GCPIPInfo> Prefixes{};
};

// The parts shared by the three file-based providers.
class FileProvider : public GeoProvider {
 public:
  FileProvider(std::string fileName, std::string url, std::chrono::system_clock::duration expiry);
  std::string DownloadUrl() const override { return url_; }
  std::string FileName() const override;
  std::chrono::system_clock::time_point LastUpdate() const override;
  bool NeedUpdate() const override;
  bool Ready() const override { return ready_.load(); }
  void SetFileName(std::string name) override;
  void SetReady(bool ready) override { ready_.store(ready); }

 protected:
  std::string url_;
  std::chrono::system_clock::duration expiry_;
  std::atomic<bool> ready_{false};

 private:
  mutable std::mutex nameMu_;
  std::string fileName_;
};

class AWSProvider : public FileProvider {
 public:
  AWSProvider(std::string fileName, std::string url);
  awaitable<Result<Location>> GetLocation(std::string ip) override;
  awaitable<Status> MaybeUpdateContext(Context ctx) override;
  std::shared_ptr<const AWSGeoInfo> Info() const { return info_.load(); }

 private:
  std::atomic<std::shared_ptr<const AWSGeoInfo>> info_;
};

class GCPProvider : public FileProvider {
 public:
  GCPProvider(std::string fileName, std::string url);
  awaitable<Result<Location>> GetLocation(std::string ip) override;
  awaitable<Status> MaybeUpdateContext(Context ctx) override;
  std::shared_ptr<const GCPGeoInfo> Info() const { return info_.load(); }

 private:
  std::atomic<std::shared_ptr<const GCPGeoInfo>> info_;
};

// An open country database; closed when the last lookup that uses it is done.
class CountryDB;

class MaxMindProvider : public FileProvider {
 public:
  MaxMindProvider(std::string fileName, std::string url);
  awaitable<Result<Location>> GetLocation(std::string ip) override;
  awaitable<Status> MaybeUpdateContext(Context ctx) override;
  // The lookup itself, without a coroutine.
  Result<Location> Lookup(const std::string& ip) const;

 private:
  std::atomic<std::shared_ptr<const CountryDB>> db_;
};

class IP2CProvider : public GeoProvider {
 public:
  IP2CProvider(std::string url, std::chrono::milliseconds timeout);
  std::string DownloadUrl() const override { return ""; }
  std::string FileName() const override { return ""; }
  awaitable<Result<Location>> GetLocation(std::string ip) override;
  std::chrono::system_clock::time_point LastUpdate() const override { return {}; }
  awaitable<Status> MaybeUpdateContext(Context) override { co_return Status{}; }
  bool NeedUpdate() const override { return false; }
  bool Ready() const override { return true; }
  void SetFileName(std::string) override {}
  void SetReady(bool) override {}

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
};

// The range documents, checked: a document without its "prefixes" list is refused.
Result<AWSGeoInfo> ParseAWSGeoInfo(const nlohmann::ordered_json& doc);
Result<GCPGeoInfo> ParseGCPGeoInfo(const nlohmann::ordered_json& doc);

// The reply of the online query, parsed: the empty location for an empty body.
Result<Location> ParseIP2CReply(const std::string& ip, const std::string& body);

}  // namespace karvel::relay::geo
