// Connections that end before their first bytes are complete (a cut address, a lone salt, a reset,
// nothing at all after a while) are released by both proxy halves: after a thousand of them the
// process holds no more open descriptors than before.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/ss/cipher.h"
#include "app/ss/ss.h"
#include "app/ss/ss_testing.h"
#include "base/runtime.h"
#include "base/task.h"

namespace karvel::ss {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::RunProxy;
using testing::TestIp;
using testing::TestLoopback;
using testing::TestPort;
using testing::WaitListening;

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits (bounded) until at most limit descriptors are open; returns the last count.
size_t WaitDescriptorsAtMost(size_t limit) {
  size_t n = OpenDescriptors();
  for (int i = 0; i < 600 && n > limit; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = OpenDescriptors();
  }
  return n;
}

struct Shape {
  const char* name;
  Bytes first;  // what the client sends before it goes away
  bool reset;   // go away with a reset instead of a FIN
};

// Sends each shape in turn, n connections in all, each closed at once.
void EarlyClose(uint16_t port, const std::vector<Shape>& shapes, int n) {
  asio::io_context io;
  for (int i = 0; i < n; ++i) {
    const Shape& s = shapes[static_cast<size_t>(i) % shapes.size()];
    tcp::socket c(io);
    c.connect(tcp::endpoint(TestIp(), port));
    if (!s.first.empty()) asio::write(c, asio::buffer(s.first));
    if (s.reset) c.set_option(asio::socket_base::linger(true, 0));
    c.close();
  }
}

// Opens n connections that send nothing, holds them until the proxy is waiting on their first
// bytes, then closes them all: what a tunnel does when sessions open and close at once.
void HeldThenClosed(uint16_t port, int n) {
  asio::io_context io;
  std::vector<tcp::socket> held;
  for (int i = 0; i < n; ++i) {
    held.emplace_back(io);
    held.back().connect(tcp::endpoint(TestIp(), port));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& c : held) c.close();
}

Bytes Random(size_t n) {
  Bytes b(n);
  RandomBytes(b);
  return b;
}

TEST(EarlyCloseTest, ThousandEarlyClosedConnectionsLeaveNoDescriptors) {
  const Bytes cut_name = {3, 16, 'a', 'b', 'c'};  // a name of 16 bytes, 3 of them sent
  const Bytes cut_ipv4 = {1, 127, 0};
  struct Case {
    const char* what;
    Config cfg;
    uint16_t port;
    std::vector<Shape> shapes;
  };
  auto remote = [](const char* cipher) {
    Config c;
    c.Server = TestLoopback(TestPort());
    c.Cipher = cipher;
    c.Password = "early";
    c.TCP = true;
    return c;
  };
  auto socks = [] {
    Config c;
    c.Socks = TestLoopback(TestPort());
    c.Client = TestLoopback(TestPort());  // never reached: no request completes
    c.DefaultClient = c.Client;
    c.Cipher = "aes-128-gcm";
    c.Password = "early";
    c.TCP = true;
    return c;
  };
  std::vector<Case> cases;
  // aes-128-gcm: a 16-byte salt, then an 18-byte sealed length.
  cases.push_back({"remote aes-128-gcm", remote("aes-128-gcm"), 0,
                   {{"nothing", {}, false},
                    {"part of the salt", Random(9), false},
                    {"salt and part of a header", Random(20), false},
                    {"salt and part of a header, reset", Random(20), true},
                    {"a header that fails", Random(40), false}}});
  cases.push_back({"remote dummy", remote("dummy"), 0,
                   {{"nothing", {}, false},
                    {"cut name", cut_name, false},
                    {"cut ipv4", cut_ipv4, false},
                    {"cut name, reset", cut_name, true}}});
  cases.push_back({"socks", socks(), 0,
                   {{"nothing", {}, false},
                    {"cut greeting", {5, 2, 0}, false},
                    {"cut request", {5, 1, 0, 5, 1, 0, 3, 20, 'x'}, false},
                    {"cut request, reset", {5, 1, 0, 5, 1, 0, 1, 10}, true}}});

  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime rt(2);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::promise<Status> done;
    auto result = done.get_future();
    const std::string listen = c.cfg.Socks.empty() ? c.cfg.Server : c.cfg.Socks;
    c.port = static_cast<uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
    Spawn(rt.MakeStrand(), RunProxy(c.cfg, ctx, &done), "proxy");
    ASSERT_TRUE(WaitListening(c.port));
    const size_t before = OpenDescriptors();
    EarlyClose(c.port, c.shapes, 1000);
    HeldThenClosed(c.port, 30);
    // A few may be in flight for a moment; a leak would keep hundreds.
    size_t after = WaitDescriptorsAtMost(before + 2);
    EXPECT_LE(after, before + 2) << "open descriptors before " << before << ", after " << after;
    cancel();
    EXPECT_FALSE(result.get());
  }
}

}  // namespace
}  // namespace karvel::ss
