#pragma once
// The administration HTTP server's connection handling: every connection gets time limits for
// reading a request (so a client that sends its request slowly, or not at all, gives its thread
// back), and open connections are capped (one more is answered 503 at once instead of waiting in
// an unbounded queue).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/admin/web_limits.h"

namespace karvel::admin {

// Whether a request's Host header names this server: a loopback name or address, or the host
// it listens on (when it listens on every address: any address, but never another name). A page
// served under a name that its owner points at this machine (DNS rebinding) names that name.
bool HostAllowed(const std::string& hostHeader, const std::string& listenHost);

// Whether a Content-Type is JSON ("application/json", parameters allowed).
bool IsJSONContentType(const std::string& contentType);

// Whether path, once every symbolic link is followed, still lies inside root. A path that does
// not exist counts as inside (it is not served either way).
bool InsideRoot(const std::string& root, const std::string& path);

class LimitedServer : public httplib::Server {
 public:
  explicit LimitedServer(WebLimits limits);

 private:
  class Pool;
  bool process_and_close_socket(socket_t sock) override;
  void refuse(socket_t sock);

  WebLimits limits_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace karvel::admin
