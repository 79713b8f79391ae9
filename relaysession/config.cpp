#include "relaysession/config.h"

#include "client/config.h"

namespace karvel::relaysession {

Result<Config> MergedConfig(const Config* conf) {
  Config c;
  c.NumVeskListeners = 4;
  c.VeskDialTimeout = 10000;
  c.SessionConfig = zeq::Config{};
  c.SessionConfig->MTU = 1300;
  c.ReconnectRetries = 0;
  c.ReconnectInterval = 2000;
  c.UDPRecvBufferSize = 1048576;
  c.MaxUdpDatagramBuffered = 1024;
  if (conf == nullptr) return c;
  if (conf->NumVeskListeners != 0) c.NumVeskListeners = conf->NumVeskListeners;
  if (conf->VeskDialTimeout != 0) c.VeskDialTimeout = conf->VeskDialTimeout;
  if (conf->SessionConfig) c.SessionConfig = client::MergeSessionConfigOver(*c.SessionConfig, *conf->SessionConfig);
  if (conf->ReconnectRetries != 0) c.ReconnectRetries = conf->ReconnectRetries;
  if (conf->ReconnectInterval != 0) c.ReconnectInterval = conf->ReconnectInterval;
  if (conf->UDPRecvBufferSize != 0) c.UDPRecvBufferSize = conf->UDPRecvBufferSize;
  if (conf->MaxUdpDatagramBuffered != 0) c.MaxUdpDatagramBuffered = conf->MaxUdpDatagramBuffered;
  if (conf->Verbose) c.Verbose = true;
  return c;
}

}  // namespace karvel::relaysession
