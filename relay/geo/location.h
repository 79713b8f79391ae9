#pragma once
// The relay IP filter: allow and deny rules that name an IP, a network or a country, decided
// against the relay's announced IP and, when a rule names a country, its geolocation.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/context.h"
#include "relay/geo/providers.h"

namespace karvel::relay::geo {

class IPFilter {
 public:
  std::vector<Location> Allow;
  std::vector<Location> Disallow;

  // Whether the IP passes; never fails.
  awaitable<bool> AllowIP(std::string ip) const;
  bool AllowLocation(const Location& loc) const;
  // The first answer of a ready provider, else "UNKNOWN" with the IP.
  awaitable<Location> GetLocation(std::string ip) const;
  // Some rule names a country code, country or city.
  bool NeedGeoInfo() const;
  // Every rule of both lists is empty.
  bool Empty() const;

  // Sets up the provider chain: with download on, the AWS, GCP and country-database providers
  // over files in dir; in every case the online query last.
  void AddProvider(bool download, std::string dir, GeoSources sources = {});
  const std::vector<std::shared_ptr<GeoProvider>>& GetProviders() const { return providers_; }
  bool DownloadDB() const { return downloadDB_; }
  const std::string& DBPath() const { return dbPath_; }

  // Refreshes every file-based provider; errors are logged.
  awaitable<void> UpdateDataFileContext(Context ctx) const;
  awaitable<void> UpdateDataFile() const;
  // The refresh task: refreshes now and then hourly, until stop ends (which also ends a refresh
  // that is under way).
  awaitable<void> StartUpdateDataFile(Context stop) const;

 private:
  std::vector<std::shared_ptr<GeoProvider>> providers_;
  std::string dbPath_;
  bool downloadDB_ = false;
};

nlohmann::ordered_json ToJSON(const Location& l);
Location LocationFromJSON(const nlohmann::json& j);
nlohmann::ordered_json ToJSON(const IPFilter& f);
IPFilter IPFilterFromJSON(const nlohmann::json& j);

}  // namespace karvel::relay::geo
