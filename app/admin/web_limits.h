#pragma once
// Limits of the administration HTTP server.
#include <chrono>
#include <cstddef>

namespace karvel::admin {

struct WebLimits {
  // Reading one request (line, headers and body) may take this long in all...
  std::chrono::milliseconds requestTimeout{10000};
  // ...and each read or write may wait this long for the peer.
  std::chrono::milliseconds ioTimeout{5000};
  // An idle kept-alive connection is closed after this long.
  std::chrono::milliseconds keepAliveTimeout{5000};
  // Connections served at once; one more is refused with 503.
  std::size_t maxConnections = 32;
  // Largest request body taken; a longer one is refused (413) before it is read.
  std::size_t maxBody = 1 << 20;
};

}  // namespace karvel::admin
