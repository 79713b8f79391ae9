/*
 * Builds relay-session settings by layering one record over another. MergedConfig fills a fresh
 * record with the defaults and passes it as the base to MergeConfigOver, which copies the base and
 * lets the set fields of the second record win. Zero, an empty string, false and a null pointer
 * all count as not set, so such a value can't override a base that differs. Neither function
 * checks whether the values are sensible.
 */
#include "relaysession/config.h"

#include "client/config.h"

namespace karvel::relaysession {

namespace {

void mergeText(std::string& dst, const std::string& src) {
  if (!src.empty()) dst = src;
}

}  // namespace

Result<Config> MergeConfigOver(const Config& base, const Config& over) {
  Config c = base;
  if (over.NumVeskListeners != 0) c.NumVeskListeners = over.NumVeskListeners;
  if (over.VeskDialTimeout != 0) c.VeskDialTimeout = over.VeskDialTimeout;
  mergeText(c.VeskMaxPrice, over.VeskMaxPrice);
  mergeText(c.VeskTrickletFee, over.VeskTrickletFee);
  mergeText(c.VeskMinTrickletFee, over.VeskMinTrickletFee);
  if (over.VeskTrickletFeeRatio != 0) c.VeskTrickletFeeRatio = over.VeskTrickletFeeRatio;
  mergeText(c.VeskServiceName, over.VeskServiceName);
  mergeText(c.VeskSubscriptionPrefix, over.VeskSubscriptionPrefix);
  if (over.VeskIPFilter) c.VeskIPFilter = std::make_shared<relay::geo::IPFilter>(*over.VeskIPFilter);
  if (over.VeskVyxFilter) c.VeskVyxFilter = std::make_shared<relay::VyxFilter>(*over.VeskVyxFilter);
  // Flags combine as an or: true in either record gives true, and false in over can't switch off
  // what base has on.
  if (over.VeskDownloadGeoDB) c.VeskDownloadGeoDB = true;
  mergeText(c.VeskGeoDBPath, over.VeskGeoDBPath);
  if (over.VeskMeasureBandwidth) c.VeskMeasureBandwidth = true;
  mergeText(c.VeskMeasureStoragePath, over.VeskMeasureStoragePath);
  if (over.VeskMeasurementBytesDownLink != 0) c.VeskMeasurementBytesDownLink = over.VeskMeasurementBytesDownLink;
  mergeText(c.VeskMinBalance, over.VeskMinBalance);
  if (over.SessionConfig) {
    // A base without a session record counts as an empty one, so the merge has something to start
    // from.
    c.SessionConfig = client::MergeSessionConfigOver(c.SessionConfig.value_or(zeq::Config{}), *over.SessionConfig);
  }
  // With base at -1 and over at 0 the result stays -1, so 0 doesn't stop reconnects that base
  // allows.
  if (over.ReconnectRetries != 0) c.ReconnectRetries = over.ReconnectRetries;
  if (over.ReconnectInterval != 0) c.ReconnectInterval = over.ReconnectInterval;
  if (over.UDPRecvBufferSize != 0) c.UDPRecvBufferSize = over.UDPRecvBufferSize;
  if (over.MaxUdpDatagramBuffered != 0) c.MaxUdpDatagramBuffered = over.MaxUdpDatagramBuffered;
  if (over.Verbose) c.Verbose = true;
  return c;
}

Result<Config> MergedConfig(const Config* conf) {
  Config c;
  c.NumVeskListeners = 4;
  c.VeskDialTimeout = 10000;
  c.VeskMaxPrice = "0";
  c.VeskMinTrickletFee = "0";
  c.VeskTrickletFeeRatio = 0.1;
  c.VeskServiceName = "reverse";
  c.VeskSubscriptionPrefix = "vesk_v1.";
  c.VeskIPFilter = std::make_shared<relay::geo::IPFilter>();
  c.VeskVyxFilter = std::make_shared<relay::VyxFilter>();
  c.VeskMinBalance = "0";
  c.SessionConfig = zeq::Config{};
  c.SessionConfig->MTU = 1300;
  c.ReconnectRetries = 0;
  c.ReconnectInterval = 2000;
  c.UDPRecvBufferSize = 1048576;
  c.MaxUdpDatagramBuffered = 1024;
  if (conf == nullptr) return c;
  return MergeConfigOver(c, *conf);
}

}  // namespace karvel::relaysession
