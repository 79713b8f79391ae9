#pragma once
// Relay-session settings: the relay exits' part (prices, fees, filters, measurement) and the
// transport part (connections per session, reconnects, UDP queues and the session settings). Times
// in milliseconds unless noted; a zero or empty field takes its default when merged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "relay/geo/location.h"
#include "relay/node.h"
#include "session/config.h"

namespace karvel::relaysession {

struct Config {
  int64_t NumVeskListeners = 0;            // listeners, exits and relay connections per session (4)
  int64_t VeskDialTimeout = 0;             // ms (10000); the exits get it in whole seconds
  std::string VeskMaxPrice;                // ("0") one price, or two separated by a comma
  std::string VeskTrickletFee;             // ("")
  std::string VeskMinTrickletFee;          // ("0")
  double VeskTrickletFeeRatio = 0;         // (0.1)
  std::string VeskServiceName;             // ("reverse")
  std::string VeskSubscriptionPrefix;      // ("vesk_v1.")
  // Present filters are copied whole; a present filter with empty lists clears the old one.
  std::shared_ptr<relay::geo::IPFilter> VeskIPFilter;
  std::shared_ptr<relay::VyxFilter> VeskVyxFilter;
  bool VeskDownloadGeoDB = false;
  std::string VeskGeoDBPath;
  bool VeskMeasureBandwidth = false;
  std::string VeskMeasureStoragePath;
  int32_t VeskMeasurementBytesDownLink = 0;
  std::string VeskMinBalance;              // ("0")
  std::optional<zeq::Config> SessionConfig;  // settings of every session (only MTU 1300 by default)
  int64_t ReconnectRetries = 0;            // 0 none, negative without limit
  int64_t ReconnectInterval = 0;           // ms (2000)
  int64_t UDPRecvBufferSize = 0;           // bytes (1048576)
  int64_t MaxUdpDatagramBuffered = 0;      // datagrams (1024)
  bool Verbose = false;
};

// The defaults (with fresh empty filters and a fresh session record), with the non-empty fields
// of conf merged over them (the session record field by field, so a record with only a window
// size keeps MTU 1300).
Result<Config> MergedConfig(const Config* conf);
// The non-empty fields of over merged over base; present filters replace base's as a whole (each
// a copy of its own, so no two settings records share a filter).
Result<Config> MergeConfigOver(const Config& base, const Config& over);

}  // namespace karvel::relaysession
