#pragma once
// Helpers shared by the proxy core's tests: loopback socket pairs, free ports and a capture of the
// verbose log.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/ss/ss.h"
#include "app/ss/vlog.h"
#include "base/asio.h"

extern char** environ;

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

// The loopback address that this test process listens on: one of 127.0.0.0/8 drawn at random,
// so that test programs running side by side cannot take each other's "free" ports.
inline const asio::ip::address& TestIp() {
  static const asio::ip::address ip = [] {
    std::random_device rd;
    for (int i = 0; i < 10; ++i) {
      asio::ip::address_v4::bytes_type b{127, static_cast<uint8_t>(1 + rd() % 254),
                                         static_cast<uint8_t>(rd() % 256), static_cast<uint8_t>(1 + rd() % 254)};
      asio::ip::address a = asio::ip::address_v4(b);
      asio::io_context io;
      ErrorCode ec;
      tcp::acceptor probe(io);
      probe.open(tcp::v4(), ec);
      if (!ec) probe.bind(tcp::endpoint(a, 0), ec);
      if (!ec) return a;
    }
    return asio::ip::make_address("127.0.0.1");
  }();
  return ip;
}

inline std::string TestHost() { return TestIp().to_string(); }

// A port that was free a moment ago on ip (for TCP and UDP alike).
inline uint16_t FreePortOn(const asio::ip::address& ip) {
  asio::io_context io;
  for (;;) {
    tcp::acceptor a(io, tcp::endpoint(ip, 0));
    uint16_t port = a.local_endpoint().port();
    udp::socket u(io);
    ErrorCode ec;
    u.open(udp::v4(), ec);
    u.bind(udp::endpoint(ip, port), ec);
    if (!ec) return port;
  }
}

// On 127.0.0.1.
inline uint16_t FreePort() { return FreePortOn(asio::ip::make_address("127.0.0.1")); }
inline std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// On TestIp(): what a test should listen on when the port is handed to a listener only later.
inline uint16_t TestPort() { return FreePortOn(TestIp()); }
inline std::string TestLoopback(uint16_t port) { return TestHost() + ":" + std::to_string(port); }

// The SOCKS5 form of TestIp():port.
inline std::vector<uint8_t> TestAddrBytes(uint16_t port) {
  auto b = TestIp().to_v4().to_bytes();
  return {1, b[0], b[1], b[2], b[3], static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
}

// Waits (bounded) until something accepts TCP connections on TestIp():port.
inline bool WaitListening(uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    ErrorCode ec;
    s.connect(tcp::endpoint(TestIp(), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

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

// Runs the proxy until ctx ends and hands its result to done (for tests that start it on a strand).
inline awaitable<void> RunProxy(Config cfg, Context ctx, std::promise<Status>* done) {
  auto st = co_await Start(std::move(cfg), ctx);
  done->set_value(std::move(st));
}

// A program run for a test, ended (SIGTERM, then waited for) with the object.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), ::environ) != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool Ok() const { return pid_ > 0; }
  // True while the process has not exited.
  bool Running() {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace karvel::ss::testing
