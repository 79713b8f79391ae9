// Bulk download, connect time and UDP round trips through the TUN device, the user-space stack
// and a SOCKS5 server, next to the same through loopback directly. Runs in a network namespace of
// its own, so it needs root and /dev/net/tun.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/arch/exec.h"
#include "app/arch/test_servers.h"
#include "app/arch/tun_bridge.h"
#include "app/util/util.h"
#include "base/log.h"
#include "base/runtime.h"

namespace karvel::arch {
namespace {

// 32 << 20 is 33,554,432 bytes, sent as 512 chunks of 64 KiB. BM_Download compares against the
// same constant, so a truncated transfer ends the run with an error.
constexpr size_t kDownload = 32 << 20;

// Sends kDownload bytes (or one byte when the first byte it reads is 'c') and closes.
class Source {
 public:
  // Port 0 lets the kernel pick a free port, which Endpoint() reads back. The socket listens
  // before the accept coroutine is spawned, so a client that connects at once waits in the
  // backlog.
  explicit Source(Executor ex) : s_(std::make_shared<State>(ex)) {
    s_->acceptor.open(tcp::v4());
    s_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    s_->acceptor.listen();
    Spawn(s_->acceptor.get_executor(), Accept(s_), "bench-source");
  }
  tcp::endpoint Endpoint() const { return s_->acceptor.local_endpoint(); }

 private:
  // Each coroutine holds its own shared_ptr, so the acceptor and chunk stay valid while one still
  // runs. After construction chunk is only read, which lets connections on different strands send
  // from it without a lock.
  struct State {
    explicit State(Executor ex) : ex(ex), acceptor(asio::make_strand(ex)), chunk(64 * 1024, 'z') {}
    Executor ex;
    tcp::acceptor acceptor;
    std::string chunk;
  };
  static awaitable<void> Accept(std::shared_ptr<State> s) {
    for (;;) {
      // A strand per connection lets transfers run in parallel while the handlers of any one
      // socket stay serialized.
      auto [ec, sock] = co_await s->acceptor.async_accept(asio::make_strand(s->ex), use_tuple);
      if (ec) co_return;
      // Taken before the call below, because that call moves sock and the order in which arguments
      // are evaluated is not fixed.
      auto ex = sock.get_executor();
      Spawn(ex, Serve(s, std::move(sock)), "bench-conn");
    }
  }
  static awaitable<void> Serve(std::shared_ptr<State> s, tcp::socket sock) {
    char mode = 0;
    auto mb = asio::buffer(&mode, 1);
    auto [ec, n] = co_await asio::async_read(sock, mb, use_tuple);
    if (ec) co_return;
    size_t left = mode == 'c' ? 1 : kDownload;
    while (left > 0) {
      size_t step = std::min(left, s->chunk.size());
      auto wb = asio::buffer(s->chunk.data(), step);
      std::tie(ec, n) = co_await asio::async_write(sock, wb, use_tuple);
      if (ec) co_return;
      left -= step;
    }
    // Closing only the send side makes the client's read return 0, which is how Fetch learns the
    // end. The loop then holds the socket open until the client closes or fails.
    ErrorCode ig;
    sock.shutdown(tcp::socket::shutdown_send, ig);
    std::array<char, 64> b;
    for (;;) {
      auto rb = asio::buffer(b);
      auto [rec, rn] = co_await sock.async_read_some(rb, use_tuple);
      if (rec) break;
    }
  }
  std::shared_ptr<State> s_;
};

// Members are destroyed in reverse order, so rt must stay first: the bridge and the servers go
// before the runtime whose executor they use.
struct Env {
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<Source> source;
  std::unique_ptr<testing::UdpEcho> echo;
  std::unique_ptr<testing::SocksServer> socks;
  std::unique_ptr<TunBridge> bridge;
};
Env* g_env = nullptr;

// Connects, asks for mode, reads to the end; gives the bytes read (0 on failure).
size_t Fetch(const char* ip, uint16_t port, char mode) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  size_t total = 0;
  // Serve waits for the mode byte before it sends anything. A failed connect or write leaves total
  // at 0, which both callers treat as failure.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(fd, &mode, 1) == 1) {
    static char buf[256 * 1024];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  }
  close(fd);
  return total;
}

void BM_Download(benchmark::State& state, const char* ip, uint16_t port) {
  for (auto _ : state) {
    size_t n = Fetch(ip, port, 'd');
    if (n != kDownload) {
      state.SkipWithError("short download");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
}

// An iteration covers connect, the one-byte request, the one-byte reply and close. Getting that
// byte back proves the far server answered, not merely that a handshake completed.
void BM_Connect(benchmark::State& state, const char* ip, uint16_t port) {
  for (auto _ : state) {
    if (Fetch(ip, port, 'c') != 1) {
      state.SkipWithError("connect failed");
      return;
    }
  }
}

void BM_UdpRoundTrip(benchmark::State& state, const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A lost datagram makes recv return -1 after five seconds instead of blocking forever.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  char msg[512] = {};
  char buf[2048];
  for (auto _ : state) {
    sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // buf is larger than the 512 bytes sent, so a longer answer shows up as a different count
    // rather than being cut to match.
    if (recv(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof msg)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  close(fd);
}

}  // namespace
}  // namespace karvel::arch

int main(int argc, char** argv) {
  using namespace karvel;
  using namespace karvel::arch;
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "karvel_bench_tun needs root (network namespace and TUN device)\n");
    return 1;
  }
  // unshare moves only the calling thread, and threads started later inherit its namespace, so
  // this has to come before the Runtime creates its workers.
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
    return 1;
  }
  // Loopback starts down in a new namespace, and every server here is reached through it.
  if (auto r = RunCommand("ip", {"link", "set", "lo", "up"}); r.error) {
    std::fprintf(stderr, "ip link set lo up: %s\n", util::ParseExecError(r.error).c_str());
    return 1;
  }
  log::SetSink([](std::string_view) {});  // the per-connection log lines are not measured

  Env env;
  env.rt = std::make_unique<Runtime>(4);
  env.source = std::make_unique<Source>(env.rt->GetExecutor());
  env.echo = std::make_unique<testing::UdpEcho>(env.rt->GetExecutor());
  env.socks = std::make_unique<testing::SocksServer>(env.rt->GetExecutor(), env.source->Endpoint(),
                                                     env.echo->Endpoint());
  TunBridgeConfig cfg{"Karvel-tun0", "10.0.86.2", "10.0.86.1", "255.255.255.0", {},
                      "127.0.0.1", env.socks->Endpoint().port()};
  auto bridge = StartTunBridge(env.rt->GetExecutor(), cfg);
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().Message().c_str());
    return 1;
  }
  env.bridge = std::move(*bridge);
  g_env = &env;

  static const uint16_t src_port = env.source->Endpoint().port();
  static const uint16_t echo_port = env.echo->Endpoint().port();
  // Real time is used because much of the work happens on the runtime's threads, which this
  // thread's CPU time would miss.
  benchmark::RegisterBenchmark("Download/direct", BM_Download, "127.0.0.1", src_port)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  // No listener is opened here on port 9000; the connection enters the TUN device and the SOCKS
  // server, which was given the source's endpoint.
  benchmark::RegisterBenchmark("Download/tun", BM_Download, "10.0.86.1", 9000)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Connect/direct", BM_Connect, "127.0.0.1", src_port)
      ->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("Connect/tun", BM_Connect, "10.0.86.1", 9001)
      ->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("UdpRoundTrip/direct", BM_UdpRoundTrip, "127.0.0.1", echo_port)
      ->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("UdpRoundTrip/tun", BM_UdpRoundTrip, "10.0.86.1", 5353)
      ->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Closed explicitly while the runtime and the servers are still alive.
  env.bridge->Close();
  return 0;
}
