// The remote half's refused local ports: which addresses count as this host, and that a refused
// target is never dialled while others still are.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <string>
#include <vector>

#include "app/ss/ss.h"
#include "app/ss/ss_testing.h"
#include "base/runtime.h"
#include "base/task.h"

namespace karvel::ss {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::RunProxy;
using testing::FreePort;
using testing::LogCapture;
using testing::Loopback;

TEST(RefusedLocalPorts, WhichTargetsAreThisHost) {
  const std::vector<uint16_t> ports{8000, 1234};
  struct Case {
    const char* ip;
    uint16_t port;
    bool refused;
  };
  const Case cases[] = {
      {"127.0.0.1", 8000, true},
      {"127.0.0.1", 1234, true},
      {"127.0.0.1", 8001, false},
      {"127.1.2.3", 8000, true},
      {"0.0.0.0", 8000, true},
      {"::1", 8000, true},
      {"::", 1234, true},
      {"::ffff:127.0.0.1", 8000, true},
      {"192.0.2.7", 8000, false},  // documentation range: never one of this host's addresses
      {"2001:db8::1", 8000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
    EXPECT_EQ(IsRefusedLocalTarget(ports, asio::ip::make_address(c.ip), c.port), c.refused);
  }
  // With an empty port list even loopback is not refused.
  EXPECT_FALSE(IsRefusedLocalTarget({}, asio::ip::make_address("127.0.0.1"), 8000));
}

// A blocking loopback connection with a receive time-out, so no step can hang.
tcp::socket Dial(asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Builds the target header that opens a stream: a type byte, the address, then the port with its
// high byte first. Port 8000 is 0x1F40, so it ends in 31, 64.
Bytes TargetAddr(const std::string& host, uint16_t port) {
  Bytes b;
  ErrorCode bad;
  // The error code overload reports a name such as "localhost" as a failure instead of throwing,
  // and that failure selects the name form.
  auto ip = asio::ip::make_address_v4(host, bad);
  if (!bad) {
    b.push_back(1);
    auto bytes = ip.to_bytes();
    b.insert(b.end(), bytes.begin(), bytes.end());
  } else {
    b.push_back(3);
    // The length is a single byte, so a name must not exceed 255 bytes.
    b.push_back(static_cast<uint8_t>(host.size()));
    b.insert(b.end(), host.begin(), host.end());
  }
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port & 0xff));
  return b;
}

TEST(RefusedLocalPorts, RemoteHalfNeverDialsThem) {
  Runtime rt(2);
  // This context is never run, since every operation on its sockets here is synchronous.
  asio::io_context io;
  tcp::acceptor refused(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor allowed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t refusedPort = refused.local_endpoint().port();
  const uint16_t allowedPort = allowed.local_endpoint().port();
  const uint16_t serverPort = FreePort();

  Config cfg;
  cfg.Server = Loopback(serverPort);
  cfg.Cipher = "dummy";
  cfg.TCP = true;
  cfg.Verbose = true;
  // The proxy's own listening port is listed too, for the last refused target below.
  cfg.RefusedLocalPorts = {refusedPort, serverPort};
  LogCapture logs;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<Status> done;
  auto result = done.get_future();
  Spawn(rt.MakeStrand(), RunProxy(cfg, ctx, &done), "proxy");
  bool up = false;
  // The proxy starts asynchronously, so connecting is retried up to 400 times with 25 ms pauses,
  // about 10 seconds of waiting.
  for (int i = 0; i < 400 && !up; ++i) {
    try {
      Dial(io, serverPort);
      up = true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_TRUE(up);

  // Refused: by address, by a name that resolves to this host, and the remote half's own port.
  const std::pair<std::string, uint16_t> refusedTargets[] = {
      {"127.0.0.1", refusedPort}, {"localhost", refusedPort}, {"127.0.0.1", serverPort}};
  for (const auto& [host, port] : refusedTargets) {
    SCOPED_TRACE(host + ":" + std::to_string(port));
    // Earlier targets log the same text, so each round waits for one more occurrence than it
    // started with.
    size_t before = logs.Count("target refused");
    auto s = Dial(io, serverPort);
    Bytes req = TargetAddr(host, port);
    req.insert(req.end(), {'p', 'i', 'n', 'g'});
    asio::write(s, asio::buffer(req));
    // The remote half closes without relaying anything.
    std::array<uint8_t, 16> buf{};
    ErrorCode ec;
    s.read_some(asio::buffer(buf), ec);
    // Closing a TCP socket with unread input can send a reset instead of an orderly end, so either
    // result counts as closed.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_TRUE(logs.WaitFor("target refused", before + 1)) << logs.All();
  }
  // The kernel queues completed connections even before accept is called, so an earlier dial would
  // show up here. Non-blocking mode makes an empty queue return would_block instead of waiting.
  refused.non_blocking(true);
  ErrorCode ec;
  tcp::socket none(io);
  refused.accept(none, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a refused target was dialled";

  // Any other port of this host is still reached.
  auto s = Dial(io, serverPort);
  Bytes req = TargetAddr("127.0.0.1", allowedPort);
  req.insert(req.end(), {'p', 'i', 'n', 'g'});
  asio::write(s, asio::buffer(req));
  tcp::socket in(io);
  allowed.accept(in);
  timeval tv{10, 0};
  ::setsockopt(in.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::array<uint8_t, 4> got{};
  asio::read(in, asio::buffer(got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "ping");

  cancel();
  // Waits for the proxy to finish after the cancel, while the promise it reports to is still
  // alive. A false status means no error.
  EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace karvel::ss
