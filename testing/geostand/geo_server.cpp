/*
 * Runs an HTTP server on a loopback port whose answers tests can change while it runs, and builds
 * the documents and database bytes it serves. A request is first recorded, then offered to its
 * route's fault, and answered from the stored bodies or replies only when no fault took it.
 * Handlers and the setters called by tests share one Impl, with a single mutex and condition
 * variable behind recording, waiting and holding. Start must bind before it launches the listening
 * thread, and Close must wake held requests before it joins that thread.
 */
#include "testing/geostand/geo_server.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace karvel::geostand {

namespace {
// Indexed by Route, so the order must match the enum. The last entry keeps its trailing slash
// because the address goes after it.
constexpr std::array<const char*, 4> kPaths{"/aws-ip.json", "/gcp-ip.json", "/geolite2-country.mmdb", "/ip2c/"};
size_t Index(Route r) { return static_cast<size_t>(r); }
}  // namespace

struct GeoServer::Impl {
  httplib::Server svr;
  std::thread thread;
  int port = 0;

  // Guards the fields below it. The port needs no lock: it is set before the listening thread
  // starts and stays the same afterwards.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Counts ReleaseHangs calls. A held request waits for this number to change, so no flag has to
  // be reset between releases.
  uint64_t releases = 0;
  // One body for each file route. IP2C has index 3 and no entry here, so it must not go through
  // ServeFile.
  std::array<std::string, 3> bodies{};
  std::map<std::string, std::string> ip2c;
  std::string ip2cDefault = "0";
  std::array<std::optional<RouteFault>, 4> faults{};
  std::array<std::vector<std::string>, 4> paths{};
  std::array<int, 4> hanging{};

  // Applies the route's fault; true when the request is answered by it.
  bool Fault(Route r, httplib::Response& res) {
    std::unique_lock lk(mu);
    auto& f = faults[Index(r)];
    // A count that has run down to 0 leaves the fault in place but inert: with times = 2, two
    // requests are hit and the third is answered normally.
    if (!f || f->times == 0) return false;
    RouteFault fault = *f;
    // Spent before any waiting, because the wait gives up the mutex. With times = 1 and hang set,
    // a second request passes while the first is still held. Negative counts are left alone and so
    // never run out.
    if (f->times > 0) --f->times;
    // When several knobs are set, hang wins over status, and status wins over empty.
    if (fault.hang) {
      // Only a release that comes after this point frees the request. If releases is 3 here, the
      // next ReleaseHangs makes it 4 and wakes it, while a request held after that remembers 4 and
      // waits for 5.
      uint64_t seen = releases;
      ++hanging[Index(r)];
      cv.notify_all();
      cv.wait(lk, [&] { return closed || releases != seen; });
      --hanging[Index(r)];
      res.status = 503;
      return true;
    }
    if (fault.status != 0) {
      res.status = fault.status;
      res.set_content(fault.body, "application/json");
      return true;
    }
    if (fault.empty) {
      res.status = 200;
      res.set_content("", "text/plain");
      return true;
    }
    return false;
  }

  void Record(Route r, const std::string& path) {
    std::lock_guard lk(mu);
    paths[Index(r)].push_back(path);
    // The condition variable is shared by waiters with different conditions, so all are woken and
    // each checks its own.
    cv.notify_all();
  }

  void ServeFile(Route r, const httplib::Request& req, httplib::Response& res, const char* type) {
    // Recorded before the fault is applied, so failed and held requests count as arrived too.
    Record(r, req.path);
    if (Fault(r, res)) return;
    std::string body;
    {
      std::lock_guard lk(mu);
      // Copied under the lock, so a setter running at the same time cannot change the body while
      // the response is filled.
      body = bodies[Index(r)];
    }
    res.status = 200;
    res.set_content(body, type);
  }
};

Result<std::unique_ptr<GeoServer>> GeoServer::Start() {
  auto impl = std::make_shared<Impl>();
  // Handlers capture a raw pointer, since a shared_ptr stored inside the server that Impl owns
  // would form a cycle. It stays valid because Close joins the listening thread before Impl is
  // released.
  Impl* p = impl.get();
  impl->svr.Get(kPaths[0], [p](const httplib::Request& req, httplib::Response& res) {
    p->ServeFile(Route::AWS, req, res, "application/json");
  });
  impl->svr.Get(kPaths[1], [p](const httplib::Request& req, httplib::Response& res) {
    p->ServeFile(Route::GCP, req, res, "application/json");
  });
  impl->svr.Get(kPaths[2], [p](const httplib::Request& req, httplib::Response& res) {
    p->ServeFile(Route::CountryDB, req, res, "application/octet-stream");
  });
  impl->svr.Get(R"(/ip2c/(.*))", [p](const httplib::Request& req, httplib::Response& res) {
    p->Record(Route::IP2C, req.path);
    if (p->Fault(Route::IP2C, res)) return;
    std::string ip = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
    std::string reply;
    {
      std::lock_guard lk(p->mu);
      auto it = p->ip2c.find(ip);
      reply = it != p->ip2c.end() ? it->second : p->ip2cDefault;
    }
    res.status = 200;
    res.set_content(reply, "text/plain");
  });
  // Binding here, not on the thread, means the port is known and a bind failure can be returned
  // before Start hands out the server.
  impl->port = impl->svr.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return Fail(std::string("geostand: cannot bind a loopback port"));
  impl->thread = std::thread([p] { p->svr.listen_after_bind(); });
  return std::unique_ptr<GeoServer>(new GeoServer(std::move(impl)));
}

GeoServer::~GeoServer() { Close(); }

void GeoServer::Close() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    // Set before the server is stopped, because stopping waits for running handlers and a held one
    // would otherwise never finish. Requests that meet a hang fault after this return at once with
    // 503.
    impl_->closed = true;
    impl_->cv.notify_all();
  }
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t GeoServer::Port() const { return static_cast<uint16_t>(impl_->port); }

std::string GeoServer::URL(Route r) const {
  std::string base = "http://127.0.0.1:" + std::to_string(impl_->port) + kPaths[Index(r)];
  if (r == Route::IP2C) base.pop_back();  // "…/ip2c": the caller appends "/<ip>"
  return base;
}

void GeoServer::SetAWS(std::string document) {
  std::lock_guard lk(impl_->mu);
  impl_->bodies[Index(Route::AWS)] = std::move(document);
}
void GeoServer::SetGCP(std::string document) {
  std::lock_guard lk(impl_->mu);
  impl_->bodies[Index(Route::GCP)] = std::move(document);
}
void GeoServer::SetCountryDB(std::string bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->bodies[Index(Route::CountryDB)] = std::move(bytes);
}
void GeoServer::SetIP2C(const std::string& ip, std::string reply) {
  std::lock_guard lk(impl_->mu);
  impl_->ip2c[ip] = std::move(reply);
}
void GeoServer::SetIP2CDefault(std::string reply) {
  std::lock_guard lk(impl_->mu);
  impl_->ip2cDefault = std::move(reply);
}

void GeoServer::SetFault(Route r, RouteFault f) {
  std::lock_guard lk(impl_->mu);
  // Replaces the whole fault, including what was left of its count. Requests already held are not
  // freed by this or by ClearFaults; they wait for ReleaseHangs or Close.
  impl_->faults[Index(r)] = std::move(f);
}

void GeoServer::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  for (auto& f : impl_->faults) f.reset();
}

void GeoServer::ReleaseHangs() {
  std::lock_guard lk(impl_->mu);
  ++impl_->releases;
  impl_->cv.notify_all();
}

int GeoServer::Requests(Route r) const {
  std::lock_guard lk(impl_->mu);
  // Counts from the start of the server, as recorded paths are not cleared. Callers that want new
  // requests must compare with an earlier count.
  return static_cast<int>(impl_->paths[Index(r)].size());
}

std::vector<std::string> GeoServer::Paths(Route r) const {
  std::lock_guard lk(impl_->mu);
  return impl_->paths[Index(r)];
}

bool GeoServer::WaitForRequests(Route r, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // The condition is tested before waiting, so requests that arrived earlier satisfy it
  // immediately.
  return impl_->cv.wait_for(lk, timeout, [&] { return static_cast<int>(impl_->paths[Index(r)].size()) >= n; });
}

int GeoServer::Hanging(Route r) const {
  std::lock_guard lk(impl_->mu);
  // A request is recorded and held under separate locks, so it may show in Requests shortly before
  // it shows here.
  return impl_->hanging[Index(r)];
}

namespace {

std::string Document(const std::vector<Range>& ranges, bool aws) {
  nlohmann::ordered_json doc;
  // Created as an array so that no ranges give "[]" and not null. The ordered JSON type keeps keys
  // in the order they are inserted.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : ranges) {
    if (aws) {
      list.push_back({{"ip_prefix", r.prefix}, {"region", r.region}, {"service", "AMAZON"},
                      {"network_border_group", r.region}});
    } else {
      list.push_back({{"ipv4Prefix", r.prefix}, {"service", "Google Cloud"}, {"scope", r.region}});
    }
  }
  doc["syncToken"] = "1700000000";
  doc[aws ? "createDate" : "creationTime"] = aws ? "2026-12-01-00-00-00" : "2026-12-01T00:00:00.000000";
  doc["prefixes"] = std::move(list);
  if (aws) doc["ipv6_prefixes"] = nlohmann::ordered_json::array();
  return doc.dump(2);
}

}  // namespace

std::string AWSDocument(const std::vector<Range>& ranges) { return Document(ranges, true); }
std::string GCPDocument(const std::vector<Range>& ranges) { return Document(ranges, false); }

Status WriteCountryDB(const std::string& path, const std::vector<std::pair<std::string, std::string>>& networks) {
  std::vector<std::string> args{"perl", KARVEL_WRITE_MMDB_SCRIPT, path};
  for (const auto& [net, code] : networks) args.push_back(net + "=" + code);
  std::vector<char*> argv;
  // Pointers are taken only once args is complete, since a later push_back could move the strings
  // and leave them dangling. The list must end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself and does not report through errno.
  if (int rc = posix_spawnp(&pid, "perl", nullptr, nullptr, argv.data(), environ); rc != 0) {
    return Fail(Errorf("geostand: cannot start perl: {}", rc));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait, which is then repeated so the child is still reaped.
    if (errno != EINTR) return Fail(std::string("geostand: waitpid failed"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(std::string("geostand: the database writer failed (is libmaxmind-db-writer-perl installed?)"));
  }
  return {};
}

Result<std::string> CountryDBBytes(const std::vector<std::pair<std::string, std::string>>& networks) {
  char tmpl[] = "/tmp/karvel-geostand-XXXXXX";
  // mkstemp replaces the X characters in place and creates the file, which reserves the name. The
  // descriptor is not needed, as the writer opens the file by path.
  int fd = mkstemp(tmpl);
  if (fd < 0) return Fail(std::string("geostand: mkstemp failed"));
  ::close(fd);
  std::string path = tmpl;
  auto st = WriteCountryDB(path, networks);
  if (!st) {
    ::unlink(path.c_str());
    return Fail(st.error());
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path.c_str());
  return ss.str();
}

}  // namespace karvel::geostand
