// Tunnels over the local overlay: a local port carried to an overlay address and the overlay
// carried to a TCP server, with many connections at once, admission by pattern and changes of the
// admitted addresses while the tunnel runs.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <cstring>
#include <span>
#include <thread>

#include "app/tunnel/tunnel.h"
#include "base/channel.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/task.h"
#include "client/multiclient.h"
#include "testing/link/pattern.h"
#include "testing/multi/fixture.h"

namespace karvel::testing {
namespace {

using namespace std::chrono_literals;
using client::MultiClient;

// Sends every byte back until the peer ends; counts the connections it took.
awaitable<void> EchoServe(std::shared_ptr<TcpListener> l, std::shared_ptr<std::atomic<int>> accepted) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    accepted->fetch_add(1);
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, [](std::shared_ptr<Conn> c) -> awaitable<void> {
      std::vector<char> buf(16384);
      for (;;) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n) break;
        auto out = asio::buffer(buf.data(), *n);
        if (!co_await c->Write(out)) break;
      }
      c->Close();
    }(*c), "echo connection");
  }
}

// Closes conn when ctx has not ended within d, so a stuck tunnel fails the test instead of hanging it.
awaitable<void> Watchdog(std::shared_ptr<Conn> conn, Context ctx, std::chrono::milliseconds d) {
  auto sleep = SleepFor(d, std::move(ctx));
  if (co_await std::move(sleep)) conn->Close();
}

awaitable<void> WritePatternTo(std::shared_ptr<Conn> conn, uint64_t seed, size_t n,
                               std::shared_ptr<Channel<std::string>> done) {
  std::string res = "ok";
  // Varying write sizes, so message boundaries on the way don't line up with the writes.
  size_t off = 0, step = 1000;
  while (off < n) {
    size_t len = std::min(step, n - off);
    std::string data = testlink::PatternData(seed, len, off);
    auto b = asio::buffer(data);
    auto w = co_await conn->Write(b);
    if (!w) {
      res = "write at " + std::to_string(off) + ": " + w.error().Message();
      break;
    }
    off += len;
    step = step * 7 % 9973 + 1;
  }
  done->TrySend(res);
}

// Writes n bytes of the pattern `seed` and reads them back at the same time; "ok" or what went wrong.
awaitable<std::string> Exchange(std::shared_ptr<Conn> conn, uint64_t seed, size_t n) {
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Spawn(ex, Watchdog(conn, ctx, 40s), "watchdog");
  auto wrote = std::make_shared<Channel<std::string>>(ex, 1);
  Spawn(ex, WritePatternTo(conn, seed, n, wrote), "pattern writer");
  std::string res = "ok";
  std::vector<uint8_t> buf(16384);
  size_t got = 0;
  while (got < n) {
    auto r = co_await conn->Read(asio::buffer(buf));
    if (!r) {
      res = "read at " + std::to_string(got) + ": " + r.error().Message();
      conn->Close();
      break;
    }
    if (auto bad = testlink::FindPatternMismatch(seed, got, std::span<const uint8_t>(buf.data(), *r))) {
      res = "mismatch at " + std::to_string(got + *bad);
      conn->Close();
      break;
    }
    got += *r;
  }
  auto w = co_await wrote->Receive();
  cancel();
  if (res == "ok" && w && *w != "ok") res = *w;
  co_return res;
}

awaitable<Result<std::shared_ptr<Conn>>> DialLocal(std::string addr) {
  auto dial = TcpConn::Dial(std::move(addr), 10s);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return std::shared_ptr<Conn>(*c);
}

// One connection through the tunnel at addr, exchanging n bytes.
awaitable<std::string> RoundTrip(std::string addr, uint64_t seed, size_t n) {
  auto dial = DialLocal(std::move(addr));
  auto c = co_await std::move(dial);
  if (!c) co_return "dial: " + c.error().Message();
  auto exchange = Exchange(*c, seed, n);
  auto r = co_await std::move(exchange);
  (*c)->Close();
  co_return r;
}

// A connection the tunnel takes but can't carry on: the dial of the far end fails, so the local
// connection ends without a byte coming back. "refused" or what happened instead.
awaitable<std::string> Refused(std::string addr) {
  auto dial = DialLocal(std::move(addr));
  auto c = co_await std::move(dial);
  if (!c) co_return "dial: " + c.error().Message();
  auto conn = *c;
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Spawn(ex, Watchdog(conn, ctx, 40s), "watchdog");
  std::string hello = "hello";
  auto b = asio::buffer(hello);
  co_await conn->Write(b);  // may fail once the tunnel has given up; only the read matters
  char buf[64];
  auto r = co_await conn->Read(asio::buffer(buf));
  cancel();
  conn->Close();
  if (r) co_return "got " + std::to_string(*r) + " bytes back";
  co_return "refused";
}

class TunnelOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = LocalOverlayNet::Start(rt_.GetExecutor(), 2);
    ASSERT_TRUE(n) << n.error().Message();
    net_ = std::move(*n);
    auto l = TcpListener::Listen(rt_.GetExecutor(), "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    echo_ = std::shared_ptr<TcpListener>(std::move(*l));
    Spawn(rt_.GetExecutor(), EchoServe(echo_, echoed_), "echo server");
  }
  void TearDown() override {
    for (auto& t : tunnels_) t->Close();
    tunnels_.clear();
    for (auto& m : mcs_) m->Close();
    mcs_.clear();
    if (echo_) echo_->Close();
    if (net_) net_->Close();
  }

  std::shared_ptr<MultiClient> StartMC(const std::string& id) {
    auto m = StartMultiClient(rt_, net_->Config(), id);
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    if (!m) return nullptr;
    mcs_.push_back(*m);
    return *m;
  }

  // A running tunnel on the given multi-client; dialTimeoutMs applies to overlay dials.
  std::shared_ptr<tunnel::Tunnel> StartTunnel(const std::shared_ptr<MultiClient>& mc, const std::string& from,
                                              const std::string& to, int dialTimeoutMs,
                                              std::optional<client::StringArray> accept = std::nullopt) {
    tunnel::Config conf;
    conf.ClientConfig = std::make_shared<client::ClientConfig>(net_->Config());
    conf.DialConfig = std::make_shared<client::DialConfig>();
    conf.DialConfig->DialTimeout = dialTimeoutMs;
    conf.AcceptAddrs = std::move(accept);
    auto t = rt_.RunBlocking(tunnel::NewTunnel(mc->GetAccount(), "", from, to, false, &conf, mc));
    EXPECT_TRUE(t) << (t ? "" : t.error().Message());
    if (!t) return nullptr;
    tunnels_.push_back(*t);
    Spawn(rt_.GetExecutor(), [](std::shared_ptr<tunnel::Tunnel> t) -> awaitable<void> { co_await t->Start(); }(*t),
          "tunnel");
    return *t;
  }

  // Every sub-client of these multi-clients registered with the node, so no handshake is held back.
  void WaitRegistered(const std::vector<std::shared_ptr<MultiClient>>& mcs) {
    ASSERT_TRUE(net_->overlay().overlay()->WaitFor([&](const localnode::OverlayStats& st) {
      for (auto& m : mcs)
        for (int i = 0; i < 4; ++i)
          if (!st.registrations.count(client::addIdentifier(m->Address(), i))) return false;
      return true;
    }));
  }

  std::string Local(const std::shared_ptr<tunnel::Tunnel>& t) { return t->ListenerAddrs().at(0); }

  Runtime rt_{4};
  std::unique_ptr<LocalOverlayNet> net_;
  std::shared_ptr<TcpListener> echo_;
  std::shared_ptr<std::atomic<int>> echoed_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<MultiClient>> mcs_;
  std::vector<std::shared_ptr<tunnel::Tunnel>> tunnels_;
};

// Runs `count` round trips through addr at once; the failures, one per line.
std::string ParallelRoundTrips(Runtime& rt, const std::string& addr, int count, size_t bytes) {
  auto results = std::make_shared<Channel<std::string>>(rt.GetExecutor(), count);
  for (int i = 0; i < count; ++i) {
    Spawn(rt.MakeStrand(), [](std::string addr, uint64_t seed, size_t n,
                              std::shared_ptr<Channel<std::string>> out) -> awaitable<void> {
      auto trip = RoundTrip(std::move(addr), seed, n);
      auto r = co_await std::move(trip);
      if (r != "ok") r = "connection " + std::to_string(seed) + ": " + r;
      auto send = out->Send(std::move(r));
      co_await std::move(send);
    }(addr, 1000 + i, bytes, results), "round trip");
  }
  return rt.RunBlocking([](std::shared_ptr<Channel<std::string>> in, int count) -> awaitable<std::string> {
    std::string failures;
    for (int i = 0; i < count; ++i) {
      auto r = co_await in->Receive();
      if (!r) co_return failures + "channel closed\n";
      if (*r != "ok") failures += *r + "\n";
    }
    co_return failures;
  }(results, count));
}

TEST_F(TunnelOverlayTest, ParallelConnectionsArriveIntactBothWays) {
  auto srvMC = StartMC("srv");
  auto cliMC = StartMC("cli");
  ASSERT_TRUE(srvMC && cliMC);
  // overlay -> echo server, and local port -> the server tunnel's overlay address.
  auto server = StartTunnel(srvMC, "vyx", echo_->Addr(), 20000);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->From(), srvMC->Address());
  auto client = StartTunnel(cliMC, "127.0.0.1:0", server->From(), 20000);
  ASSERT_TRUE(client);
  WaitRegistered({srvMC, cliMC});

  constexpr int kConns = 32;
  EXPECT_EQ(ParallelRoundTrips(rt_, Local(client), kConns, 8 * 1024), "");
  // Each local connection became its own session and its own connection to the far end.
  EXPECT_EQ(echoed_->load(), kConns);
}

// With every descriptor of the process taken, accepting fails for a while; the tunnel waits and
// takes the connection once descriptors are free again, instead of closing for good.
TEST_F(TunnelOverlayTest, RunningOutOfDescriptorsDoesNotEndTheTunnel) {
  auto mc = StartMC("cli");
  ASSERT_TRUE(mc);
  auto t = StartTunnel(mc, "127.0.0.1:0", echo_->Addr(), 20000);
  ASSERT_TRUE(t);
  auto hp = SplitHostPort(Local(t));
  ASSERT_TRUE(hp);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  timeval tv{20, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // A low soft limit, so taking every descriptor takes a few dozen, not a million.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  size_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++open;
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, open + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hog;
  for (int fd; (fd = ::dup(client)) >= 0;) hog.push_back(fd);
  // The handshake completes in the kernel; the tunnel's accept now fails with EMFILE.
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::this_thread::sleep_for(500ms);
  for (int fd : hog) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(connected, 0) << std::strerror(errno);
  EXPECT_GT(hog.size(), 0u);

  const std::string hello = "hello through a tunnel that ran out of descriptors";
  ASSERT_EQ(::send(client, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  std::string got;
  char buf[256];
  while (got.size() < hello.size()) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(got, hello);
  EXPECT_FALSE(t->IsClosed());
  // Later connections are carried as before.
  EXPECT_EQ(rt_.RunBlocking(RoundTrip(Local(t), 7, 10000)), "ok");
}

TEST_F(TunnelOverlayTest, AdmissionFollowsTheAcceptedAddresses) {
  auto srvMC = StartMC("srv");
  auto cliMC = StartMC("cli");
  auto strMC = StartMC("stranger");
  ASSERT_TRUE(srvMC && cliMC && strMC);
  auto server = StartTunnel(srvMC, "", echo_->Addr(), 20000, client::NewStringArray("^cli\\."));
  ASSERT_TRUE(server);
  // A long dial time-out where the session must come up, a short one where it must not: a refused
  // handshake gets no answer, so the dial ends only at its time-out.
  auto cliLong = StartTunnel(cliMC, "127.0.0.1:0", server->From(), 20000);
  auto cliShort = StartTunnel(cliMC, "127.0.0.1:0", server->From(), 500);
  auto strLong = StartTunnel(strMC, "127.0.0.1:0", server->From(), 20000);
  auto strShort = StartTunnel(strMC, "127.0.0.1:0", server->From(), 500);
  ASSERT_TRUE(cliLong && cliShort && strLong && strShort);
  WaitRegistered({srvMC, cliMC, strMC});

  // A connection made while admitted stays up through every change below.
  auto held = rt_.RunBlocking(DialLocal(Local(cliLong)));
  ASSERT_TRUE(held) << held.error().Message();
  uint64_t heldSeed = 1;
  ASSERT_EQ(rt_.RunBlocking(Exchange(*held, heldSeed++, 20000)), "ok");

  struct Probe {
    std::shared_ptr<tunnel::Tunnel> via;
    bool admitted;
  };
  struct {
    const char* what;
    bool change;
    std::optional<client::StringArray> accept;
    std::vector<Probe> probes;
  } phases[] = {
      {"only cli", false, {}, {{cliLong, true}, {strShort, false}}},
      {"nobody (admit -> refuse)", true, client::StringArray(), {{cliShort, false}, {strShort, false}}},
      {"only stranger (refuse -> admit)", true, client::NewStringArray("^stranger\\."),
       {{strLong, true}, {cliShort, false}}},
      {"everyone", true, std::nullopt, {{cliLong, true}, {strLong, true}}},
  };
  uint64_t seed = 100;
  for (auto& ph : phases) {
    SCOPED_TRACE(ph.what);
    if (ph.change) {
      ASSERT_TRUE(server->SetAcceptAddrs(ph.accept));
      EXPECT_EQ(server->GetConfig()->AcceptAddrs.has_value(), ph.accept.has_value());
    }
    for (auto& p : ph.probes) {
      int before = echoed_->load();
      if (p.admitted) {
        EXPECT_EQ(rt_.RunBlocking(RoundTrip(Local(p.via), seed++, 30000)), "ok") << p.via->ListenerAddrs()[0];
        EXPECT_EQ(echoed_->load(), before + 1);
      } else {
        EXPECT_EQ(rt_.RunBlocking(Refused(Local(p.via))), "refused");
        // The far end never saw it.
        EXPECT_EQ(echoed_->load(), before);
      }
    }
    EXPECT_EQ(rt_.RunBlocking(Exchange(*held, heldSeed++, 20000)), "ok");
  }
  (*held)->Close();

  // A pattern that does not compile is refused and changes nothing.
  EXPECT_FALSE(server->SetAcceptAddrs(client::NewStringArray("(")));
  EXPECT_FALSE(server->GetConfig()->AcceptAddrs.has_value());
  // A tunnel from a TCP address ignores the call.
  EXPECT_TRUE(cliLong->SetAcceptAddrs(client::StringArray()));
  EXPECT_EQ(rt_.RunBlocking(RoundTrip(Local(cliLong), seed++, 1000)), "ok");
}

}  // namespace
}  // namespace karvel::testing
