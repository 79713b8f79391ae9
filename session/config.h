#pragma once
// Session settings: one flag and twelve 32-bit integers, times in milliseconds. A zero field takes
// its default when merged.
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace karvel::zeq {

struct Config {
  bool NonStream = false;                    // message mode: one write is one packet, one read one packet
  int32_t SessionWindowSize = 0;             // bytes
  int32_t MTU = 0;                           // bytes of data in one packet
  int32_t MinConnWindowSize = 0;             // packets
  int32_t MaxAckSeqListSize = 0;             // runs per acknowledgement packet
  int32_t FlushInterval = 0;                 // ms
  int32_t Linger = 0;                        // ms; 0 = none, negative = without limit
  int32_t InitialRetransmissionTimeout = 0;  // ms
  int32_t MaxRetransmissionTimeout = 0;      // ms
  int32_t SendAckInterval = 0;               // ms
  int32_t CheckTimeoutInterval = 0;          // ms
  int32_t CheckBytesReadInterval = 0;        // ms
  int32_t SendBytesReadThreshold = 0;        // ms

  friend bool operator==(const Config&, const Config&) = default;
};

// The built-in settings.
const Config& DefaultConfig();

// A copy of the defaults over which every non-zero field of conf is written; none gives the defaults.
// The error result is never set by this merge; it is there for callers that merge other records.
Result<Config> MergeConfig(const Config* conf);
inline Result<Config> MergeConfig(const Config& conf) { return MergeConfig(&conf); }
inline Result<Config> MergeConfig(const std::optional<Config>& conf) {
  return MergeConfig(conf ? &*conf : nullptr);
}

}  // namespace karvel::zeq
