/*
 * Keeps one shared set of default session settings and lays a caller's non-zero fields over a copy
 * of it, so a partly filled Config comes out complete.
 */
#include "session/config.h"

namespace karvel::zeq {

const Config& DefaultConfig() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid; the window of 4 << 20 bytes holds 4096 full packets of 1024.
  static const Config kDefault{
      .NonStream = false,
      .SessionWindowSize = 4 << 20,
      .MTU = 1024,
      .MinConnWindowSize = 1,
      .MaxAckSeqListSize = 32,
      .FlushInterval = 10,
      .Linger = 1000,
      .InitialRetransmissionTimeout = 5000,
      .MaxRetransmissionTimeout = 10000,
      .SendAckInterval = 50,
      .CheckTimeoutInterval = 50,
      .CheckBytesReadInterval = 100,
      .SendBytesReadThreshold = 200,
  };
  return kDefault;
}

Result<Config> MergeConfig(const Config* conf) {
  Config merged = DefaultConfig();
  if (conf == nullptr) return merged;
  // Zero counts as unset: a Linger of 0 comes out as 1000, while -1 is copied as it stands.
  auto take = [](int32_t& dst, int32_t src) {
    if (src != 0) dst = src;
  };
  // A bool has no unset state, so only true is carried over; false leaves the default, which is
  // also false.
  if (conf->NonStream) merged.NonStream = true;
  take(merged.SessionWindowSize, conf->SessionWindowSize);
  take(merged.MTU, conf->MTU);
  take(merged.MinConnWindowSize, conf->MinConnWindowSize);
  take(merged.MaxAckSeqListSize, conf->MaxAckSeqListSize);
  take(merged.FlushInterval, conf->FlushInterval);
  take(merged.Linger, conf->Linger);
  take(merged.InitialRetransmissionTimeout, conf->InitialRetransmissionTimeout);
  take(merged.MaxRetransmissionTimeout, conf->MaxRetransmissionTimeout);
  take(merged.SendAckInterval, conf->SendAckInterval);
  take(merged.CheckTimeoutInterval, conf->CheckTimeoutInterval);
  take(merged.CheckBytesReadInterval, conf->CheckBytesReadInterval);
  take(merged.SendBytesReadThreshold, conf->SendBytesReadThreshold);
  return merged;
}

}  // namespace karvel::zeq
