// Bulk throughput of sessions joined by the in-process link: one writer, one reader, N carriers.
#include <cstdlib>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "base/runtime.h"
#include "session/session.h"
#include "testing/link/link.h"
#include "testing/link/pattern.h"

namespace karvel {
namespace {

awaitable<bool> WriteBytes(zeq::SessionPtr s, const std::string* data, size_t total, size_t chunk) {
  size_t off = 0;
  while (off < total) {
    size_t n = std::min(chunk, total - off);
    auto buf = asio::buffer(data->data() + (off % data->size()), std::min(n, data->size() - off % data->size()));
    zeq::IoResult r = co_await s->Write(buf);
    if (!r.ok()) co_return false;
    off += r.n;
  }
  co_return true;
}

awaitable<bool> ReadBytes(zeq::SessionPtr s, size_t total, size_t chunk) {
  std::vector<uint8_t> buf(chunk);
  size_t got = 0;
  while (got < total) {
    auto b = asio::buffer(buf);
    zeq::IoResult r = co_await s->Read(b);
    if (!r.ok() || r.n == 0) co_return false;
    got += r.n;
  }
  co_return true;
}

awaitable<bool> Transfer(zeq::SessionPtr a, zeq::SessionPtr b, const std::string* data, size_t total, size_t chunk) {
  auto [w, r] = co_await (WriteBytes(a, data, total, chunk) && ReadBytes(b, total, chunk));
  co_return w && r;
}

// User + system CPU time of the whole process (every runtime thread and both sessions).
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// range(0): carriers; range(1): loss per packet in tenths of a percent (data and acknowledgements).
void Run(benchmark::State& state, bool messages) {
  const int carriers = static_cast<int>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 1000.0;
  const size_t total = 8u << 20;
  const size_t chunk = messages ? 1024 : 64 * 1024;
  // KARVEL_BENCH_THREADS overrides the runtime's thread count (4, as a small host runs it).
  const char* threads = std::getenv("KARVEL_BENCH_THREADS");
  Runtime rt(threads && std::atoi(threads) > 0 ? std::atoi(threads) : 4);
  testlink::LinkOptions o;
  o.carriers = carriers;
  o.loss = loss;
  zeq::Config c;
  c.NonStream = messages;
  c.Linger = 0;
  // KARVEL_BENCH_WINDOW_MIB overrides the session window (default 4 MiB), to tell the window's
  // bound from the per-packet cost.
  if (const char* w = std::getenv("KARVEL_BENCH_WINDOW_MIB"); w && std::atoi(w) > 0) {
    c.SessionWindowSize = std::atoi(w) << 20;
  }
  o.configA = c;
  o.configB = c;
  auto link = testlink::Link::Create(rt.GetExecutor(), o);
  if (!link || !rt.RunBlocking((*link)->Connect())) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string data = testlink::PatternData(1, 1 << 20);
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!rt.RunBlocking(Transfer((*link)->A(), (*link)->B(), &data, total, chunk))) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  const double packets = static_cast<double>(state.iterations() * total) / 1024.0;  // of payload, default MTU
  // Data packets sent per packet of payload: above 1 means retransmissions.
  auto stats = (*link)->Stats(testlink::Side::A);
  state.counters["sent_per_packet"] = static_cast<double>(stats.dataPackets) / packets;
  // Process CPU (both ends, the link and its delivery) per packet of payload.
  state.counters["cpu_us_per_packet"] = cpu * 1e6 / packets;
  rt.RunBlocking((*link)->Shutdown());
}

void BM_SessionStream(benchmark::State& state) { Run(state, false); }
void BM_SessionMessages(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_SessionStream)
    ->ArgNames({"carriers", "loss_permille"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({4, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SessionMessages)
    ->ArgNames({"carriers", "loss_permille"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({4, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace karvel

BENCHMARK_MAIN();
