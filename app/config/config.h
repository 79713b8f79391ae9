#pragma once
// The option set and the configuration file: one record serves as both. The merged copy lives in
// Opts (command line, option defaults, then the file for what is still empty) and is never saved;
// the file copy is what LoadOrNewConfig returns and what administration changes and saves.
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace CLI {
class App;
}

namespace karvel::config {

// A pattern list that remembers whether it is absent (written as null) or empty (written as []).
using AddrList = std::optional<std::vector<std::string>>;

namespace detail {
// A read-write lock that a copy of its owner does not share: copying a Config copies its values
// and gives the copy a lock of its own.
class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) {}
  RWLock& operator=(const RWLock&) { return *this; }
  std::shared_mutex& Get() const { return mu_; }

 private:
  mutable std::shared_mutex mu_;
};
}  // namespace detail

// Copying takes no lock: copy a record only while no setter runs on it (as at start-up).
class Config {
 public:
  std::string Identifier;
  std::string Seed;
  std::vector<std::string> SeedRPCServerAddr;
  int32_t ConnectRetries = 0;
  std::string Cipher;
  std::string Password;
  int32_t DialTimeout = 0;
  int32_t SessionWindowSize = 0;
  std::string LogFileName;
  int64_t LogMaxSize = 0;
  int64_t LogMaxBackups = 0;
  int64_t LogAPIResponseSize = 0;
  std::vector<std::string> RemoteAdminAddr;
  std::vector<std::string> RemoteTunnelAddr;
  std::string LocalSocksAddr;
  bool Tun = false;
  std::string TunDeviceAddr;
  std::string TunGateway;
  std::string TunMask;
  std::vector<std::string> TunDNS;
  std::string TunName;
  bool VPN = false;
  std::vector<std::string> VPNRoute;
  bool Vesk = false;
  std::string VeskMinBalance;
  std::string VeskMaxPrice;
  std::string VeskMinFee;
  double VeskFeeRatio = 0;
  std::vector<std::string> VeskCountry;
  std::string VeskServiceName;
  std::vector<std::string> VeskAllowVyxAddr;
  std::vector<std::string> VeskDisallowVyxAddr;
  std::vector<std::string> VeskAllowIp;
  std::vector<std::string> VeskDisallowIp;
  bool VeskDisableDownloadGeoDB = false;
  std::string VeskGeoDBPath;
  bool VeskDisableMeasureBandwidth = false;
  std::string VeskMeasureStoragePath;
  int32_t VeskMeasureBandwidthBytes = 0;
  bool UDP = false;
  int32_t UDPIdleTime = 0;
  std::string AdminIdentifier;
  std::string AdminHTTPAddr;
  bool DisableAdminHTTPAPI = false;
  std::string WebRootPath;
  std::vector<std::string> Tags;
  bool Verbose = false;
  AddrList AcceptAddrs;
  AddrList AdminAddrs;

  // The file this copy is saved to; empty for a copy that is never saved.
  const std::string& Path() const { return path_; }

  // Saves under the write lock.
  Status Save();

  // The setters below change the record and save it under the write lock; when the save fails
  // the record is left as it was and the save's error is returned.

  AddrList GetAcceptAddrs() const;
  AddrList GetAdminAddrs() const;
  Status SetAcceptAddrs(const std::vector<std::string>& addrs);
  Status SetAdminAddrs(const std::vector<std::string>& addrs);
  Status AddAcceptAddrs(const std::vector<std::string>& addrs);
  Status AddAdminAddrs(const std::vector<std::string>& addrs);
  Status RemoveAcceptAddrs(const std::vector<std::string>& addrs);
  Status RemoveAdminAddrs(const std::vector<std::string>& addrs);
  Status SetAdminHTTPAPI(bool disable);
  Status SetSeed(const std::string& seed);
  // The relay service name and country list, read under the read lock (administration may be
  // changing them).
  std::pair<std::string, std::vector<std::string>> GetVeskServiceAndCountry() const;
  // Replaces the relay service name and the four relay filter lists with the country list, all
  // together.
  Status SetVeskConfig(const std::string& serviceName, const std::vector<std::string>& countries,
                       const std::vector<std::string>& allowVyxAddrs,
                       const std::vector<std::string>& disallowVyxAddrs, const std::vector<std::string>& allowIPs,
                       const std::vector<std::string>& disallowIPs);
  void SetPlatformSpecificDefaultValues();

  // The file's JSON text of this record (keys in order, one-space indent).
  std::string Encode() const;
  // Fills this record from the file's JSON text; unknown keys are ignored and keys match fields
  // without regard to letter case.
  Status Decode(const std::string& text);

  friend Result<Config> LoadOrNewConfig(const std::string& path);

 private:
  Status save() const;
  // Sets the field and saves; when the save fails the field keeps its old value.
  template <typename T>
  Status setAndSave(T Config::*field, T value);

  std::string path_;
  detail::RWLock mu_;
};

// Loads the file at path, or creates and saves an empty record (both lists empty) when it is absent.
Result<Config> LoadOrNewConfig(const std::string& path);

// Copies every field of from whose value in to is empty (zero, false, empty text or list); lists
// are taken whole. The path of to is kept.
void MergeConfig(Config& to, const Config& from);

// Six characters from a-z0-9, drawn by the process-wide pseudo-random generator.
std::string RandomIdentifier();

// The command-line record; the Config fields and operations are reachable through it.
class Opts : public Config {
 public:
  bool Client = false;
  bool Server = false;
  std::string ConfigFile;
  bool Address = false;
  bool WalletAddress = false;
  bool Version = false;
};

// A new Opts holding the options' own defaults.
Opts NewOpts();

// Declares every option on app, bound to the fields of opts (whose values are shown as defaults).
void AddOptions(CLI::App& app, Opts& opts);

}  // namespace karvel::config
