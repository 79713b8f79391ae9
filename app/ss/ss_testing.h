#pragma once
// Helpers shared by the proxy core's tests: loopback socket pairs, free ports and a capture of the
// verbose log.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/ss/vlog.h"
#include "base/asio.h"

namespace karvel::ss::testing {

inline awaitable<std::pair<tcp::socket, tcp::socket>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  auto ep = acc.local_endpoint();
  auto connect = client.async_connect(ep, asio::use_awaitable);
  auto accept = acc.async_accept(asio::use_awaitable);
  auto both = std::move(connect) && std::move(accept);
  auto server = co_await std::move(both);
  co_return std::make_pair(std::move(client), std::move(server));
}

// A port that was free a moment ago on 127.0.0.1 (for TCP and UDP alike).
inline uint16_t FreePort() {
  asio::io_context io;
  for (;;) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = a.local_endpoint().port();
    udp::socket u(io);
    ErrorCode ec;
    u.open(udp::v4(), ec);
    u.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
}

inline std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Collects the verbose log for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }

  size_t Count(std::string_view needle) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Waits (bounded) until at least n lines contain needle.
  bool WaitFor(std::string_view needle, size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t c = 0;
      for (const auto& l : lines_) c += l.find(needle) != std::string::npos;
      return c >= n;
    });
  }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace karvel::ss::testing
