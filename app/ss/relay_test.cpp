// The local half in-process on the per-core connection contexts, the remote half as a process (one
// process's own salts are refused when they come back), relaying to an echo target: the bytes
// arrive intact, and connections that go quiet give their relay buffers back.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ss/buffers.h"
#include "app/ss/ss.h"
#include "app/ss/ss_testing.h"
#include "base/runtime.h"
#include "base/task.h"

namespace karvel::ss {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::TestAddrBytes;
using testing::TestIp;
using testing::TestLoopback;
using testing::TestPort;
using testing::Process;
using testing::WaitListening;

// Echoes every connection on its own thread until the peer ends it. The connection threads are
// joined before the context their sockets belong to goes away.
class EchoTarget {
 public:
  EchoTarget() : acc_(io_, tcp::endpoint(TestIp(), 0)) {
    port_ = acc_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        ErrorCode ec;
        auto s = std::make_shared<tcp::socket>(io_);
        acc_.accept(*s, ec);
        if (ec || stop_) return;
        std::lock_guard lk(mu_);
        socks_.push_back(s);
        conns_.emplace_back([s] {
          std::vector<uint8_t> buf(64 * 1024);
          for (;;) {
            ErrorCode e;
            size_t n = s->read_some(asio::buffer(buf), e);
            if (e) break;
            asio::write(*s, asio::buffer(buf.data(), n), e);
            if (e) break;
          }
        });
      }
    });
  }
  ~EchoTarget() {
    stop_ = true;
    ErrorCode ec;
    tcp::socket poke(io_);
    poke.connect(acc_.local_endpoint(), ec);
    thread_.join();
    std::lock_guard lk(mu_);
    // Wakes connection threads still blocked in a read; each socket is closed by its last owner.
    for (auto& s : socks_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : conns_) t.join();
  }
  uint16_t Port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> socks_;
  std::vector<std::thread> conns_;
};

// The remote half as a process, the local half in this one with the runtime's connection pool.
class BothHalves {
 public:
  BothHalves(Runtime& rt, const std::string& cipher)
      : server_port_(TestPort()),
        remote_({KARVEL_SS_PROXY_PATH, "--server", TestLoopback(server_port_), "--cipher", cipher, "--password",
                 "relay test"}) {
    socks_port_ = TestPort();
    Config cfg;
    cfg.Cipher = cipher;
    cfg.Password = "relay test";
    cfg.TCP = true;
    cfg.Client = TestLoopback(server_port_);
    cfg.DefaultClient = cfg.Client;
    cfg.Socks = TestLoopback(socks_port_);
    cfg.UDPTimeout = std::chrono::hours(1);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    result_ = done_.get_future();
    Spawn(rt.MakeStrand(), Run(std::move(cfg), ctx, &done_, &rt.Connections()), "start");
  }
  ~BothHalves() {
    cancel_();
    result_.wait();
  }
  bool Ready() { return WaitListening(server_port_) && WaitListening(socks_port_); }
  uint16_t SocksPort() const { return socks_port_; }

 private:
  static awaitable<void> Run(Config cfg, Context ctx, std::promise<Status>* done, IoPool* pool) {
    auto st = co_await Start(std::move(cfg), ctx, pool);
    done->set_value(std::move(st));
  }
  uint16_t server_port_ = 0;
  Process remote_;
  uint16_t socks_port_ = 0;
  CancelFunc cancel_;
  std::promise<Status> done_;
  std::future<Status> result_;
};

// A SOCKS5 CONNECT to TestIp():port, blocking.
bool SocksConnect(tcp::socket& s, uint16_t socks_port, uint16_t port) {
  ErrorCode ec;
  s.connect(tcp::endpoint(TestIp(), socks_port), ec);
  if (ec) return false;
  Bytes req = {5, 1, 0, 5, 1, 0};
  auto addr = TestAddrBytes(port);
  req.insert(req.end(), addr.begin(), addr.end());
  asio::write(s, asio::buffer(req), ec);
  uint8_t ans[2 + 10];
  if (!ec) asio::read(s, asio::buffer(ans), ec);
  return !ec && ans[1] == 0 && ans[3] == 0;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 13));
  return b;
}

// Writes data and reads it back through the echo target at once (a writer thread, so neither
// side's socket buffers fill up and stall the other).
bool EchoesIntact(tcp::socket& s, const Bytes& data) {
  std::thread writer([&] {
    ErrorCode ec;
    asio::write(s, asio::buffer(data), ec);
  });
  Bytes back(data.size());
  ErrorCode ec;
  asio::read(s, asio::buffer(back), ec);
  writer.join();
  return !ec && back == data;
}

// Waits (bounded, generously) until no stream holds a relay buffer.
bool BuffersAllGivenBack() {
  for (int i = 0; i < 400; ++i) {
    if (RelayBuffersHeld() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class RelayTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RelayTest, IdleConnectionsGiveTheirBuffersBackAndTakeThemAgain) {
  Runtime rt(2);
  EchoTarget echo;
  BothHalves proxy(rt, GetParam());
  ASSERT_TRUE(proxy.Ready());
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> conns;
  for (int i = 0; i < 6; ++i) {
    conns.push_back(std::make_unique<tcp::socket>(io));
    ASSERT_TRUE(SocksConnect(*conns.back(), proxy.SocksPort(), echo.Port())) << i;
    ASSERT_TRUE(EchoesIntact(*conns.back(), Pattern(300 * 1024 + i, static_cast<uint8_t>(i)))) << i;
  }
  // Six open connections, each with a stream on both halves, all quiet.
  EXPECT_TRUE(BuffersAllGivenBack()) << RelayBuffersHeld() << " buffers still held";
  for (size_t i = 0; i < conns.size(); ++i) {
    ASSERT_TRUE(EchoesIntact(*conns[i], Pattern(1 << 20, static_cast<uint8_t>(40 + i)))) << i;
  }
  EXPECT_TRUE(BuffersAllGivenBack()) << RelayBuffersHeld() << " buffers still held";
  for (auto& c : conns) c->close();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, RelayTest,
                         ::testing::Values("chacha20-ietf-poly1305", "aes-128-gcm", "dummy"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace karvel::ss
