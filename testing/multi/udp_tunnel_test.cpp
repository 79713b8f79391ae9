// UDP forwarding of relay-mode tunnels over the local overlay, with a relay-session client double
// whose UDP dials give system UDP sockets to a local UDP echo: one outgoing connection per source,
// replies back to their source, idle expiry, failed entries dialled anew, slow and hung dials.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "app/tunnel/tunnel.h"
#include "base/context.h"
#include "base/task.h"
#include "client/errors.h"
#include "client/multiclient.h"
#include "relaysession/client.h"
#include "testing/multi/fixture.h"

namespace karvel::testing {
namespace {

using namespace std::chrono_literals;
using client::MultiClient;

// Blocking UDP socket on 127.0.0.1 with a receive time-out.
class UdpSock {
 public:
  explicit UdpSock(std::chrono::milliseconds recvTimeout = 10s) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{static_cast<time_t>(recvTimeout.count() / 1000),
               static_cast<suseconds_t>((recvTimeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSock() { ::close(fd_); }
  UdpSock(const UdpSock&) = delete;
  UdpSock& operator=(const UdpSock&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void SendTo(uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram and the port it came from; none on time-out.
  std::optional<std::pair<std::string, uint16_t>> Recv() {
    std::string buf(65536, '\0');
    sockaddr_in a{};
    socklen_t len = sizeof a;
    auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return std::make_pair(buf, ntohs(a.sin_port));
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sends every datagram back to its sender, prefixed with "echo:".
class UdpEcho {
 public:
  UdpEcho() : sock_(200ms), thread_([this] { Run(); }) {}
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return sock_.Port(); }

 private:
  void Run() {
    std::string buf(65536, '\0');
    while (!stop_) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      auto n = ::recvfrom(sock_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
      if (n < 0) continue;
      std::string out = "echo:" + buf.substr(0, static_cast<size_t>(n));
      ::sendto(sock_.fd(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&a), len);
    }
  }
  UdpSock sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A datagram connection whose writes can be made to fail (while it still looks open).
class FailingUDPConn : public tunnel::UDPConn {
 public:
  explicit FailingUDPConn(std::shared_ptr<tunnel::UDPConn> c) : c_(std::move(c)) {}
  Status Close() override { return c_->Close(); }
  awaitable<Result<tunnel::UDPRead>> ReadFrom(asio::mutable_buffer buf) override { return c_->ReadFrom(buf); }
  awaitable<Result<std::size_t>> WriteTo(asio::const_buffer buf, const tunnel::UDPAddr* addr) override {
    if (failWrites) co_return Fail("write udp: no buffer space available");
    co_return co_await c_->WriteTo(buf, addr);
  }
  bool IsClosed() const override { return c_->IsClosed(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::atomic<bool> failWrites{false};

 private:
  std::shared_ptr<tunnel::UDPConn> c_;
};

// The relay-session client double: UDP dials give system UDP sockets connected to the echo; the
// n-th dial (1-based) can be held until a gate opens; every dialled connection can be kept.
class FakeRelayClient : public tunnel::RelaySessionClient {
 public:
  FakeRelayClient(Executor ex, std::string udpTarget) : ex_(std::move(ex)), udpTarget_(std::move(udpTarget)) {
    auto [c, cancel] = WithCancel(Context::Background());
    closeCtx_ = c;
    closeCancel_ = cancel;
  }
  std::string Addr() const override { return "fake-relay-client"; }
  Status Close() override {
    closeCancel_();
    return {};
  }
  awaitable<Result<std::shared_ptr<tunnel::UDPConn>>> DialUDPWithConfig(std::string,
                                                                         const client::DialConfig*) override {
    int n = ++dials;
    if (n == holdDial) co_await SleepFor(1h, gate);
    auto c = tunnel::DialSystemUDP(ex_, udpTarget_);
    if (!c) co_return Fail(c.error());
    auto f = std::make_shared<FailingUDPConn>(*c);
    std::lock_guard lk(mu_);
    conns.push_back(f);
    co_return std::shared_ptr<tunnel::UDPConn>(f);
  }
  awaitable<Result<std::shared_ptr<Conn>>> DialWithConfig(std::string, const client::DialConfig*) override {
    co_return Fail("no stream dials here");
  }
  void SetVeskNode(const relay::Node& node) override {
    std::lock_guard lk(mu_);
    events.push_back("node " + node.Address);
  }
  Status Listen(const std::optional<client::StringArray>& p) override {
    std::lock_guard lk(mu_);
    listens.push_back(p);
    events.push_back("listen");
    if (failListenAt == static_cast<int>(listens.size())) return Fail("listen refused");
    return {};
  }
  awaitable<Result<std::shared_ptr<Conn>>> Accept() override {
    co_await SleepFor(24h, closeCtx_);
    co_return Fail(client::ErrClosed);
  }
  Result<std::shared_ptr<tunnel::UDPConn>> ListenUDP() override {
    auto u = tunnel::ListenSystemUDP(ex_, "127.0.0.1:0");
    if (u) udpListener = *u;
    return u;
  }
  std::optional<relaysession::PubAddrs> GetPubAddrs() const override { return std::nullopt; }
  Status SetConfig(const relaysession::Config&) override { return {}; }
  awaitable<Status> RotateAll() override { co_return Status{}; }

  std::shared_ptr<FailingUDPConn> Dialled(size_t i) {
    std::lock_guard lk(mu_);
    return i < conns.size() ? conns[i] : nullptr;
  }
  std::shared_ptr<FailingUDPConn> Last() {
    std::lock_guard lk(mu_);
    return conns.empty() ? nullptr : conns.back();
  }
  std::vector<std::optional<client::StringArray>> Listens() {
    std::lock_guard lk(mu_);
    return listens;
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events;
  }

  std::atomic<int> dials{0};
  int holdDial = 0;
  Context gate = Context::Background();
  int failListenAt = 0;
  std::shared_ptr<tunnel::UDPConn> udpListener;

 private:
  Executor ex_;
  std::string udpTarget_;
  Context closeCtx_ = Context::Background();
  CancelFunc closeCancel_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FailingUDPConn>> conns;
  std::vector<std::optional<client::StringArray>> listens;
  std::vector<std::string> events;
};

bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class UdpTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = LocalOverlayNet::Start(rt_.GetExecutor(), 1);
    ASSERT_TRUE(n) << n.error().Message();
    net_ = std::move(*n);
    auto m = StartMultiClient(rt_, net_->Config(), "udp");
    ASSERT_TRUE(m) << m.error().Message();
    mc_ = *m;
    auto [g, open] = WithCancel(Context::Background());
    gate_ = g;
    openGate_ = open;
    fake_ = std::make_shared<FakeRelayClient>(rt_.GetExecutor(), "127.0.0.1:" + std::to_string(echo_.Port()));
    fake_->gate = gate_;
    tunnel::SetRelaySessionFactory([f = fake_](const client::Account&, const std::string&,
                                               std::shared_ptr<MultiClient>, const tunnel::Config&)
                                       -> awaitable<Result<std::shared_ptr<tunnel::RelaySessionClient>>> {
      co_return std::shared_ptr<tunnel::RelaySessionClient>(f);
    });
  }
  void TearDown() override {
    openGate_();
    tunnel::SetRelaySessionFactory(nullptr);
    if (t_) t_->Close();
    if (mc_) mc_->Close();
    if (net_) net_->Close();
  }

  // A running relay-mode tunnel with UDP from a local port to an overlay address, or from the
  // overlay to the echo.
  std::shared_ptr<tunnel::Tunnel> Start(int32_t idle, int32_t dialTimeoutMs = 0, bool fromOverlay = false) {
    tunnel::Config conf;
    conf.UDP = true;
    conf.UDPIdleTime = idle;
    conf.DialConfig = std::make_shared<client::DialConfig>();
    conf.DialConfig->DialTimeout = dialTimeoutMs;
    conf.VeskNode = veskNode_;
    std::string from, to = "server-address";
    if (fromOverlay) {
      to = "127.0.0.1:" + std::to_string(echo_.Port());
    } else {
      auto port = relaysession::GetFreePort(0);
      EXPECT_TRUE(port);
      from = "127.0.0.1:" + std::to_string(*port);
    }
    auto t = rt_.RunBlocking(tunnel::NewTunnel(mc_->GetAccount(), "", from, to, true, &conf, mc_));
    EXPECT_TRUE(t) << (t ? "" : t.error().Message());
    if (!t) return nullptr;
    t_ = *t;
    Spawn(rt_.GetExecutor(), [](std::shared_ptr<tunnel::Tunnel> t) -> awaitable<void> { co_await t->Start(); }(t_),
          "tunnel");
    EXPECT_TRUE(WaitUntil([&] { return t_->UDPListener() != nullptr; }));
    return t_;
  }
  uint16_t UdpPort() {
    auto a = t_->UDPListener()->LocalAddr();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  // Sends data until its echo comes back (a few tries: UDP may drop); true when it did.
  bool RoundTrip(UdpSock& s, const std::string& data, int tries = 1) {
    for (int i = 0; i < tries; ++i) {
      s.SendTo(UdpPort(), data);
      while (auto r = s.Recv()) {
        if (r->first == "echo:" + data) return true;
      }
    }
    return false;
  }

  Runtime rt_{4};
  UdpEcho echo_;
  std::unique_ptr<LocalOverlayNet> net_;
  std::shared_ptr<MultiClient> mc_;
  std::shared_ptr<FakeRelayClient> fake_;
  std::shared_ptr<tunnel::Tunnel> t_;
  Context gate_ = Context::Background();
  CancelFunc openGate_ = [] {};
  std::optional<relay::Node> veskNode_;
};

// Two sources, many datagrams each, sent while the first dials run: each source gets one
// outgoing connection, and every echo returns to its own source.
TEST_F(UdpTunnelTest, OneConnectionPerSourceAndRepliesGoBackToTheirSource) {
  fake_->holdDial = 1;  // the first source's datagrams queue up behind its dial
  ASSERT_TRUE(Start(0));
  UdpSock a, b;
  const int kBurst = 10;
  for (int i = 0; i < kBurst; ++i) a.SendTo(UdpPort(), "a" + std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] { return fake_->dials.load() == 1; }));
  openGate_();
  std::set<std::string> gotA;
  while (gotA.size() < static_cast<size_t>(kBurst)) {
    auto r = a.Recv();
    if (!r) break;
    EXPECT_EQ(r->second, UdpPort()) << "the reply came from elsewhere than the tunnel";
    gotA.insert(r->first);
  }
  EXPECT_EQ(gotA.size(), static_cast<size_t>(kBurst)) << "datagrams sent while the dial ran were lost";
  // Many more, both sources interleaved; loopback drops nothing at this pace.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(RoundTrip(a, "A" + std::to_string(i), 3)) << i;
    ASSERT_TRUE(RoundTrip(b, "B" + std::to_string(i), 3)) << i;
  }
  EXPECT_EQ(fake_->dials.load(), 2);
  EXPECT_EQ(t_->UDPTable()->Size(), 2u);
}

// With an idle time an unused entry is forgotten and the next datagram dials anew; the old
// connection is not closed by the expiry.
TEST_F(UdpTunnelTest, AnIdleEntryExpiresAndTheNextDatagramDialsAgain) {
  ASSERT_TRUE(Start(1));
  UdpSock a;
  ASSERT_TRUE(RoundTrip(a, "first", 3));
  EXPECT_EQ(fake_->dials.load(), 1);
  ASSERT_TRUE(WaitUntil([&] { return t_->UDPTable()->Size() == 0; })) << "the idle entry never expired";
  EXPECT_FALSE(fake_->Dialled(0)->IsClosed());
  ASSERT_TRUE(RoundTrip(a, "second", 3));
  EXPECT_EQ(fake_->dials.load(), 2);
}

// An outgoing connection that is closed, or whose writes fail, leaves the table: UDP from that
// source works again without a restart.
TEST_F(UdpTunnelTest, AClosedOrFailingEntryIsDialledAgain) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "write fails");
    ASSERT_TRUE(Start(0));
    fake_->dials = 0;
    UdpSock a;
    ASSERT_TRUE(RoundTrip(a, "before", 3));
    auto c = fake_->Last();
    ASSERT_TRUE(c);
    if (closed) {
      c->Close();
    } else {
      c->failWrites = true;
    }
    a.SendTo(UdpPort(), "lost");  // may be dropped
    EXPECT_TRUE(RoundTrip(a, "after", 3)) << "the source stayed stuck on its broken connection";
    EXPECT_EQ(fake_->dials.load(), 2);
    t_->Close();
  }
}

// A dial that waits holds up neither the other sources nor, once given up, its own source.
TEST_F(UdpTunnelTest, ASlowDialDoesNotHoldUpAnotherSource) {
  fake_->holdDial = 1;
  ASSERT_TRUE(Start(0));
  UdpSock a, b;
  a.SendTo(UdpPort(), "a");
  ASSERT_TRUE(WaitUntil([&] { return fake_->dials.load() == 1; }));
  EXPECT_TRUE(RoundTrip(b, "b")) << "a source waited for another source's dial";
  openGate_();
  auto r = a.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "echo:a");
}

TEST_F(UdpTunnelTest, AHungDialIsGivenUpAndTheSourceDialsAgain) {
  fake_->holdDial = 1;  // never released while the test runs
  ASSERT_TRUE(Start(0, 500));
  UdpSock a(1s);
  a.SendTo(UdpPort(), "a");
  ASSERT_TRUE(WaitUntil([&] { return fake_->dials.load() == 1; }));
  EXPECT_TRUE(RoundTrip(a, "again", 10)) << "the source stayed behind a dial that never ends";
  EXPECT_EQ(fake_->dials.load(), 2);
}

// From the overlay the relay-session client gets the preset relay node, then listens; the UDP
// endpoint is its own and datagrams go to the system UDP target. SetAcceptAddrs asks the
// relay-session client first and stops at its refusal.
TEST_F(UdpTunnelTest, FromTheOverlayTheRelaySessionClientListens) {
  veskNode_ = relay::Node{};
  veskNode_->Address = "preset-relay";
  ASSERT_TRUE(Start(0, 0, true));
  EXPECT_EQ(fake_->Events(), (std::vector<std::string>{"node preset-relay", "listen"}));
  EXPECT_EQ(t_->UDPListener(), fake_->udpListener);
  UdpSock a;
  EXPECT_TRUE(RoundTrip(a, "hello", 3));
  EXPECT_EQ(fake_->dials.load(), 0);
  EXPECT_FALSE(t_->VeskPubAddrs());

  ASSERT_EQ(fake_->Listens().size(), 1u);
  client::StringArray only{std::vector<std::string>{"^abc"}};
  fake_->failListenAt = 2;
  auto s = t_->SetAcceptAddrs(only);
  EXPECT_FALSE(s);
  EXPECT_FALSE(t_->GetConfig()->AcceptAddrs) << "refused patterns were stored";
  ASSERT_EQ(fake_->Listens().size(), 2u);
  EXPECT_TRUE(t_->SetAcceptAddrs(only));
  EXPECT_TRUE(t_->GetConfig()->AcceptAddrs);
}

}  // namespace
}  // namespace karvel::testing
