#include "relaysession/config.h"

#include "client/config.h"

namespace karvel::relaysession {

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
  if (conf->NumVeskListeners != 0) c.NumVeskListeners = conf->NumVeskListeners;
  if (conf->VeskDialTimeout != 0) c.VeskDialTimeout = conf->VeskDialTimeout;
  auto text = [](std::string& to, const std::string& from) {
    if (!from.empty()) to = from;
  };
  text(c.VeskMaxPrice, conf->VeskMaxPrice);
  text(c.VeskTrickletFee, conf->VeskTrickletFee);
  text(c.VeskMinTrickletFee, conf->VeskMinTrickletFee);
  if (conf->VeskTrickletFeeRatio != 0) c.VeskTrickletFeeRatio = conf->VeskTrickletFeeRatio;
  text(c.VeskServiceName, conf->VeskServiceName);
  text(c.VeskSubscriptionPrefix, conf->VeskSubscriptionPrefix);
  if (conf->VeskIPFilter) {
    if (!conf->VeskIPFilter->Allow.empty()) c.VeskIPFilter->Allow = conf->VeskIPFilter->Allow;
    if (!conf->VeskIPFilter->Disallow.empty()) c.VeskIPFilter->Disallow = conf->VeskIPFilter->Disallow;
  }
  if (conf->VeskVyxFilter) {
    if (!conf->VeskVyxFilter->Allow.empty()) c.VeskVyxFilter->Allow = conf->VeskVyxFilter->Allow;
    if (!conf->VeskVyxFilter->Disallow.empty()) c.VeskVyxFilter->Disallow = conf->VeskVyxFilter->Disallow;
  }
  if (conf->VeskDownloadGeoDB) c.VeskDownloadGeoDB = true;
  text(c.VeskGeoDBPath, conf->VeskGeoDBPath);
  if (conf->VeskMeasureBandwidth) c.VeskMeasureBandwidth = true;
  text(c.VeskMeasureStoragePath, conf->VeskMeasureStoragePath);
  if (conf->VeskMeasurementBytesDownLink != 0) c.VeskMeasurementBytesDownLink = conf->VeskMeasurementBytesDownLink;
  text(c.VeskMinBalance, conf->VeskMinBalance);
  if (conf->SessionConfig) c.SessionConfig = client::MergeSessionConfigOver(*c.SessionConfig, *conf->SessionConfig);
  if (conf->ReconnectRetries != 0) c.ReconnectRetries = conf->ReconnectRetries;
  if (conf->ReconnectInterval != 0) c.ReconnectInterval = conf->ReconnectInterval;
  if (conf->UDPRecvBufferSize != 0) c.UDPRecvBufferSize = conf->UDPRecvBufferSize;
  if (conf->MaxUdpDatagramBuffered != 0) c.MaxUdpDatagramBuffered = conf->MaxUdpDatagramBuffered;
  if (conf->Verbose) c.Verbose = true;
  return c;
}

}  // namespace karvel::relaysession
