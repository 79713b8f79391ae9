#pragma once
// Loopback stand-ins for the geolocation sources: an HTTP server that serves an AWS-style and a
// GCP-style IP-range document, a country database file and the online IP-to-country query, each
// with fault knobs. It runs on its own threads, so tests may block on it from anywhere.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace karvel::geostand {

enum class Route { AWS, GCP, CountryDB, IP2C };

// What the server does to the requests of one route instead of answering normally.
struct RouteFault {
  // Answer this status with this body (a JSON error object, say) when status is not 0.
  int status = 0;
  std::string body{};
  // Answer 200 with an empty body.
  bool empty = false;
  // Hold the request until ReleaseHangs or Close.
  bool hang = false;
  // How many requests the fault hits; negative: every request.
  int times = -1;
};

class GeoServer {
 public:
  static Result<std::unique_ptr<GeoServer>> Start();
  ~GeoServer();  // Close
  GeoServer(const GeoServer&) = delete;
  GeoServer& operator=(const GeoServer&) = delete;

  uint16_t Port() const;
  // The download address of a route ("http://127.0.0.1:port/aws-ip.json" and so on); the
  // online query's address takes the IP as its last path element.
  std::string URL(Route r) const;

  void SetAWS(std::string document);
  void SetGCP(std::string document);
  // Raw bytes served as the country database (a corrupt database is just other bytes).
  void SetCountryDB(std::string bytes);
  // The online query's reply for one IP path element, and for every other one.
  void SetIP2C(const std::string& ip, std::string reply);
  void SetIP2CDefault(std::string reply);

  void SetFault(Route r, RouteFault f);
  void ClearFaults();
  void ReleaseHangs();

  int Requests(Route r) const;
  // The request paths of a route, in order.
  std::vector<std::string> Paths(Route r) const;
  // Waits until at least n requests of the route arrived; false after timeout.
  bool WaitForRequests(Route r, int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Requests of the route currently held by a hang fault.
  int Hanging(Route r) const;

  void Close();

  struct Impl;

 private:
  explicit GeoServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct Range {
  std::string prefix;  // IPv4 CIDR text
  std::string region;  // AWS region or GCP scope
};
// Range documents in their publishers' shapes.
std::string AWSDocument(const std::vector<Range>& ranges);
std::string GCPDocument(const std::vector<Range>& ranges);

// Writes a country database with a real MaxMind DB writer: each pair is a network and the ISO
// country code of its record (empty: a record without a code).
Status WriteCountryDB(const std::string& path, const std::vector<std::pair<std::string, std::string>>& networks);
// The bytes of such a database.
Result<std::string> CountryDBBytes(const std::vector<std::pair<std::string, std::string>>& networks);

}  // namespace karvel::geostand
