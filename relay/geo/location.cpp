/*
 * Checks an IP, and where needed its geolocation, against deny and allow rules. AllowIP runs the
 * whole path: with no effective rule it passes at once, it asks the provider chain only when a
 * rule names a place, and AllowLocation gives the verdict. AddProvider has to run first, or a
 * place lookup can answer nothing but UNKNOWN. The update coroutines refresh the file-based
 * providers, and the JSON helpers carry the rules, but not the providers, to and from the
 * allow/disallow form.
 */
#include "relay/geo/location.h"

#include <filesystem>

#include "base/format.h"
#include "base/log.h"

namespace karvel::relay::geo {

namespace {
constexpr auto kRefreshInterval = std::chrono::hours(1);
}

bool IPFilter::Empty() const {
  for (const auto& r : Allow) {
    if (!r.Empty()) return false;
  }
  for (const auto& r : Disallow) {
    if (!r.Empty()) return false;
  }
  return true;
}

bool IPFilter::NeedGeoInfo() const {
  auto names = [](const Location& l) { return !l.CountryCode.empty() || !l.Country.empty() || !l.City.empty(); };
  for (const auto& r : Allow) {
    if (names(r)) return true;
  }
  for (const auto& r : Disallow) {
    if (names(r)) return true;
  }
  return false;
}

// Deny rules are tried first, so they win over a matching allow rule. One non-empty allow rule
// makes the allow list exclusive: with Allow holding only US, a DE location matches nothing,
// allEmpty is false and the result is false.
bool IPFilter::AllowLocation(const Location& loc) const {
  if (loc.Empty()) return true;
  for (const auto& rule : Disallow) {
    if (rule.Match(loc)) {
      log::Printf("{} from {} dropped", EscapeForLog(loc.IP), EscapeForLog(loc.CountryCode));
      return false;
    }
  }
  bool allEmpty = true;
  for (const auto& rule : Allow) {
    if (rule.Match(loc)) {
      log::Printf("{} from {} passed", EscapeForLog(loc.IP), EscapeForLog(loc.CountryCode));
      return true;
    }
    if (!rule.Empty()) allEmpty = false;
  }
  return allEmpty;
}

awaitable<Location> IPFilter::GetLocation(std::string ip) const {
  for (const auto& p : providers_) {
    if (!p->Ready()) continue;
    auto loc = co_await p->GetLocation(ip);
    if (!loc) {
      log::Println(EscapeForLog(loc.error().Message()));
      continue;
    }
    // An empty location means this provider does not know the address, so the next one is asked,
    // just as after an error.
    if (!loc->Empty()) co_return *loc;
  }
  // UNKNOWN keeps the location non-empty and equals no real country code: an allow list of US
  // turns it down, while a deny list of US lets it through.
  co_return Location{.IP = ip, .CountryCode = "UNKNOWN"};
}

awaitable<bool> IPFilter::AllowIP(std::string ip) const {
  if (Empty()) co_return true;
  Location loc;
  if (NeedGeoInfo()) {
    loc = co_await GetLocation(ip);
  } else {
    loc.IP = ip;
  }
  co_return AllowLocation(loc);
}

void IPFilter::AddProvider(bool download, std::string dir, GeoSources sources) {
  downloadDB_ = download;
  dbPath_ = std::move(dir);
  providers_.clear();
  if (download) {
    // dir has been moved from by now, so the paths are built from dbPath_.
    auto path = [&](const char* name) { return (std::filesystem::path(dbPath_) / name).string(); };
    providers_.push_back(std::make_shared<AWSProvider>(path(kAWSFileName), sources.awsURL));
    providers_.push_back(std::make_shared<GCPProvider>(path(kGCPFileName), sources.gcpURL));
    providers_.push_back(std::make_shared<MaxMindProvider>(path(kCountryDBFileName), sources.countryDBURL));
  }
  providers_.push_back(std::make_shared<IP2CProvider>(sources.ip2cURL, sources.ip2cTimeout));
}

awaitable<void> IPFilter::UpdateDataFileContext(Context ctx) const {
  for (const auto& p : providers_) {
    // An empty file name marks a provider without a data file, such as the online query.
    if (p->FileName().empty()) continue;
    auto st = co_await p->MaybeUpdateContext(ctx);
    if (!st) log::Println(EscapeForLog(st.error().Message()));
  }
}

awaitable<void> IPFilter::UpdateDataFile() const { return UpdateDataFileContext(Context::Background()); }

awaitable<void> IPFilter::StartUpdateDataFile(Context stop) const {
  // Copies: the task may outlive the caller's filter value.
  IPFilter self = *this;
  for (;;) {
    if (stop.Done()) co_return;
    // The copy shares the provider objects, so data refreshed here also serves the original
    // filter; a later AddProvider on the original does not reach this task.
    co_await self.UpdateDataFileContext(stop);
    if (!co_await SleepFor(kRefreshInterval, stop)) co_return;
  }
}

nlohmann::ordered_json ToJSON(const Location& l) {
  return nlohmann::ordered_json{{"ip", l.IP}, {"countryCode", l.CountryCode}, {"country", l.Country}, {"city", l.City}};
}

Location LocationFromJSON(const nlohmann::json& j) {
  Location l;
  if (!j.is_object()) return l;
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  l.IP = str("ip");
  l.CountryCode = str("countryCode");
  l.Country = str("country");
  l.City = str("city");
  return l;
}

nlohmann::ordered_json ToJSON(const IPFilter& f) {
  nlohmann::ordered_json allow = nlohmann::ordered_json::array();
  for (const auto& l : f.Allow) allow.push_back(ToJSON(l));
  nlohmann::ordered_json disallow = nlohmann::ordered_json::array();
  for (const auto& l : f.Disallow) disallow.push_back(ToJSON(l));
  return nlohmann::ordered_json{{"allow", std::move(allow)}, {"disallow", std::move(disallow)}};
}

// Input of the wrong type is skipped, not reported. A list entry that is no object becomes an
// empty rule, which matches nothing and which Empty() disregards.
IPFilter IPFilterFromJSON(const nlohmann::json& j) {
  IPFilter f;
  if (!j.is_object()) return f;
  for (const char* key : {"allow", "disallow"}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) continue;
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address.
    auto& list = std::string_view(key) == "allow" ? f.Allow : f.Disallow;
    for (const auto& e : *it) list.push_back(LocationFromJSON(e));
  }
  return f;
}

}  // namespace karvel::relay::geo
