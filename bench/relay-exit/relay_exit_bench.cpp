// Goodput of connections through a local relay's public port and the reverse exit behind it, to a
// local service on loopback, beside direct loopback connections to the same service in the same
// run. Up: the public side sends and the service reads; down: the service sends. 1 and 16
// connections at once. Counters: MB/s of payload (bytes_per_second) and the process's CPU seconds
// (user + system) per GB of payload; the process holds every part (clients, relay, exit, service).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/conn.h"
#include "base/runtime.h"
#include "base/task.h"
#include "client/account.h"
#include "client/wallet.h"
#include "relay/exit.h"
#include "testing/localnet/rpc_server.h"
#include "testing/localnode/local_node.h"
#include "testing/localrelay/local_relay.h"

namespace karvel::relay {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBytes = 256 << 20;  // per measured iteration, over all connections
constexpr std::size_t kIO = 64 << 10;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

awaitable<bool> ReadFull(Conn& c, uint8_t* p, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    auto r = co_await c.Read(asio::buffer(p + got, n - got));
    if (!r) co_return false;
    got += *r;
  }
  co_return true;
}
awaitable<bool> Send(Conn& c, std::size_t n) {
  static const std::vector<uint8_t> buf(kIO, 0x5a);
  for (std::size_t sent = 0; sent < n;) {
    const std::size_t k = std::min(kIO, n - sent);
    if (!co_await c.Write(asio::buffer(buf.data(), k))) co_return false;
    sent += k;
  }
  co_return true;
}
awaitable<bool> Drain(Conn& c, std::size_t n) {
  std::vector<uint8_t> buf(kIO);
  for (std::size_t got = 0; got < n;) {
    auto r = co_await c.Read(asio::buffer(buf.data(), std::min(kIO, n - got)));
    if (!r) co_return false;
    got += *r;
  }
  co_return true;
}

// The local service. A connection starts with 9 bytes: the chunk size (8, little-endian) and the
// direction (1: the service sends). Then, per round: up, it reads a chunk and answers one byte;
// down, it waits for one byte and sends a chunk.
awaitable<void> ServeConn(std::shared_ptr<Conn> c) {
  uint8_t hdr[9];
  if (co_await ReadFull(*c, hdr, sizeof hdr)) {
    uint64_t chunk = 0;
    std::memcpy(&chunk, hdr, 8);
    const bool down = hdr[8] != 0;
    uint8_t one = 1;
    for (;;) {
      if (down) {
        if (!co_await ReadFull(*c, &one, 1) || !co_await Send(*c, chunk)) break;
      } else {
        if (!co_await Drain(*c, chunk) || !co_await c->Write(asio::buffer(&one, 1))) break;
      }
    }
  }
  c->Close();
}
awaitable<void> Serve(std::shared_ptr<TcpListener> ln) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    Spawn(ex, ServeConn(*c));
  }
}

// Everything in one process: ledger with a seed server, one overlay node, one local relay, the
// exit and the service.
struct World {
  Runtime rt{4};
  std::unique_ptr<localnet::LocalNet> net;
  std::unique_ptr<localnode::LocalOverlay> overlay;
  std::shared_ptr<localrelay::Relay> relay;
  std::shared_ptr<TcpListener> service;
  std::shared_ptr<VeskExit> exit;
  std::string publicAddr, directAddr;

  World() {
    net = std::move(*localnet::LocalNet::Start(1));
    net->ledger()->SetHeight(1000);
    overlay = std::move(*localnode::LocalOverlay::Start(rt.GetExecutor(), 1));
    auto info = overlay->node(0).Info();
    net->AddNode(localnet::NodeAddr{info.addr, info.rpcAddr, info.pubkey, info.id});
    localrelay::RelayOptions o;
    o.host = "127.0.0.2";
    o.price = "0.001";
    o.seedRPCServerAddr = net->SeedURLs();
    relay = *localrelay::Relay::Start(rt.GetExecutor(), net->ledger(), o);
    service = std::shared_ptr<TcpListener>(*TcpListener::Listen(rt.GetExecutor(), "127.0.0.1:0"));
    Spawn(rt.GetExecutor(), Serve(service));
    directAddr = service->Addr();

    client::WalletConfig wc;
    wc.ScryptConfig.N = 1024;
    wc.SeedRPCServerAddr = client::StringArray(net->SeedURLs());
    auto wallet = *client::NewWallet(*client::NewAccount({}), &wc);
    net->ledger()->SetBalance(wallet->Address(), "100000");
    ExitConfiguration cfg;
    cfg.Reverse = true;
    cfg.ReverseRandomPorts = true;
    cfg.ReverseMaxPrice = "1";
    cfg.DialTimeout = 5;
    cfg.SeedRPCServerAddr = net->SeedURLs();
    Service svc{.Name = "bench", .TCP = {service->Port()}};
    auto e = rt.RunBlocking(NewVeskExit({svc}, wallet, nullptr, &cfg));
    if (!e) throw std::runtime_error(e.error().Message());
    exit = *e;
    Spawn(rt.MakeStrand(), [](std::shared_ptr<VeskExit> x) -> awaitable<void> { co_await x->StartReverse(true); }(exit));
    const bool up = rt.RunBlocking([](VeskExit& x) -> awaitable<bool> {
      auto r = co_await (x.GetOnNodeConnect().Next() || SleepFor(60s));
      co_return r.index() == 0 && std::get<0>(r);
    }(*exit));
    if (!up) throw std::runtime_error("the exit did not connect to the relay");
    publicAddr = JoinHostPort(exit->GetReverseIP(), static_cast<uint16_t>(exit->GetReverseTCPPorts().at(0)));
  }
  ~World() {
    rt.RunBlocking(exit->Close());
    service->Close();
    rt.RunBlocking(relay->Close());
    overlay->Close();
    net->Close();
  }
};

World& W() {
  static World w;
  return w;
}

// state.range(0): 0 direct, 1 through relay + exit; range(1): connections; range(2): 1 down.
void BM_Exit(benchmark::State& state) {
  auto& w = W();
  const std::string addr = state.range(0) ? w.publicAddr : w.directAddr;
  const int n = int(state.range(1));
  const bool down = state.range(2) != 0;
  const uint64_t chunk = kBytes / std::size_t(n);
  std::vector<std::shared_ptr<Conn>> conns;
  for (int i = 0; i < n; ++i) {
    auto c = w.rt.RunBlocking(TcpConn::Dial(addr, 10s));
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    uint8_t hdr[9];
    std::memcpy(hdr, &chunk, 8);
    hdr[8] = down ? 1 : 0;
    if (!w.rt.RunBlocking((*c)->Write(asio::buffer(hdr, sizeof hdr)))) {
      state.SkipWithError("header");
      return;
    }
    conns.push_back(*c);
  }
  double cpu = 0;
  bool ok = true;
  for (auto _ : state) {
    const double c0 = CpuSeconds();
    ok = w.rt.RunBlocking([&]() -> awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      TaskGroup g;
      auto good = std::make_shared<std::atomic<int>>(0);
      for (auto& c : conns) {
        g.Spawn(ex, [](std::shared_ptr<Conn> c, uint64_t chunk, bool down, std::shared_ptr<std::atomic<int>> good)
                        -> awaitable<void> {
          uint8_t one = 1;
          bool r = down ? (co_await c->Write(asio::buffer(&one, 1))).has_value() && co_await Drain(*c, chunk)
                        : co_await Send(*c, chunk) && co_await ReadFull(*c, &one, 1);
          if (r) ++*good;
        }(c, chunk, down, good));
      }
      co_await g.Wait();
      co_return good->load() == int(conns.size());
    }());
    cpu += CpuSeconds() - c0;
    if (!ok) break;
  }
  for (auto& c : conns) c->Close();
  if (!ok) {
    state.SkipWithError("a connection failed");
    return;
  }
  const double bytes = double(state.iterations()) * double(kBytes);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"relay", "conns", "down"});
  for (int down : {0, 1}) {
    for (int conns : {1, 16}) {
      for (int relay : {0, 1}) b->Args({relay, conns, down});
    }
  }
}

BENCHMARK(BM_Exit)->Apply(Args)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace karvel::relay

BENCHMARK_MAIN();
