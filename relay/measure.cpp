/*
 * Times relays in two ways: by how long a TCP dial takes, and by how fast a set number of bytes
 * arrives. measureDelay queues one job per node for a pool of workers; each job dials, and on
 * success stores the delay in the node and adds the node to a list shared under a mutex. When the
 * last job is done, the list is copied, sorted and cut. The bandwidth measurement stands apart: it
 * reads from the caller's connection and leaves it open.
 */
#include "relay/measure.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/conn.h"
#include "base/format.h"
#include "base/log.h"

namespace karvel::relay {

awaitable<Result<std::chrono::nanoseconds>> DelayMeasurementContext(Context ctx, std::string network,
                                                                    std::string address,
                                                                    std::chrono::milliseconds timeout,
                                                                    const client::DialContextFunc& dial) {
  (void)network;
  const auto start = std::chrono::steady_clock::now();
  if (!dial) {
    auto [dctx, cancel] = WithTimeout(ctx, timeout);
    auto c = co_await (TcpConn::Dial(address, timeout) || dctx.Wait());
    cancel();
    const auto took = std::chrono::steady_clock::now() - start;
    // The context ended first. A parent context that ends early gives this same error as a
    // timeout.
    if (c.index() == 1) co_return Fail(ErrDeadlineExceeded());
    auto& conn = std::get<0>(c);
    if (!conn) co_return Fail(conn.error());
    (*conn)->Close();
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  }
  auto [dctx, cancel] = WithTimeout(ctx, timeout);
  auto s = co_await dial(dctx, "tcp", address);
  const auto took = std::chrono::steady_clock::now() - start;
  // Read before cancel(), which ends dctx itself: afterwards a refused dial would look like a
  // timeout too.
  const bool expired = dctx.Done();
  cancel();
  if (!s) co_return Fail(expired ? ErrDeadlineExceeded() : s.error());
  boost::system::error_code ec;
  s->close(ec);
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(took);
}

namespace {
const Error& ErrReadTimeout() {
  static const Error e = Error::New("i/o timeout", ErrorOpts{.timeout = true, .temporary = true});
  return e;
}

struct Download {
  int reads = 0;
  std::chrono::steady_clock::duration first{};
};

// Asks for no more than is still due, so bytes after the download stay in conn: 2500 bytes in full
// reads come as 1024, 1024 and 452. With n at 0 it succeeds without reading. d belongs to the
// caller and must outlive the coroutine.
awaitable<Status> ReadCounted(Conn& conn, uint32_t n, std::chrono::steady_clock::time_point start, Download& d) {
  std::array<uint8_t, 1024> buf;
  uint32_t received = 0;
  while (received < n) {
    auto want = std::min<std::size_t>(n - received, buf.size());
    auto r = co_await conn.Read(asio::buffer(buf.data(), want));
    if (!r) co_return Fail(r.error());
    received += static_cast<uint32_t>(*r);
    if (++d.reads == 1) d.first = std::chrono::steady_clock::now() - start;
  }
  co_return Status{};
}
}  // namespace

awaitable<Result<BandwidthRates>> BandwidthMeasurementClientContext(Context ctx, Conn& conn, uint32_t n,
                                                                    std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  if (ctx.Done()) co_return Fail(ctx.Err().value_or(ErrCanceled()));
  Download d;
  Status st;
  if (timeout.count() > 0) {
    // The index tells which finished first: 0 the download, 1 the context, 2 the timer. The others
    // are cancelled.
    auto r = co_await (ReadCounted(conn, n, start, d) || ctx.Wait() || SleepFor(timeout));
    if (r.index() == 1) co_return Fail(ctx.Err().value_or(ErrCanceled()));
    if (r.index() == 2) co_return Fail(ErrReadTimeout());
    st = std::move(std::get<0>(r));
  } else {
    auto r = co_await (ReadCounted(conn, n, start, d) || ctx.Wait());
    if (r.index() == 1) co_return Fail(ctx.Err().value_or(ErrCanceled()));
    st = std::move(std::get<0>(r));
  }
  if (!st) co_return Fail(st.error());
  // Nanoseconds as 32-bit floats; a zero interval (a clock too coarse to see the reads) counts as
  // one nanosecond so that no rate is infinite.
  const float total = static_cast<float>(
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                            .count(),
                        1));
  const float first = static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(d.first).count());
  BandwidthRates out;
  out.min = static_cast<float>(n) / total * 1e9f;
  out.max = out.min;
  // All n bytes over the time after the first read. 1000000 bytes in 2 s give a min of 500000;
  // with the first read done at 1 s, max is 1000000. The floor of 1 ns covers two times that round
  // to the same float.
  if (d.reads > 1) out.max = static_cast<float>(n) / std::max(total - first, 1.0f) * 1e9f;
  co_return out;
}

namespace {
void Append(std::mutex& mu, Nodes& out, const std::shared_ptr<Node>& n) {
  std::lock_guard lk(mu);
  out.push_back(n);
}
awaitable<void> measureOne(Context ctx, std::shared_ptr<Node> node, std::chrono::milliseconds timeout,
                           client::DialContextFunc dial, std::shared_ptr<std::mutex> mu,
                           std::shared_ptr<Nodes> result) {
  const std::string addr = node->Metadata ? JoinHostPort(node->Metadata->ip(), node->Metadata->tcp_port()) : "";
  auto d = co_await DelayMeasurementContext(ctx, "tcp", addr, timeout, dial);
  if (!d) {
    // The system dialer fails only for network reasons (refused, unreachable, timed out), which
    // just mean the relay is not reachable now; a dial function's own errors are shown.
    if (dial && !ctx.Done() && !d.error().Is(ErrDeadlineExceeded())) log::Println(d.error().Message());
    co_return;
  }
  // Nanoseconds to milliseconds: 25000000 becomes 25. Set before Append, so a listed node has its
  // new delay; a node whose dial failed keeps its old value.
  node->Delay = static_cast<float>(d->count()) / 1000000.0f;
  Append(*mu, *result, node);
}
// Made outside any coroutine: the job is a plain function returning the coroutine, whose frame
// owns copies of everything it uses.
Job DelayJob(Context ctx, std::shared_ptr<Node> node, std::chrono::milliseconds timeout, client::DialContextFunc dial,
             std::shared_ptr<std::mutex> mu, std::shared_ptr<Nodes> result) {
  return [ctx, node, timeout, dial, mu, result]() { return measureOne(ctx, node, timeout, dial, mu, result); };
}
}  // namespace

awaitable<Nodes> measureDelay(Context ctx, const Nodes& nodes, int workers, int keep,
                              std::chrono::milliseconds timeout, client::DialContextFunc dial) {
  const auto start = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<Channel<Job>>(ex, 1);
  auto wg = std::make_shared<WaitGroup>();
  auto mu = std::make_shared<std::mutex>();
  auto result = std::make_shared<Nodes>();
  TaskGroup tasks;
  WorkPool(ex, workers, queue, wg, tasks);
  for (const auto& node : nodes) {
    // Counted before it is queued, or a worker could finish the job before the count includes it.
    wg->Add(1);
    co_await queue->Send(DelayJob(ctx, node, timeout, dial, mu, result));
  }
  co_await wg->Wait();
  log::Printf("Measure delay: total use {}", FormatDuration(std::chrono::steady_clock::now() - start));
  // Closed only when no job is left to send; this lets the workers end, which the next wait needs.
  queue->Close();
  co_await tasks.Wait();
  Nodes out;
  {
    std::lock_guard lk(*mu);
    out = *result;
  }
  SortByDelay(out);
  // Cut after sorting, so the slowest go. A negative keep gives an empty list: without the clamp,
  // -1 cast to size_t would be a huge size.
  if (static_cast<int>(out.size()) > keep) out.resize(static_cast<std::size_t>(std::max(keep, 0)));
  co_return out;
}

}  // namespace karvel::relay
