#pragma once
// A small HTTP(S) GET client for the relay marketplace's downloads: IP-range documents, the
// country database and the online country query. Redirects are followed (at most 10), the whole
// exchange is bounded by one time-out and by the caller's context, and the proxy settings of the
// environment are honoured (an http address through the proxy in absolute form, an https one
// through a CONNECT tunnel).
#include <chrono>
#include <cstdint>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "client/proxy_dial.h"

namespace karvel::relay::storage {

struct HttpGetOptions {
  // Bounds the whole request, redirects and body included; zero: no time-out of its own.
  std::chrono::milliseconds timeout{0};
  // When not empty, the body is streamed into this file (created or truncated) and not kept.
  std::string toFile{};
  // Largest body accepted.
  uint64_t maxBody = 64ull << 20;
  // Where the proxy settings are read: HTTP_PROXY for http and HTTPS_PROXY for https addresses,
  // NO_PROXY, never for loopback. None: the process environment.
  client::EnvLookup env{};
};

struct HttpResponse {
  int status = 0;
  std::string body;  // empty when streamed to a file
};

// Errors read "Get \"<url>\": <cause>"; a time-out is flagged as one.
awaitable<Result<HttpResponse>> HttpGet(Context ctx, std::string url, HttpGetOptions opts);

}  // namespace karvel::relay::storage
