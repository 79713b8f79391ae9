// Bulk throughput of sessions joined by the in-process link: one writer, one reader, N carriers.
#include <benchmark/benchmark.h>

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

void Run(benchmark::State& state, bool messages) {
  const int carriers = static_cast<int>(state.range(0));
  const size_t total = 8u << 20;
  const size_t chunk = messages ? 1024 : 64 * 1024;
  Runtime rt(4);
  testlink::LinkOptions o;
  o.carriers = carriers;
  zeq::Config c;
  c.NonStream = messages;
  c.Linger = 0;
  o.configA = c;
  o.configB = c;
  auto link = testlink::Link::Create(rt.GetExecutor(), o);
  if (!link || !rt.RunBlocking((*link)->Connect())) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string data = testlink::PatternData(1, 1 << 20);
  for (auto _ : state) {
    if (!rt.RunBlocking(Transfer((*link)->A(), (*link)->B(), &data, total, chunk))) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  // Data packets sent per packet of payload: above 1 means retransmissions.
  auto stats = (*link)->Stats(testlink::Side::A);
  state.counters["sent_per_packet"] =
      static_cast<double>(stats.dataPackets) / (static_cast<double>(state.iterations() * total) / 1024.0);
  rt.RunBlocking((*link)->Shutdown());
}

void BM_SessionStream(benchmark::State& state) { Run(state, false); }
void BM_SessionMessages(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_SessionStream)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionMessages)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace karvel

BENCHMARK_MAIN();
