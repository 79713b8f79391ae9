#pragma once
// The service records and the settings of one relay exit. Times count whole seconds.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "client/config.h"

namespace karvel::relay {

struct Node;

struct Service {
  std::string Name;                  // "name"
  std::vector<uint32_t> TCP;         // "tcp"
  std::vector<uint32_t> UDP;         // "udp"
  int32_t UDPBufferSize = 0;         // "udpBufferSize"; 0 takes DefaultUDPBufferSize when used
  std::string Encryption;            // "encryption"; empty means none
};
inline constexpr int32_t DefaultUDPBufferSize = 8192;

struct ExitServiceInfo {
  std::string Address;  // "address"; empty means the local system
  std::string Price;    // "price"
};

struct ServiceInfo {
  std::string MaxPrice;     // "maxPrice"
  std::string ListenIP;     // "listenIP"
  nlohmann::json IPFilter;  // "ipFilter"; the country/IP filter's JSON form, null when absent
  nlohmann::json VyxFilter; // "vyxFilter"; the overlay-address filter's JSON form, null when absent
};

struct ExitConfiguration {
  std::vector<std::string> SeedRPCServerAddr;
  std::string BeneficiaryAddr;
  int32_t ListenTCP = 0;
  int32_t ListenUDP = 0;
  int32_t DialTimeout = 0;
  int32_t UDPTimeout = 0;
  std::string SubscriptionPrefix;
  int32_t SubscriptionDuration = 0;
  std::string SubscriptionFee;
  bool SubscriptionReplaceTxPool = false;
  int32_t ClaimInterval = 0;
  std::string MinFlushAmount;
  std::map<std::string, ExitServiceInfo> Services;
  bool Reverse = false;
  bool ReverseRandomPorts = false;
  std::string ReverseMaxPrice;
  std::string ReverseTrickletFee;
  std::string MinReverseTrickletFee;
  double ReverseTrickletFeeRatio = 0;
  std::string ReverseServiceName;
  std::string ReverseSubscriptionPrefix;
  std::string ReverseEncryption;
  std::string GeoDBPath;
  bool DownloadGeoDB = false;
  int32_t GetSubscribersBatchSize = 0;
  // The relay filters in their JSON form (null: none), until their own types take their place.
  nlohmann::json ReverseIPFilter;
  nlohmann::json ReverseVyxFilter;
  bool MeasureBandwidth = false;
  int32_t MeasureBandwidthTimeout = 0;
  int32_t MeasureBandwidthWorkersTimeout = 0;
  int32_t MeasurementBytesDownLink = 0;
  std::string MeasureStoragePath;
  int32_t MaxMeasureWorkerPoolSize = 0;
  // Not serialised: dialers that replace the system's.
  client::DialContextFunc TcpDialContext;
  client::DialContextFunc HttpDialContext;
  client::DialContextFunc WsDialContext;
  std::string ReverseMinBalance;
  // Not serialised: reorders the measured candidate relays (none: the endpoint's own order).
  std::function<void(std::vector<std::shared_ptr<Node>>&)> SortMeasuredNodes;
};

// The defaults MergedExitConfig starts from.
ExitConfiguration DefaultExitConfig();

// A fresh copy of the defaults; with a configuration, each of its non-empty fields (non-zero
// number, true, non-empty text, list or map, present filter or dialer) replaces the default.
Result<ExitConfiguration> MergedExitConfig(const ExitConfiguration* conf);

void to_json(nlohmann::json& j, const Service& s);
void from_json(const nlohmann::json& j, Service& s);
void to_json(nlohmann::json& j, const ExitServiceInfo& s);
void from_json(const nlohmann::json& j, ExitServiceInfo& s);
void to_json(nlohmann::json& j, const ServiceInfo& s);
void from_json(const nlohmann::json& j, ServiceInfo& s);
// Keys as declared; absent keys keep the field's value.
void to_json(nlohmann::json& j, const ExitConfiguration& c);
void from_json(const nlohmann::json& j, ExitConfiguration& c);

}  // namespace karvel::relay
