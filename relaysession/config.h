#pragma once
// Relay-session settings: the transport part (connections per session, reconnects, UDP queues and
// the session settings). Times in milliseconds unless noted; a zero or empty field takes its
// default when merged.
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "session/config.h"

namespace karvel::relaysession {

struct Config {
  int64_t NumVeskListeners = 0;            // listeners, exits and relay connections per session (4)
  int64_t VeskDialTimeout = 0;             // ms (10000)
  std::optional<zeq::Config> SessionConfig;  // settings of every session (only MTU 1300 by default)
  int64_t ReconnectRetries = 0;            // 0 none, negative without limit
  int64_t ReconnectInterval = 0;           // ms (2000)
  int64_t UDPRecvBufferSize = 0;           // bytes (1048576)
  int64_t MaxUdpDatagramBuffered = 0;      // datagrams (1024)
  bool Verbose = false;
};

// The defaults, with the non-empty fields of conf merged over them (the session record field by
// field, so a record with only a window size keeps MTU 1300).
Result<Config> MergedConfig(const Config* conf);

}  // namespace karvel::relaysession
