// The whole TUN road in a network namespace of its own: curl and a UDP client inside the
// namespace -> real TUN device -> the user-space stack -> SOCKS5 server -> local HTTP / UDP echo
// servers. Needs root and /dev/net/tun; skipped otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/arch/exec.h"
#include "app/arch/route.h"
#include "app/arch/test_servers.h"
#include "app/arch/tun_bridge.h"
#include "app/util/util.h"
#include "base/runtime.h"

namespace karvel::arch {
namespace {

// Moves the calling thread (and every thread and child it starts afterwards) into a new network
// namespace with loopback up; the namespace goes away once nothing uses it after Leave.
class Netns {
 public:
  bool Enter(std::string& why) {
    orig_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (orig_ < 0) {
      why = "cannot open own network namespace";
      return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
      close(orig_);
      orig_ = -1;
      return false;
    }
    auto r = RunCommand("ip", {"link", "set", "lo", "up"});
    if (r.error) {
      why = "ip link set lo up: " + util::ParseExecError(r.error);
      Leave();
      return false;
    }
    return true;
  }
  void Leave() {
    if (orig_ >= 0) {
      setns(orig_, CLONE_NEWNET);
      close(orig_);
      orig_ = -1;
    }
  }
  ~Netns() { Leave(); }

 private:
  int orig_ = -1;
};

bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {  // at most 20 s
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

std::string MakeBody(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// One datagram to dst from a fresh socket bound to a fixed port; gives the answer and its source.
struct UdpReply {
  std::string data;
  std::string from;
};
UdpReply UdpExchange(int fd, const std::string& dst_ip, uint16_t dst_port, const std::string& msg) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(dst_port);
  inet_pton(AF_INET, dst_ip.c_str(), &dst.sin_addr);
  sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  char buf[2048];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 0) return {};
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  return {std::string(buf, static_cast<size_t>(n)), std::string(ip) + ":" + std::to_string(ntohs(from.sin_port))};
}

TEST(TunBridgeNetns, CurlAndUdpThroughTunAndSocks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  int t = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (t < 0) GTEST_SKIP() << "cannot open /dev/net/tun: " << strerror(errno);
  close(t);
  if (RunCommand("curl", {"--version"}).error) GTEST_SKIP() << "curl not installed";
  Netns ns;
  std::string why;
  if (!ns.Enter(why)) GTEST_SKIP() << why;

  {
    Runtime rt(4);
    const std::string body = MakeBody(1 << 20);
    testing::HttpServer http(rt.GetExecutor(), body);
    testing::UdpEcho echo(rt.GetExecutor());
    testing::SocksServer socks(rt.GetExecutor(), http.Endpoint(), echo.Endpoint());

    TunBridgeConfig cfg;
    cfg.tun_name = "Karvel-tun0";
    cfg.tun_device_addr = "10.0.86.2";
    cfg.tun_gateway = "10.0.86.1";
    cfg.tun_mask = "255.255.255.0";
    cfg.tun_dns = {"1.1.1.1", "8.8.8.8"};
    cfg.proxy_ip = "127.0.0.1";
    cfg.proxy_port = socks.Endpoint().port();
    // Long enough that two back-to-back datagrams always share a flow, short for the test.
    cfg.udp_idle = std::chrono::milliseconds(1500);
    auto bridge = StartTunBridge(rt.GetExecutor(), cfg);
    ASSERT_TRUE(bridge) << bridge.error().Message();
    EXPECT_EQ((*bridge)->Device().Name(), "Karvel-tun0");

    auto shown = RunCommand("ip", {"-4", "addr", "show", "dev", "Karvel-tun0"});
    ASSERT_FALSE(shown.error) << util::ParseExecError(shown.error);
    EXPECT_NE(shown.output.find("inet 10.0.86.2/24"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("UP"), std::string::npos) << shown.output;

    // A page through the device: the proxy is asked for the address curl dialled.
    auto page = RunCommand("curl", {"-sS", "--noproxy", "*", "--max-time", "20",
                                    "http://10.0.86.1:8080/big"});
    ASSERT_FALSE(page.error) << util::ParseExecError(page.error);
    EXPECT_EQ(page.output.size(), body.size());
    EXPECT_TRUE(page.output == body);
    ASSERT_FALSE(socks.Connects().empty());
    EXPECT_EQ(socks.Connects().back(), "10.0.86.1:8080");

    // An upload: the stack's receive window opens only as the data reaches the proxy.
    {
      char path[] = "/tmp/karvel-tun-upload-XXXXXX";
      int ufd = mkstemp(path);
      ASSERT_GE(ufd, 0);
      const std::string upload = MakeBody(3 << 20);
      ASSERT_EQ(write(ufd, upload.data(), upload.size()), static_cast<ssize_t>(upload.size()));
      close(ufd);
      uint32_t sum = 0;
      for (unsigned char ch : upload) sum = sum * 31 + ch;
      auto posted = RunCommand("curl", {"-sS", "--noproxy", "*", "--max-time", "20", "-H",
                                        "Expect:", "--data-binary", std::string("@") + path,
                                        "http://10.0.86.1:8081/up"});
      unlink(path);
      ASSERT_FALSE(posted.error) << util::ParseExecError(posted.error);
      EXPECT_EQ(posted.output, fmt::format("received {} {:08x}", upload.size(), sum));
    }

    // A route through the gateway sends another network into the device; adding it again
    // changes it instead of failing.
    const std::string block = "10.0.87.0/24";
    auto added = AddRouteCmd(block, cfg.tun_gateway, cfg.tun_name);
    ASSERT_FALSE(added.error) << util::ParseExecError(added.error);
    added = AddRouteCmd(block, cfg.tun_gateway, cfg.tun_name);
    ASSERT_FALSE(added.error) << util::ParseExecError(added.error);
    auto routes = RunCommand("ip", {"route", "show", block});
    EXPECT_NE(routes.output.find("via 10.0.86.1 dev Karvel-tun0"), std::string::npos)
        << routes.output;

    // Several connections at once, to any port of the routed network.
    std::vector<std::string> args = {"-sS", "--noproxy", "*", "--max-time", "20", "--parallel",
                                     "--parallel-max", "8", "-w", "%{http_code} %{size_download}\\n"};
    for (int i = 0; i < 8; ++i) {
      args.push_back(fmt::format("http://10.0.87.{}:{}/", 5 + i, 81 + i));
      args.push_back("-o");
      args.push_back("/dev/null");
    }
    auto many = RunCommand("curl", args);
    ASSERT_FALSE(many.error) << util::ParseExecError(many.error);
    std::string want;
    for (int i = 0; i < 8; ++i) want += fmt::format("200 {}\n", body.size());
    EXPECT_EQ(many.output, want);
    auto connects = socks.Connects();
    for (int i = 0; i < 8; ++i) {
      auto dst = fmt::format("10.0.87.{}:{}", 5 + i, 81 + i);
      EXPECT_NE(std::find(connects.begin(), connects.end(), dst), connects.end()) << dst;
    }

    auto deleted = DeleteRouteCmd(block, cfg.tun_gateway, cfg.tun_name);
    EXPECT_FALSE(deleted.error) << util::ParseExecError(deleted.error);
    routes = RunCommand("ip", {"route", "show", block});
    EXPECT_EQ(routes.output, "");
    deleted = DeleteRouteCmd(block, cfg.tun_gateway, cfg.tun_name);
    EXPECT_TRUE(deleted.error);
    EXPECT_NE(util::ParseExecError(deleted.error), "");

    // UDP: the answer comes back from the address the datagram was sent to.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto r1 = UdpExchange(fd, "10.0.86.1", 5353, "ping-1");
    EXPECT_EQ(r1.data, "ping-1");
    EXPECT_EQ(r1.from, "10.0.86.1:5353");
    EXPECT_EQ((*bridge)->Udp().Associations(), 1u);
    auto r2 = UdpExchange(fd, "10.0.86.1", 5353, "ping-2");
    EXPECT_EQ(r2.data, "ping-2");
    EXPECT_EQ((*bridge)->Udp().Associations(), 1u);  // same flow, same association

    // Nothing heard for the idle time: the flow closes, the next datagram associates anew.
    EXPECT_TRUE(WaitUntil([&] { return (*bridge)->Udp().Flows() == 0; }));
    auto r3 = UdpExchange(fd, "10.0.86.1", 5353, "ping-3");
    EXPECT_EQ(r3.data, "ping-3");
    EXPECT_EQ((*bridge)->Udp().Associations(), 2u);
    EXPECT_EQ(socks.Associations(), 2u);
    close(fd);

    EXPECT_TRUE(WaitUntil([&] { return (*bridge)->Tcp().Active() == 0; }));
    (*bridge)->Close();
  }
  ns.Leave();
}

}  // namespace
}  // namespace karvel::arch
