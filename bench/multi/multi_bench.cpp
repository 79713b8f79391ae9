// Sessions between two multi-clients over the local overlay (bulk throughput and connect latency),
// and plain client-to-client messages through the local node alone, to tell how much of a
// session's speed the overlay itself allows.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/runtime.h"
#include "chain/crypto/ed25519.h"
#include "chain/crypto/hash.h"
#include "client/client.h"
#include "client/multiclient.h"
#include "client/rand.h"
#include "testing/link/pattern.h"
#include "testing/multi/fixture.h"

namespace karvel {
namespace {

using namespace std::chrono_literals;
using client::MultiClient;
using zeq::SessionPtr;

constexpr size_t kBulkBytes = 16u << 20;
constexpr size_t kChunk = 64u << 10;

// Counts messages delivered to a holder's callback and wakes a waiter at a target.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  size_t n = 0;
  size_t Now() {
    std::lock_guard lk(mu);
    return n;
  }
  void Add() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  bool WaitFor(size_t target, std::chrono::milliseconds t) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return n >= target; });
  }
};

// CPU clocks of every thread of a runtime: one blocking handler per thread records its clock,
// the handlers wait for each other so that each lands on a thread of its own. The latch is
// shared: a handler can still be inside its wait when this returns.
std::vector<clockid_t> ThreadClocks(Runtime& rt, int threads) {
  std::vector<clockid_t> clocks(static_cast<size_t>(threads));
  auto all = std::make_shared<std::latch>(threads);
  for (int i = 0; i < threads; ++i) {
    asio::post(rt.GetExecutor(), [&clocks, all, i] {
      pthread_getcpuclockid(pthread_self(), &clocks[static_cast<size_t>(i)]);
      all->arrive_and_wait();
    });
  }
  all->wait();
  return clocks;
}

double ClocksSeconds(const std::vector<clockid_t>& clocks) {
  double s = 0;
  for (auto c : clocks) {
    timespec ts{};
    clock_gettime(c, &ts);
    s += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  return s;
}

// The overlay (seed server and node) runs on threads of its own, one per core, as a separate
// node program would, so its CPU time can be told apart from the clients'.
// KARVEL_BENCH_OVERLAY_THREADS and KARVEL_BENCH_CLIENT_THREADS override the thread counts.
// KARVEL_BENCH_RUNTIME_PER_END=1 gives the receiving multi-clients a runtime of their own with as
// many threads, as a second program would have; both ends' CPU time is then reported apart.
int ThreadsFromEnv(const char* name, int otherwise) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : otherwise;
}
const int kOverlayThreads = ThreadsFromEnv("KARVEL_BENCH_OVERLAY_THREADS",
                                           static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));

// One overlay for the whole run; pairs of multi-clients by sub-client count, made on first use.
struct Env {
  Runtime overlayRt{kOverlayThreads};
  std::vector<clockid_t> overlayClocks = ThreadClocks(overlayRt, kOverlayThreads);
  const int clientThreads = ThreadsFromEnv("KARVEL_BENCH_CLIENT_THREADS", 4);
  Runtime rt{clientThreads};
  std::unique_ptr<Runtime> rtB =
      ThreadsFromEnv("KARVEL_BENCH_RUNTIME_PER_END", 0) > 0 ? std::make_unique<Runtime>(clientThreads) : nullptr;
  std::vector<clockid_t> aClocks = rtB ? ThreadClocks(rt, clientThreads) : std::vector<clockid_t>{};
  std::vector<clockid_t> bClocks = rtB ? ThreadClocks(*rtB, clientThreads) : std::vector<clockid_t>{};
  // Where the receiving end of a pair runs.
  Runtime& RtB() { return rtB ? *rtB : rt; }
  std::unique_ptr<testing::LocalOverlayNet> net;
  std::string error;

  struct Pair {
    std::shared_ptr<MultiClient> a, b;
    SessionPtr as, bs;  // the bulk session, dialed on first use
    std::shared_ptr<Counter> bGot = std::make_shared<Counter>();
  };
  std::map<std::pair<int, int>, Pair> pairs;  // by sub-clients and session MTU (0: default)
  std::shared_ptr<client::Client> sender, receiver;
  std::shared_ptr<Counter> receiverGot = std::make_shared<Counter>();

  Env() {
    auto n = testing::LocalOverlayNet::Start(overlayRt.GetExecutor(), 1);
    if (!n) {
      error = n.error().Message();
      return;
    }
    net = std::move(*n);
  }
  ~Env() {
    for (auto& [_, p] : pairs) {
      if (p.as) p.as->Close();
      if (p.bs) p.bs->Close();
      if (p.a) p.a->Close();
      if (p.b) p.b->Close();
    }
    if (sender) sender->Close();
    if (receiver) receiver->Close();
    if (net) net->Close();
    // Everything that holds contexts or sockets goes while the runtime still runs.
    pairs.clear();
    sender.reset();
    receiver.reset();
    net.reset();
  }

  // Waits until every sub-client of m is registered, so no carrier's packets are held.
  bool AllRegistered(const MultiClient& m, int subs) {
    const std::string base = m.Address();
    return net->overlay().overlay()->WaitFor([&](const localnode::OverlayStats& st) {
      for (int i = 0; i < subs; ++i) {
        if (!st.registrations.count(client::addIdentifier(base, i))) return false;
      }
      return true;
    });
  }

  Pair* GetPair(int subs, int mtu = 0) {
    if (auto it = pairs.find({subs, mtu}); it != pairs.end()) return &it->second;
    const std::string tag = std::to_string(subs) + "m" + std::to_string(mtu);
    auto conf = net->Config();
    conf.SessionConfig.MTU = mtu;
    auto a = testing::StartMultiClient(rt, conf, "alice" + tag, subs);
    auto b = testing::StartMultiClient(RtB(), conf, "bob" + tag, subs);
    if (!a || !b) {
      error = !a ? a.error().Message() : b.error().Message();
      return nullptr;
    }
    if (!AllRegistered(**a, subs) || !AllRegistered(**b, subs)) {
      error = "sub-clients not registered";
      return nullptr;
    }
    // Set before anyone sends to b, and never changed while it lives.
    auto got = std::make_shared<Counter>();
    (*b)->OnMessage->Callback = [got](std::shared_ptr<client::Message>) { got->Add(); };
    if (auto st = (*b)->Listen(std::nullopt); !st) {
      error = st.error().Message();
      return nullptr;
    }
    Pair& p = pairs[{subs, mtu}];
    p.a = *a;
    p.b = *b;
    p.bGot = got;
    return &p;
  }

  std::shared_ptr<client::Client> NewClient(const std::string& id) {
    auto acct = client::NewAccount({});
    if (!acct) {
      error = acct.error().Message();
      return nullptr;
    }
    auto conf = net->Config();
    auto c = rt.RunBlocking(client::Client::NewClient(rt.GetExecutor(), *acct, id, &conf));
    if (!c) {
      error = c.error().Message();
      return nullptr;
    }
    auto node = rt.RunBlocking([](std::shared_ptr<client::Client> c) -> awaitable<bool> {
      auto next = (*c).OnConnect->Next();
      auto sleep = SleepFor(20s);
      auto r = co_await (std::move(next) || std::move(sleep));
      co_return r.index() == 0;
    }(*c));
    if (!node) {
      error = "no node connection";
      (*c)->Close();
      return nullptr;
    }
    return *c;
  }
};

// Torn down from main, not by static destruction: the library's own statics (errors that
// contexts keep) may be gone by then.
std::unique_ptr<Env> theEnv;

Env& TheEnv() {
  if (!theEnv) theEnv = std::make_unique<Env>();
  return *theEnv;
}

// A failed dial never reaches the listener, so the accept gives up on its own.
awaitable<Result<SessionPtr>> AcceptWithin(std::shared_ptr<MultiClient> b, std::chrono::milliseconds t) {
  auto accept = b->AcceptSession();
  auto sleep = SleepFor(t);
  auto r = co_await (std::move(accept) || std::move(sleep));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return Fail(Error::New("no session accepted"));
}

awaitable<std::pair<Result<SessionPtr>, Result<SessionPtr>>> DialAndAccept(std::shared_ptr<MultiClient> a,
                                                                           std::shared_ptr<MultiClient> b) {
  client::DialConfig dc;
  dc.DialTimeout = 20000;
  auto dial = a->DialWithConfig(b->Address(), &dc);
  auto accept = AcceptWithin(b, 25s);
  auto [d, acc] = co_await (std::move(dial) && std::move(accept));
  co_return std::pair{std::move(d), std::move(acc)};
}

awaitable<bool> WriteAll(SessionPtr s, const std::string* data, size_t total) {
  size_t off = 0;
  while (off < total) {
    size_t at = off % data->size();
    auto buf = asio::buffer(data->data() + at, std::min({kChunk, total - off, data->size() - at}));
    zeq::IoResult r = co_await s->Write(buf);
    if (!r.ok()) co_return false;
    off += r.n;
  }
  co_return true;
}

awaitable<bool> ReadAll(SessionPtr s, size_t total) {
  std::vector<uint8_t> buf(kChunk);
  size_t got = 0;
  while (got < total) {
    auto b = asio::buffer(buf);
    zeq::IoResult r = co_await s->Read(b);
    if (!r.ok() || r.n == 0) co_return false;
    got += r.n;
  }
  co_return true;
}

awaitable<bool> Transfer(SessionPtr a, SessionPtr b, const std::string* data, size_t total) {
  auto [w, r] = co_await (WriteAll(a, data, total) && ReadAll(b, total));
  co_return w && r;
}

// Each end writes or reads on the runtime it lives on.
bool RunTransfer(Env& e, SessionPtr a, SessionPtr b, const std::string* data, size_t total) {
  if (!e.rtB) return e.rt.RunBlocking(Transfer(std::move(a), std::move(b), data, total));
  auto w = std::async(std::launch::async, [&e, a, data, total] { return e.rt.RunBlocking(WriteAll(a, data, total)); });
  bool r = e.rtB->RunBlocking(ReadAll(std::move(b), total));
  return w.get() && r;
}

// CPU time of the whole process (both session ends, their sub-clients and the node all run in it).
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// CPU seconds of the process, the overlay and each end, and the node's message counts, for the
// counters below.
struct CpuSplit {
  double process = 0, overlay = 0, a = 0, b = 0;  // a, b: each end's runtime, when they have their own
  // Messages the node was given to route, and those it dropped for a full destination queue.
  double messages = 0, overflowed = 0;
  static CpuSplit Now(Env& e) {
    const auto st = e.net->overlay().overlay()->Stats();
    return {ProcessCpuSeconds(),  ClocksSeconds(e.overlayClocks),         ClocksSeconds(e.aClocks),
            ClocksSeconds(e.bClocks), static_cast<double>(st.outboundMessages), static_cast<double>(st.overflowed)};
  }
  CpuSplit operator-(const CpuSplit& o) const {
    return {process - o.process, overlay - o.overlay, a - o.a, b - o.b, messages - o.messages, overflowed - o.overflowed};
  }
  CpuSplit& operator+=(const CpuSplit& o) {
    process += o.process;
    overlay += o.overlay;
    a += o.a;
    b += o.b;
    messages += o.messages;
    overflowed += o.overflowed;
    return *this;
  }
};

// cpu_ms_per_MiB: the whole process; node_ms_per_MiB: the overlay's threads (the node's checks
// and routing); client_ms_per_MiB: the rest, both ends with their sub-clients. With a runtime per
// end, sender_ms_per_MiB and receiver_ms_per_MiB are the two ends' runtimes. messages_per_packet:
// overlay messages (data, resends, acknowledgements, both ways) per 1 KiB of payload;
// overflowed: messages the node dropped for a full queue.
void SetCpuCounters(benchmark::State& state, const Env& e, const CpuSplit& cpu, double mib) {
  if (mib <= 0) return;
  state.counters["cpu_ms_per_MiB"] = cpu.process * 1000 / mib;
  state.counters["node_ms_per_MiB"] = cpu.overlay * 1000 / mib;
  state.counters["client_ms_per_MiB"] = (cpu.process - cpu.overlay) * 1000 / mib;
  state.counters["messages_per_packet"] = cpu.messages / (mib * 1024);
  state.counters["overflowed"] = cpu.overflowed;
  if (e.rtB) {
    state.counters["sender_ms_per_MiB"] = cpu.a * 1000 / mib;
    state.counters["receiver_ms_per_MiB"] = cpu.b * 1000 / mib;
  }
}

// The cryptography a session's MiB must pay at the default packet size, timed alone in the same
// run as the rows it bounds: per 1 KiB packet, the sender hashes its routing record twice, signs it
// and seals the payload with a fresh nonce; the receiver opens it, hashes its receipt twice and signs
// that. bound_ms_per_MiB is 1.5 times it, the client side's goal for client_ms_per_MiB.
void BM_SigningAndSealing(benchmark::State& state) {
  constexpr int kPacketsPerMiB = 1024;
  constexpr size_t kSealed = 1100;  // the session packet inside its payload
  chain::crypto::Seed seed{};
  seed[0] = 1;
  auto key = chain::crypto::NewKeyFromSeed(seed);
  std::array<uint8_t, crypto_secretbox_KEYBYTES> box{};
  std::string metadata(150, 'm'), elem(40, 'e'), plain(kSealed, 'p');
  std::string sealed(kSealed + crypto_secretbox_MACBYTES, '\0'), opened(kSealed, '\0');
  auto hashOf = [](const std::string& in) {
    auto d = chain::crypto::Sha256(chain::common::AsBytes(in));
    return std::string(d.begin(), d.end());
  };
  const std::vector<clockid_t> self{CLOCK_THREAD_CPUTIME_ID};
  const double startMs = ClocksSeconds(self) * 1000;
  for (auto _ : state) {
    for (int i = 0; i < kPacketsPerMiB; ++i) {
      auto sig = chain::crypto::Sign(key, chain::common::AsBytes(hashOf(hashOf(metadata) + elem)));
      auto nonce = client::RandomBytes(crypto_secretbox_NONCEBYTES);
      if (!sig || !nonce) {
        state.SkipWithError("signing or the random source failed");
        return;
      }
      crypto_secretbox_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce->data(),
                            box.data());
      if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(opened.data()),
                                     reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                                     nonce->data(), box.data()) != 0) {
        state.SkipWithError("open failed");
        return;
      }
      std::string prevHash(sig->begin(), sig->end());
      auto receipt = chain::crypto::Sign(key, chain::common::AsBytes(hashOf(hashOf(prevHash) + elem)));
      benchmark::DoNotOptimize(receipt);
    }
  }
  // An iteration is one MiB.
  const double ms = ClocksSeconds(self) * 1000 - startMs;
  const double mib = static_cast<double>(state.iterations());
  state.counters["ms_per_MiB"] = ms / mib;
  state.counters["bound_ms_per_MiB"] = 1.5 * ms / mib;
}

// One way, 16 MiB per iteration over a session whose carriers are the sub-clients; mtu 0 is the
// default packet size, a larger one shows what the per-message cost of the overlay takes.
void BM_MultiSessionBulk(benchmark::State& state) {
  Env& e = TheEnv();
  const int subs = static_cast<int>(state.range(0));
  const int mtu = static_cast<int>(state.range(1));
  Env::Pair* p = e.error.empty() ? e.GetPair(subs, mtu) : nullptr;
  if (!p) return state.SkipWithError(("local overlay: " + e.error).c_str());
  if (!p->as) {
    auto [d, acc] = e.rt.RunBlocking(DialAndAccept(p->a, p->b));
    if (!d || !acc) return state.SkipWithError("dial failed");
    p->as = *d;
    p->bs = *acc;
  }
  const std::string data = testlink::PatternData(1, 1 << 20);
  CpuSplit cpu;
  for (auto _ : state) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    p->as->SetDeadline(deadline);
    p->bs->SetDeadline(deadline);
    const CpuSplit c0 = CpuSplit::Now(e);
    bool ok = RunTransfer(e, p->as, p->bs, &data, kBulkBytes);
    cpu += CpuSplit::Now(e) - c0;
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
  SetCpuCounters(state, e, cpu, static_cast<double>(state.iterations() * kBulkBytes) / (1 << 20));
}

// From DialWithConfig to an established session on both ends; both are closed afterwards, outside
// the timing.
void BM_MultiDial(benchmark::State& state) {
  Env& e = TheEnv();
  const int subs = static_cast<int>(state.range(0));
  Env::Pair* p = e.error.empty() ? e.GetPair(subs) : nullptr;
  if (!p) return state.SkipWithError(("local overlay: " + e.error).c_str());
  for (auto _ : state) {
    auto [d, acc] = e.rt.RunBlocking(DialAndAccept(p->a, p->b));
    state.PauseTiming();
    if (d) (*d)->Close();
    if (acc) (*acc)->Close();
    state.ResumeTiming();
    if (!d || !acc) {
      state.SkipWithError("dial failed");
      break;
    }
  }
}

template <typename Sender>
awaitable<bool> SendMany(std::shared_ptr<Sender> from, std::string to, const client::Bytes* data, size_t count) {
  client::MessageConfig mc;
  mc.NoReply = true;
  for (size_t i = 0; i < count; ++i) {
    auto r = co_await from->SendBinary(client::NewStringArray(to), *data, &mc);
    if (!r) co_return false;
  }
  co_return true;
}

constexpr size_t kMessagesPerIteration = 1000;

// Sealed messages of a given size from one plain client to another, both on the one local node,
// sent one after the other; an iteration ends when the last one is delivered. receipts:0 turns
// off the node's receipt requests (one signature and one verification less per message).
void BM_LocalNodeMessages(benchmark::State& state) {
  Env& e = TheEnv();
  if (e.error.empty() && !e.sender) {
    e.sender = e.NewClient("sender");
    e.receiver = e.NewClient("receiver");
    auto got = e.receiverGot;
    if (e.receiver) e.receiver->OnMessage->Callback = [got](std::shared_ptr<client::Message>) { got->Add(); };
  }
  if (!e.sender || !e.receiver) return state.SkipWithError(("local overlay: " + e.error).c_str());
  auto counter = e.receiverGot;
  e.net->overlay().overlay()->SetWantReceipts(state.range(1) != 0);
  const std::string pattern = testlink::PatternData(4, static_cast<size_t>(state.range(0)));
  const client::Bytes data(pattern.begin(), pattern.end());
  size_t target = counter->Now();
  for (auto _ : state) {
    target += kMessagesPerIteration;
    bool sent = e.rt.RunBlocking(SendMany(e.sender, e.receiver->Address(), &data, kMessagesPerIteration));
    if (!sent || !counter->WaitFor(target, 30s)) {
      state.SkipWithError("messages lost or send failed");
      break;
    }
  }
  e.net->overlay().overlay()->SetWantReceipts(true);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessagesPerIteration));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessagesPerIteration) * state.range(0));
}

// The same through multi-clients: every message goes out on each sub-client, the receiver keeps
// the first copy.
void BM_MultiMessages(benchmark::State& state) {
  Env& e = TheEnv();
  Env::Pair* p = e.error.empty() ? e.GetPair(4) : nullptr;
  if (!p) return state.SkipWithError(("local overlay: " + e.error).c_str());
  auto counter = p->bGot;
  const std::string pattern = testlink::PatternData(5, static_cast<size_t>(state.range(0)));
  const client::Bytes data(pattern.begin(), pattern.end());
  size_t target = counter->Now();
  for (auto _ : state) {
    target += kMessagesPerIteration;
    bool sent = e.rt.RunBlocking(SendMany(p->a, p->b->Address(), &data, kMessagesPerIteration));
    if (!sent || !counter->WaitFor(target, 30s)) {
      state.SkipWithError("messages lost or send failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMessagesPerIteration));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessagesPerIteration) * state.range(0));
}

// Goodput of `sessions` sessions at once between one pair of 4-sub-client multi-clients, each
// carrying its share of 16 MiB one way per iteration; cpu_ms_per_MiB is the process's whole CPU
// time (sender, receiver and node together) per MiB delivered.
void BM_MultiSessionParallel(benchmark::State& state) {
  Env& e = TheEnv();
  const size_t sessions = static_cast<size_t>(state.range(0));
  const int mtu = static_cast<int>(state.range(1));
  Env::Pair* p = e.error.empty() ? e.GetPair(4, mtu) : nullptr;
  if (!p) return state.SkipWithError(("local overlay: " + e.error).c_str());
  std::vector<SessionPtr> as, bs;
  for (size_t i = 0; i < sessions; ++i) {
    auto [d, acc] = e.rt.RunBlocking(DialAndAccept(p->a, p->b));
    if (!d || !acc) {
      for (auto& s : as) s->Close();
      for (auto& s : bs) s->Close();
      return state.SkipWithError("dial failed");
    }
    as.push_back(*d);
    bs.push_back(*acc);
  }
  const size_t each = kBulkBytes / sessions;
  const std::string data = testlink::PatternData(1, 1 << 20);
  CpuSplit cpu;
  for (auto _ : state) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    for (auto& s : as) s->SetDeadline(deadline);
    for (auto& s : bs) s->SetDeadline(deadline);
    const CpuSplit c0 = CpuSplit::Now(e);
    std::vector<std::future<bool>> results;
    for (size_t i = 0; i < sessions; ++i) {
      results.push_back(std::async(std::launch::async, [&e, &data, each, a = as[i], b = bs[i]] {
        return RunTransfer(e, a, b, &data, each);
      }));
    }
    bool ok = true;
    for (auto& r : results) ok = r.get() && ok;
    cpu += CpuSplit::Now(e) - c0;
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  for (auto& s : as) s->Close();
  for (auto& s : bs) s->Close();
  const double mib = static_cast<double>(state.iterations() * each * sessions) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * each * sessions));
  SetCpuCounters(state, e, cpu, mib);
}

BENCHMARK(BM_SigningAndSealing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalNodeMessages)->ArgNames({"bytes", "receipts"})->Args({1 << 10, 1})->Args({16 << 10, 1})->Args({1 << 10, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiMessages)->ArgName("bytes")->Arg(1 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiDial)->ArgName("subclients")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiSessionBulk)->ArgNames({"subclients", "mtu"})->Args({1, 0})->Args({4, 0})->Args({1, 16 << 10})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiSessionParallel)->ArgNames({"sessions", "mtu"})->Args({1, 0})->Args({16, 0})->Args({1, 16 << 10})->Args({16, 16 << 10})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

void ShutdownEnv() { theEnv.reset(); }

}  // namespace karvel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  karvel::ShutdownEnv();
  return 0;
}
