// Goodput of the relay stream multiplexer over one loopback TCP connection, with 1 and with 16
// streams sending at once, beside a plain loopback TCP copy of the same bytes in the same run.
// Counters: MB/s of payload (bytes_per_second) and the process's CPU seconds (user + system) per
// GB of payload, both ends together.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/conn.h"
#include "base/runtime.h"
#include "base/task.h"
#include "relay/mux/session.h"

namespace karvel::relay::mux {
namespace {

// Each benchmark builds a connected socket pair with Pair, then moves kBytes from one end to the
// other with Pump and Drain running as concurrent tasks. The plain case uses the sockets directly,
// while the mux case puts a client and a server session on them and splits the bytes over freshly
// opened streams. CPU time is sampled around each iteration and the sum goes to Report.
constexpr std::size_t kBytes = 256 << 20;  // per measured iteration, over all streams
constexpr std::size_t kWrite = 64 << 10;

Runtime& Rt() {
  static Runtime rt(4);
  return rt;
}

// RUSAGE_SELF covers every thread of the process, so work done on runtime threads counts. The
// total is cumulative and only differences matter.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct TcpEnds {
  std::shared_ptr<Conn> a, b;
};
awaitable<TcpEnds> Pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, so the dial address must come from the listener.
  auto ln = *TcpListener::Listen(ex, "127.0.0.1:0");
  auto [d, a] = co_await (TcpConn::Dial(ln->Addr(), std::chrono::seconds(5)) && ln->Accept());
  // The dialled end becomes TcpEnds::a; the local a, the accepted end, becomes b.
  co_return TcpEnds{*d, *a};
}

awaitable<void> Pump(std::shared_ptr<Conn> w, std::size_t total) {
  std::vector<uint8_t> buf(kWrite, 0x33);
  // The last write is shortened: a total of 100 KiB goes out as 64 and 36 KiB.
  for (std::size_t sent = 0; sent < total; sent += kWrite) {
    if (!co_await w->Write(asio::buffer(buf.data(), std::min(kWrite, total - sent)))) co_return;
  }
}
awaitable<void> Drain(std::shared_ptr<Conn> r, std::size_t total) {
  std::vector<uint8_t> buf(kWrite);
  for (std::size_t got = 0; got < total;) {
    // Reads are not capped at the remainder, so the sender must not exceed total.
    auto n = co_await r->Read(asio::buffer(buf));
    if (!n) co_return;
    got += *n;
  }
}

void Report(benchmark::State& state, double cpu) {
  const double bytes = double(state.iterations()) * double(kBytes);
  state.SetBytesProcessed(int64_t(bytes));
  // Ten iterations are about 2.68 GB, so 5.37 CPU seconds give about 2.0.
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
}

void BM_PlainTcp(benchmark::State& state) {
  auto ends = Rt().RunBlocking(Pair());
  double cpu = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    Rt().RunBlocking([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TaskGroup g;
      g.Spawn(ex, Pump(ends.a, kBytes));
      g.Spawn(ex, Drain(ends.b, kBytes));
      co_await g.Wait();
    }());
    cpu += CpuSeconds() - c0;
  }
  (void)ends.a->Close();
  (void)ends.b->Close();
  Report(state, cpu);
}

void BM_Mux(benchmark::State& state) {
  const int streams = int(state.range(0));
  auto ends = Rt().RunBlocking(Pair());
  auto client = *Session::Client(Rt().GetExecutor(), ends.a);
  auto server = *Session::Server(Rt().GetExecutor(), ends.b);
  double cpu = 0;
  for (auto _ : state) {
    double c0 = CpuSeconds();
    Rt().RunBlocking([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TaskGroup g;
      for (int i = 0; i < streams; ++i) {
        auto s = co_await client->OpenStream();
        auto a = co_await server->AcceptStream();
        if (!s || !a) throw std::runtime_error("open");
        // 16 streams carry 16 MiB each. A count that does not divide kBytes would move less than
        // Report assumes.
        const std::size_t each = kBytes / std::size_t(streams);
        // Arguments live in the coroutine frame; captures would dangle once this temporary lambda
        // is gone.
        g.Spawn(ex, [](std::shared_ptr<Stream> w, std::size_t n) -> awaitable<void> {
          co_await Pump(w, n);
          (void)w->Close();
        }(*s, each));
        g.Spawn(ex, [](std::shared_ptr<Stream> r, std::size_t n) -> awaitable<void> {
          co_await Drain(r, n);
          (void)r->Close();
        }(*a, each));
      }
      co_await g.Wait();
    }());
    cpu += CpuSeconds() - c0;
  }
  (void)client->Close();
  (void)server->Close();
  // Session teardown stays outside the CPU sum.
  Rt().RunBlocking([&]() -> awaitable<void> {
    co_await client->Wait();
    co_await server->Wait();
  }());
  Report(state, cpu);
}

// Wall time sets the rate because the benchmark thread mostly blocks.
BENCHMARK(BM_PlainTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Mux)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace karvel::relay::mux

BENCHMARK_MAIN();
