/*
 * Settings for an exit are built in layers here: a fixed set of defaults, a merge that lays a
 * caller's non-empty values over them, and a JSON mapping for the same structures. The two input
 * paths treat zero differently: reading JSON stores an explicit 0 or false, while the merge takes
 * it as unset. One key-to-field table drives both JSON directions for the exit settings, so
 * writing and reading stay in step. The filters and the function-valued settings are handled
 * outside that table.
 */
#include "relay/config.h"

namespace karvel::relay {

// Fields not assigned here keep their in-class zero, false or empty value, so ListenTCP stays 0
// until a configuration supplies it.
ExitConfiguration DefaultExitConfig() {
  ExitConfiguration c;
  c.SubscriptionPrefix = "vesk_v1.";
  c.MinFlushAmount = "0.01";
  c.ReverseServiceName = "reverse";
  c.ReverseSubscriptionPrefix = "vesk_v1.";
  c.GetSubscribersBatchSize = 128;
  c.MeasureBandwidthTimeout = 2;
  c.MeasureBandwidthWorkersTimeout = 8;
  c.MeasurementBytesDownLink = 65536;
  c.MaxMeasureWorkerPoolSize = 64;
  c.ReverseMinBalance = "0.0";
  return c;
}

namespace {
// The test for "unset" is picked at compile time from the field's type; a type that fits none of
// the first three branches must have empty().
template <typename T>
void Over(T& dst, const T& src) {
  // JSON needs its own branch because its empty() is also true for {} and []. With the null test,
  // an empty object still replaces the default.
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (!src.is_null()) dst = src;
  } else if constexpr (std::is_same_v<T, client::DialContextFunc>) {
    if (src) dst = src;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // bool lands here too, so false cannot switch off a default of true. With a default of 2, a
    // source value of 0 leaves 2 and a value of 5 gives 5.
    if (src != T{}) dst = src;
  } else {
    // Lists and maps are replaced whole, not merged by element. Text counts as set whatever it
    // says: "0" replaces a default of "0.01".
    if (!src.empty()) dst = src;
  }
}
}  // namespace

// Works on its own copy, so the caller's configuration is left untouched; null yields the plain
// defaults.
Result<ExitConfiguration> MergedExitConfig(const ExitConfiguration* conf) {
  ExitConfiguration c = DefaultExitConfig();
  if (!conf) return c;
  const ExitConfiguration& s = *conf;
// Naming the field once keeps source and destination paired. A new setting left out of this list
// would silently keep its default.
#define KARVEL_OVER(f) Over(c.f, s.f)
  KARVEL_OVER(SeedRPCServerAddr);
  KARVEL_OVER(BeneficiaryAddr);
  KARVEL_OVER(ListenTCP);
  KARVEL_OVER(ListenUDP);
  KARVEL_OVER(DialTimeout);
  KARVEL_OVER(UDPTimeout);
  KARVEL_OVER(SubscriptionPrefix);
  KARVEL_OVER(SubscriptionDuration);
  KARVEL_OVER(SubscriptionFee);
  KARVEL_OVER(SubscriptionReplaceTxPool);
  KARVEL_OVER(ClaimInterval);
  KARVEL_OVER(MinFlushAmount);
  KARVEL_OVER(Services);
  KARVEL_OVER(Reverse);
  KARVEL_OVER(ReverseRandomPorts);
  KARVEL_OVER(ReverseMaxPrice);
  KARVEL_OVER(ReverseTrickletFee);
  KARVEL_OVER(MinReverseTrickletFee);
  KARVEL_OVER(ReverseTrickletFeeRatio);
  KARVEL_OVER(ReverseServiceName);
  KARVEL_OVER(ReverseSubscriptionPrefix);
  KARVEL_OVER(ReverseEncryption);
  KARVEL_OVER(GeoDBPath);
  KARVEL_OVER(DownloadGeoDB);
  KARVEL_OVER(GetSubscribersBatchSize);
  KARVEL_OVER(ReverseIPFilter);
  KARVEL_OVER(ReverseVyxFilter);
  KARVEL_OVER(MeasureBandwidth);
  KARVEL_OVER(MeasureBandwidthTimeout);
  KARVEL_OVER(MeasureBandwidthWorkersTimeout);
  KARVEL_OVER(MeasurementBytesDownLink);
  KARVEL_OVER(MeasureStoragePath);
  KARVEL_OVER(MaxMeasureWorkerPoolSize);
  KARVEL_OVER(TcpDialContext);
  KARVEL_OVER(HttpDialContext);
  KARVEL_OVER(WsDialContext);
  // Tested by hand because this std::function type differs from the dialers' type, and Over would
  // fall through to empty(), which std::function lacks.
  if (s.SortMeasuredNodes) c.SortMeasuredNodes = s.SortMeasuredNodes;
  KARVEL_OVER(ReverseMinBalance);
#undef KARVEL_OVER
  return c;
}

namespace {
template <typename T>
void Get(const nlohmann::json& j, const char* key, T& v) {
  // An explicit null counts as absent. A value of the wrong kind makes get_to throw, and find on a
  // non-object gives end(), so such input changes nothing.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(v);
}
}  // namespace

void to_json(nlohmann::json& j, const Service& s) {
  j = {{"name", s.Name}, {"tcp", s.TCP}, {"udp", s.UDP}, {"udpBufferSize", s.UDPBufferSize},
       {"encryption", s.Encryption}};
}
void from_json(const nlohmann::json& j, Service& s) {
  Get(j, "name", s.Name);
  Get(j, "tcp", s.TCP);
  Get(j, "udp", s.UDP);
  Get(j, "udpBufferSize", s.UDPBufferSize);
  Get(j, "encryption", s.Encryption);
}

void to_json(nlohmann::json& j, const ExitServiceInfo& s) { j = {{"address", s.Address}, {"price", s.Price}}; }
void from_json(const nlohmann::json& j, ExitServiceInfo& s) {
  Get(j, "address", s.Address);
  Get(j, "price", s.Price);
}

void to_json(nlohmann::json& j, const ServiceInfo& s) {
  j = {{"maxPrice", s.MaxPrice}, {"listenIP", s.ListenIP}, {"ipFilter", s.IPFilter}, {"vyxFilter", s.VyxFilter}};
}
void from_json(const nlohmann::json& j, ServiceInfo& s) {
  Get(j, "maxPrice", s.MaxPrice);
  Get(j, "listenIP", s.ListenIP);
  // Assigned directly rather than through Get, so an explicit null clears a filter set earlier.
  if (auto it = j.find("ipFilter"); it != j.end()) s.IPFilter = *it;
  if (auto it = j.find("vyxFilter"); it != j.end()) s.VyxFilter = *it;
}

// Each row is expanded once for writing and once for reading. Keys are case-sensitive:
// "reverseTrickletfee" has a lower-case f unlike its field, and respelling it would stop existing
// configurations from being read.
#define KARVEL_EXIT_FIELDS(X)                                    \
  X("seedRPCServerAddr", SeedRPCServerAddr)                      \
  X("beneficiaryAddr", BeneficiaryAddr)                          \
  X("listenTCP", ListenTCP)                                      \
  X("listenUDP", ListenUDP)                                      \
  X("dialTimeout", DialTimeout)                                  \
  X("udpTimeout", UDPTimeout)                                    \
  X("subscriptionPrefix", SubscriptionPrefix)                    \
  X("subscriptionDuration", SubscriptionDuration)                \
  X("subscriptionFee", SubscriptionFee)                          \
  X("subscriptionReplaceTxPool", SubscriptionReplaceTxPool)      \
  X("claimInterval", ClaimInterval)                              \
  X("minFlushAmount", MinFlushAmount)                            \
  X("services", Services)                                        \
  X("reverse", Reverse)                                          \
  X("reverseRandomPorts", ReverseRandomPorts)                    \
  X("reverseMaxPrice", ReverseMaxPrice)                          \
  X("reverseTrickletfee", ReverseTrickletFee)                    \
  X("minReverseTrickletFee", MinReverseTrickletFee)              \
  X("reverseTrickletfeeRatio", ReverseTrickletFeeRatio)          \
  X("reverseServiceName", ReverseServiceName)                    \
  X("reverseSubscriptionPrefix", ReverseSubscriptionPrefix)      \
  X("reverseEncryption", ReverseEncryption)                      \
  X("geoDBPath", GeoDBPath)                                      \
  X("downloadGeoDB", DownloadGeoDB)                              \
  X("getSubscribersBatchSize", GetSubscribersBatchSize)          \
  X("measureBandwidth", MeasureBandwidth)                        \
  X("measureBandwidthTimeout", MeasureBandwidthTimeout)          \
  X("measureBandwidthWorkersTimeout", MeasureBandwidthWorkersTimeout) \
  X("measurementBytesDownLink", MeasurementBytesDownLink)        \
  X("measureStoragePath", MeasureStoragePath)                    \
  X("maxMeasureWorkerPoolSize", MaxMeasureWorkerPoolSize)        \
  X("reverseMinBalance", ReverseMinBalance)

void to_json(nlohmann::json& j, const ExitConfiguration& c) {
  // Starting from a fresh object discards whatever j held before.
  j = nlohmann::json::object();
#define KARVEL_PUT(key, field) j[key] = c.field;
  KARVEL_EXIT_FIELDS(KARVEL_PUT)
#undef KARVEL_PUT
  j["reverseIPFilter"] = c.ReverseIPFilter;
  j["reverseVyxFilter"] = c.ReverseVyxFilter;
}

// Fields are stored one by one, so a throw part-way leaves the earlier ones changed. Reading
// {"measureBandwidthTimeout": 0} over the defaults stores 0, but passing that result to
// MergedExitConfig brings back 2.
void from_json(const nlohmann::json& j, ExitConfiguration& c) {
#define KARVEL_GET(key, field) Get(j, key, c.field);
  KARVEL_EXIT_FIELDS(KARVEL_GET)
#undef KARVEL_GET
  if (auto it = j.find("reverseIPFilter"); it != j.end()) c.ReverseIPFilter = *it;
  if (auto it = j.find("reverseVyxFilter"); it != j.end()) c.ReverseVyxFilter = *it;
}

}  // namespace karvel::relay
