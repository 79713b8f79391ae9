// curl -> local half (SOCKS5) -> remote half -> HTTP server, each half a real process, all on
// loopback, for every cipher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/ss/ss_testing.h"

extern char** environ;

namespace karvel::ss {
namespace {

using testing::TestPort;
using testing::TestLoopback;
using testing::TestAddrBytes;
using testing::TestIp;
using testing::Process;
using testing::WaitListening;

// Runs a program to its end; returns its exit status and standard output.
std::pair<int, std::string> RunCapture(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0) return {-1, ""};
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}


std::string BigBody() {
  std::string s;
  s.reserve(3 << 20);
  uint32_t x = 2463534242u;
  while (s.size() < (3u << 20) + 12345) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(static_cast<char>(x));
  }
  return s;
}

TEST(ProxyE2ETest, CurlThroughBothHalvesForEveryCipher) {
  const std::string big = BigBody();
  httplib::Server http;
  http.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello through the proxy", "text/plain");
  });
  http.Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  int http_port = http.bind_to_any_port("127.0.0.1");
  ASSERT_GT(http_port, 0);
  std::thread http_thread([&http] { http.listen_after_bind(); });

  for (const char* cipher : {"dummy", "chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm"}) {
    SCOPED_TRACE(cipher);
    uint16_t remote_port = TestPort();
    uint16_t socks_port = TestPort();
    while (socks_port == remote_port) socks_port = TestPort();
    Process remote({KARVEL_SS_PROXY_PATH, "--server", TestLoopback(remote_port), "--cipher", cipher, "--password",
                    "e2e-secret"});
    Process local({KARVEL_SS_PROXY_PATH, "--socks", TestLoopback(socks_port), "--client", TestLoopback(remote_port),
                   "--cipher", cipher, "--password", "e2e-secret"});
    ASSERT_TRUE(remote.Ok() && local.Ok());
    ASSERT_TRUE(WaitListening(remote_port));
    ASSERT_TRUE(WaitListening(socks_port));

    // --socks5-hostname: the name goes through the proxy and the remote half resolves it.
    const std::string socks = TestLoopback(socks_port);
    const std::string base = "http://localhost:" + std::to_string(http_port);
    auto [rc, body] = RunCapture({"curl", "-sS", "--max-time", "20", "--socks5-hostname", socks, base + "/hello"});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(body, "hello through the proxy");

    // Several megabytes: many chunks each way, and the relay's zero-copy paths under load.
    auto [rc2, body2] = RunCapture({"curl", "-sS", "--max-time", "20", "--socks5-hostname", socks, base + "/big"});
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(body2.size(), big.size());
    EXPECT_TRUE(body2 == big);

    EXPECT_TRUE(remote.Running());
    EXPECT_TRUE(local.Running());
  }
  http.stop();
  http_thread.join();
}

using Bytes = std::vector<uint8_t>;

// True once fd has something to read, false after ms. (Asio's blocking calls wait out a socket
// receive time-out by polling without one, so the wait is bounded here.)
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Sends a datagram and waits (bounded) for one back; empty when none came.
Bytes Exchange(udp::socket& s, const udp::endpoint& to, const Bytes& d) {
  ErrorCode ec;
  s.send_to(asio::buffer(d), to, 0, ec);
  if (!Readable(s.native_handle(), 500)) return {};
  Bytes buf(70000);
  udp::endpoint from;
  size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  buf.resize(ec ? 0 : n);
  return buf;
}

// SOCKS5 UDP ASSOCIATE -> local half -> remote half (Shadowsocks packets) -> UDP echo, and back.
TEST(ProxyE2ETest, UdpAssociationForEveryCipher) {
  asio::io_context io;
  udp::socket echo(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t eport = echo.local_endpoint().port();
  std::thread echo_thread([&echo] {
    Bytes buf(65536);
    for (;;) {
      udp::endpoint from;
      ErrorCode ec;
      size_t n = echo.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || n == 1) return;  // a single byte says stop
      echo.send_to(asio::buffer(buf.data(), n), from, 0, ec);
    }
  });

  for (const char* cipher : {"dummy", "chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm"}) {
    SCOPED_TRACE(cipher);
    uint16_t remote_port = TestPort();
    uint16_t socks_port = TestPort();
    while (socks_port == remote_port) socks_port = TestPort();
    Process remote({KARVEL_SS_PROXY_PATH, "--server", TestLoopback(remote_port), "--udp", "--cipher", cipher,
                    "--password", "udp-secret"});
    Process local({KARVEL_SS_PROXY_PATH, "--socks", TestLoopback(socks_port), "--client", TestLoopback(remote_port),
                   "--udp", "--cipher", cipher, "--password", "udp-secret"});
    ASSERT_TRUE(remote.Ok() && local.Ok());
    ASSERT_TRUE(WaitListening(remote_port));
    ASSERT_TRUE(WaitListening(socks_port));

    tcp::socket control(io);
    control.connect(tcp::endpoint(TestIp(), socks_port));
    const Bytes req = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    asio::write(control, asio::buffer(req));
    Bytes reply(12);
    // A wrong listener on the port must fail the test, not hang it.
    size_t got_reply = 0;
    while (got_reply < reply.size() && Readable(control.native_handle(), 10000)) {
      ErrorCode read_ec;
      size_t n = control.read_some(asio::buffer(reply.data() + got_reply, reply.size() - got_reply), read_ec);
      if (read_ec) break;
      got_reply += n;
    }
    ASSERT_EQ(got_reply, reply.size());
    Bytes expect_reply = {5, 0, 5, 0, 0};
    for (uint8_t b : TestAddrBytes(socks_port)) expect_reply.push_back(b);
    ASSERT_EQ(reply, expect_reply);

    udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::endpoint relay(TestIp(), socks_port);
    Bytes header = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(eport >> 8), static_cast<uint8_t>(eport & 0xff)};
    Bytes first = header;
    first.insert(first.end(), {'h', 'e', 'l', 'l', 'o'});
    // Both UDP modes start beside the TCP ones: the first datagram may find them not yet bound.
    Bytes got;
    for (int i = 0; i < 40 && got.empty(); ++i) got = Exchange(client, relay, first);
    EXPECT_EQ(got, first);

    Bytes big = header;
    for (int i = 0; i < 50000; ++i) big.push_back(static_cast<uint8_t>(i * 13));
    got.clear();
    for (int i = 0; i < 5 && got.empty(); ++i) got = Exchange(client, relay, big);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    EXPECT_TRUE(remote.Running());
    EXPECT_TRUE(local.Running());
  }
  ErrorCode ec;
  echo.send_to(asio::buffer("x", 1), echo.local_endpoint(), 0, ec);
  echo_thread.join();
}

}  // namespace
}  // namespace karvel::ss
