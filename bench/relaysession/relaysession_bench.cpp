// Goodput and CPU per MiB of sessions carried over relay TCP connections (the relay-session client
// with one reverse exit per local listener, renting public ports on local relays), beside sessions
// over overlay messages (multi-clients on the local overlay) and beside direct loopback TCP
// connections, all in one run and one process. 1 and 16 sessions (or connections) at once, one way.
// cpu_ms_per_MiB is the process's CPU time (user + system) per MiB delivered: both ends, the
// relays, the exits, the overlay node and the ledger all run in it. A summary of the ratios is
// printed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <cstdlib>
#include <string_view>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/format.h"
#include "base/runtime.h"
#include "base/task.h"
#include "client/account.h"
#include "client/multiclient.h"
#include "client/wallet.h"
#include "relay/exit.h"
#include "relaysession/client.h"
#include "testing/link/pattern.h"
#include "testing/localrelay/local_relay.h"
#include "testing/multi/fixture.h"

namespace karvel {
namespace {

using namespace std::chrono_literals;
using zeq::SessionPtr;

// Every run borrows one lazily built Env that holds the runtime, ledger, relays, clients and
// direct listener, opens its sessions or connections one after another, then times concurrent
// one-way transfers over them. A run leaves its CPU cost in a shared map keyed by path, sessions
// and MTU; the reporter adds the rate under the same key, and the summary printer joins the two
// into ratios. The thread count has to be set before the first run builds the Env, and the Env is
// destroyed only after the summary.
constexpr std::size_t kChunk = 64u << 10;
constexpr int kRelays = 4;

// The values double as benchmark arguments and as the first part of the outcomes key, so the
// summary lists direct, then relay, then overlay.
enum Path : int64_t { kDirect = 0, kRelay = 1, kOverlay = 2 };
const char* PathName(int64_t p) { return p == kDirect ? "direct" : p == kRelay ? "relay" : "overlay"; }

// Bytes per iteration over all sessions: each path moves enough to take a second or more.
std::size_t BytesFor(int64_t path) {
  // BM_Path divides this total by the number of sessions. All three divide evenly by 16: 32 MiB, 8
  // MiB and 512 KiB each.
  switch (path) {
    case kDirect: return 512u << 20;
    case kRelay: return 128u << 20;
    default: return 8u << 20;
  }
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The key is appended as hex, two characters per byte, so an id of "listener0" gives "listener0."
// followed by the encoded key.
std::string OwnAddr(const client::Account& a, const std::string& id) {
  auto pk = a.PubKey();
  return id + "." + HexEncode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
}

// A listener and a dialer relay-session client. Until the client runs its own exits, the bench
// makes one exit per local listener of the listener and hands the dialer the exits' public
// addresses, in listener order.
struct RelayPair {
  std::shared_ptr<relaysession::VeskSessionClient> listener, dialer;
  std::vector<std::shared_ptr<relay::VeskExit>> exits;
};

// Runtime threads (--threads=N before the benchmark's own options; 4 by default).
int threads = 4;

struct Env {
  // Declared first so that it is destroyed last, after the members that run on it. It reads the
  // thread count once, when the Env is constructed.
  Runtime rt{threads};
  std::unique_ptr<testing::LocalOverlayNet> net;
  std::vector<std::shared_ptr<localrelay::Relay>> relays;
  std::map<int, RelayPair> relayPairs;  // by session MTU (0: the client's default)
  std::shared_ptr<client::MultiClient> alice, bob;
  std::shared_ptr<TcpListener> direct;
  // A constructor cannot return a failure, so it is left here. Nothing clears it: once set, by the
  // constructor or by a failed pair, each later run is skipped at its first check.
  std::string error;

  Env() {
    auto n = testing::LocalOverlayNet::Start(rt.GetExecutor(), 1);
    if (!n) {
      error = n.error().Message();
      return;
    }
    net = std::move(*n);
    net->net().ledger()->SetHeight(1000);
    for (int i = 0; i < kRelays; ++i) {
      localrelay::RelayOptions o;
      o.host = "127.0.0." + std::to_string(2 + i);
      o.price = "0.001";
      o.seedRPCServerAddr = net->net().SeedURLs();
      auto r = localrelay::Relay::Start(rt.GetExecutor(), net->net().ledger(), o);
      if (!r) {
        error = r.error().Message();
        return;
      }
      relays.push_back(*r);
    }
    auto l = TcpListener::Listen(rt.GetExecutor(), "127.0.0.1:0");
    if (!l) {
      error = l.error().Message();
      return;
    }
    // Shared because each direct dial hands a copy to the coroutine that accepts on it.
    direct = std::shared_ptr<TcpListener>(std::move(*l));
  }

  ~Env() {
    // Users close before what they use: clients before their exits, exits before the relays, and
    // the overlay net last. The null checks matter because a failed constructor leaves later
    // members empty.
    for (auto& [_, p] : relayPairs) {
      if (p.dialer) p.dialer->Close();
      if (p.listener) p.listener->Close();
      for (auto& x : p.exits) rt.RunBlocking(x->Close());
    }
    if (alice) alice->Close();
    if (bob) bob->Close();
    if (direct) direct->Close();
    for (auto& r : relays) rt.RunBlocking(r->Close());
    if (net) net->Close();
    // Everything that holds contexts or sockets goes while the runtime still runs.
    relayPairs.clear();
    alice.reset();
    bob.reset();
    relays.clear();
    net.reset();
  }

  // Builds the pair for an MTU on first use and reuses it afterwards, so the runs with 1 and 16
  // sessions share clients and exits. The returned pointer stays valid when other MTUs are added,
  // since std::map does not move its elements.
  RelayPair* GetRelayPair(int mtu) {
    if (auto it = relayPairs.find(mtu); it != relayPairs.end()) return &it->second;
    relaysession::Config cfg;
    if (mtu > 0) {
      zeq::Config sc;
      sc.MTU = mtu;
      cfg.SessionConfig = sc;
    }
    auto la = client::NewAccount({});
    auto da = client::NewAccount({});
    if (!la || !da) {
      error = "accounts";
      return nullptr;
    }
    const std::string tag = std::to_string(mtu);
    auto l = relaysession::VeskSessionClient::New(rt.GetExecutor(), *la, OwnAddr(*la, "listener" + tag), &cfg);
    auto d = relaysession::VeskSessionClient::New(rt.GetExecutor(), *da, OwnAddr(*da, "dialer" + tag), &cfg);
    if (!l || !d) {
      error = !l ? l.error().Message() : d.error().Message();
      return nullptr;
    }
    RelayPair p{*l, *d, {}};
    // Until the last line the pair is not in relayPairs, so ~Env would not close it; an error exit
    // has to do so here. It returns null so that callers can write "return fail(...)".
    auto fail = [&](std::string e) -> RelayPair* {
      error = std::move(e);
      p.dialer->Close();
      p.listener->Close();
      for (auto& x : p.exits) rt.RunBlocking(x->Close());
      return nullptr;
    };
    if (auto s = p.listener->SetAcceptAddrs(std::nullopt); !s) return fail(s.error().Message());
    if (auto s = p.listener->ListenLocal(); !s) return fail(s.error().Message());
    auto pubs = std::make_shared<relaysession::PubAddrs>();
    // The address list is optional and starts out absent; it must exist before the loop appends to
    // it.
    pubs->Addrs.emplace();
    for (auto& hp : p.listener->ListenerAddrs()) {
      auto port = SplitHostPort(hp);
      if (!port) return fail(port.error().Message());
      client::WalletConfig wc;
      // N is scrypt's work factor; a small one keeps creating a wallet per listener quick.
      wc.ScryptConfig.N = 1024;
      wc.SeedRPCServerAddr = client::StringArray(net->net().SeedURLs());
      auto acct = client::NewAccount({});
      if (!acct) return fail(acct.error().Message());
      auto wallet = client::NewWallet(*acct, &wc);
      if (!wallet) return fail(wallet.error().Message());
      // Each exit has a fresh wallet with its own address, so it is funded before the exit starts
      // renting from relays. Their price of 0.001 lies below the maximum of 1 set here.
      net->net().ledger()->SetBalance((*wallet)->Address(), "100000");
      relay::ExitConfiguration ec;
      ec.Reverse = true;
      ec.ReverseRandomPorts = true;
      ec.ReverseMaxPrice = "1";
      ec.DialTimeout = 5;
      ec.SeedRPCServerAddr = net->net().SeedURLs();
      const auto lport = static_cast<uint32_t>(std::stoul(port->second));
      // The listener's one port number is offered for both TCP and UDP.
      relay::Service svc{.Name = "relaysession", .TCP = {lport}, .UDP = {lport}};
      auto x = rt.RunBlocking(relay::NewVeskExit({svc}, *wallet, nullptr, &ec));
      if (!x) return fail(x.error().Message());
      p.exits.push_back(*x);
      // Started in the background because this function goes on to wait for the connect event. The
      // exit is passed as a parameter, not captured: the parameter is kept in the coroutine's
      // frame, while the lambda itself is gone after this statement.
      Spawn(rt.MakeStrand(),
            [](std::shared_ptr<relay::VeskExit> x) -> awaitable<void> { co_await x->StartReverse(true); }(*x));
      // Races the connect event against a minute's sleep. Index 0 means the event side finished
      // first, and its value must also be true.
      const bool up = rt.RunBlocking([](relay::VeskExit& x) -> awaitable<bool> {
        auto r = co_await (x.GetOnNodeConnect().Next() || SleepFor(60s));
        co_return r.index() == 0 && std::get<0>(r);
      }(**x));
      if (!up) return fail("an exit did not connect to a relay");
      // Read only once the exit is connected. Appending inside the loop keeps the addresses in
      // listener order; at(0) throws if no TCP port was assigned.
      pubs->Addrs->push_back(relaysession::PubAddr{(*x)->GetReverseIP(), (*x)->GetReverseTCPPorts().at(0), "", ""});
    }
    // Installed after the list is complete. The closure shares ownership of the list and gives the
    // same answer whatever the arguments.
    p.dialer->SetPubAddrSource([pubs](Context, std::string, std::string) -> awaitable<Result<relaysession::PubAddrs>> {
      co_return *pubs;
    });
    return &(relayPairs[mtu] = std::move(p));
  }

  bool GetOverlayPair() {
    if (alice && bob) return true;
    auto conf = net->Config();
    auto a = testing::StartMultiClient(rt, conf, "alice", 4);
    auto b = testing::StartMultiClient(rt, conf, "bob", 4);
    if (!a || !b) {
      error = !a ? a.error().Message() : b.error().Message();
      return false;
    }
    alice = *a;
    bob = *b;
    // Every sub-client registered, so no carrier's packets are held by the node.
    for (auto* m : {alice.get(), bob.get()}) {
      const std::string base = m->Address();
      bool all = net->overlay().overlay()->WaitFor([&](const localnode::OverlayStats& st) {
        // The bound must equal the 4 sub-clients requested from StartMultiClient above; the wait
        // succeeds only when every one of their addresses is registered.
        for (int i = 0; i < 4; ++i) {
          if (!st.registrations.count(client::addIdentifier(base, i))) return false;
        }
        return true;
      });
      if (!all) {
        error = "sub-clients not registered";
        return false;
      }
    }
    if (auto st = bob->Listen(std::nullopt); !st) {
      error = st.error().Message();
      return false;
    }
    return true;
  }
};

// Torn down from main, not by static destruction: the library's own statics (errors that contexts
// keep) may be gone by then.
std::unique_ptr<Env> theEnv;
// Built on first use, so a run started after option parsing sees the chosen thread count, and a
// command line that is rejected builds nothing.
Env& TheEnv() {
  if (!theEnv) theEnv = std::make_unique<Env>();
  return *theEnv;
}

// Runs both ends of one handshake together and hands back both results, so the caller can tell
// which side failed. A failed dial leaves nothing to accept, which is why callers bound the accept
// with Within.
template <typename A, typename B>
awaitable<std::pair<Result<SessionPtr>, Result<SessionPtr>>> DialAndAccept(A dial, B accept) {
  auto [d, acc] = co_await (std::move(dial) && std::move(accept));
  co_return std::pair{std::move(d), std::move(acc)};
}

// Turns a timeout into an ordinary error of the same result type, so callers check one thing.
template <typename T>
awaitable<Result<SessionPtr>> Within(T a, std::chrono::milliseconds t) {
  auto r = co_await (std::move(a) || SleepFor(t));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return Fail(Error::New("no session accepted"));
}

// Sends total bytes by cycling through data, which must stay alive until the coroutine ends;
// BM_Path ensures this by waiting for every transfer before its pattern string goes away.
awaitable<bool> WriteAll(SessionPtr s, const std::string* data, std::size_t total) {
  std::size_t off = 0;
  while (off < total) {
    const std::size_t at = off % data->size();
    // The smallest of three limits: a chunk, what is left to send, and what is left before the
    // pattern wraps. With a 1 MiB pattern and off at 1,000,000, only 48,576 bytes remain before
    // the wrap, so that is the most this write offers; the next full one starts at 0.
    auto buf = asio::buffer(data->data() + at, std::min({kChunk, total - off, data->size() - at}));
    zeq::IoResult r = co_await s->Write(buf);
    if (!r.ok()) co_return false;
    // Advances by what was accepted, so a short write continues from the right place in the
    // pattern.
    off += r.n;
  }
  co_return true;
}

awaitable<bool> ReadAll(SessionPtr s, std::size_t total) {
  std::vector<uint8_t> buf(kChunk);
  for (std::size_t got = 0; got < total;) {
    auto b = asio::buffer(buf);
    zeq::IoResult r = co_await s->Read(b);
    // A read of zero bytes counts as failure; otherwise a stream that ended early would keep this
    // loop going. Bytes are counted, not compared with the pattern.
    if (!r.ok() || r.n == 0) co_return false;
    got += r.n;
  }
  co_return true;
}

awaitable<bool> SessionTransfer(SessionPtr a, SessionPtr b, const std::string* data, std::size_t total) {
  auto [w, r] = co_await (WriteAll(a, data, total) && ReadAll(b, total));
  co_return w && r;
}

awaitable<bool> TcpWriteAll(std::shared_ptr<Conn> c, const std::string* data, std::size_t total) {
  for (std::size_t off = 0; off < total;) {
    const std::size_t at = off % data->size();
    const std::size_t k = std::min({kChunk, total - off, data->size() - at});
    if (!co_await c->Write(asio::buffer(data->data() + at, k))) co_return false;
    // Unlike the session writer, this one gets no byte count to use, so it relies on a successful
    // Write having taken the whole buffer.
    off += k;
  }
  co_return true;
}

awaitable<bool> TcpReadAll(std::shared_ptr<Conn> c, std::size_t total) {
  std::vector<uint8_t> buf(kChunk);
  for (std::size_t got = 0; got < total;) {
    // Capped at what is still due, so one transfer cannot consume bytes belonging to the next on
    // the same connection.
    auto r = co_await c->Read(asio::buffer(buf.data(), std::min(kChunk, total - got)));
    if (!r || *r == 0) co_return false;
    got += *r;
  }
  co_return true;
}

awaitable<bool> TcpTransfer(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b, const std::string* data,
                            std::size_t total) {
  // Both halves must run at once: the amount sent far exceeds what socket buffers hold, so a
  // writer without a reader would block.
  auto [w, r] = co_await (TcpWriteAll(a, data, total) && TcpReadAll(b, total));
  co_return w && r;
}

// Filled in two steps: BM_Path stores the CPU cost and Reporter the rate. A rate of 0 means none
// was reported, and the summary leaves such a row out.
struct Outcome {
  double mibPerSec = 0, cpuMsPerMiB = 0;
};
std::mutex outcomesMu;
std::map<std::tuple<int64_t, int64_t, int64_t>, Outcome> outcomes;  // path, sessions, mtu

// state.range(0): path; range(1): sessions (or connections) at once; range(2): session MTU of the
// relay path (0: its default).
void BM_Path(benchmark::State& state) {
  Env& e = TheEnv();
  if (!e.error.empty()) return state.SkipWithError(("local world: " + e.error).c_str());
  const int64_t path = state.range(0);
  const std::size_t n = static_cast<std::size_t>(state.range(1));
  const int mtu = static_cast<int>(state.range(2));
  const std::size_t each = BytesFor(path) / n;
  const std::string data = testlink::PatternData(1, 1 << 20);

  // The first pair of vectors serves the session paths and the second the direct path; the unused
  // pair stays empty. Index i on both sides is the same connection.
  std::vector<SessionPtr> as, bs;
  std::vector<std::shared_ptr<Conn>> ca, cb;
  auto closeAll = [&] {
    for (auto& s : as) s->Close();
    for (auto& s : bs) s->Close();
    for (auto& c : ca) c->Close();
    for (auto& c : cb) c->Close();
  };
  RelayPair* rp = nullptr;
  if (path == kRelay && !(rp = e.GetRelayPair(mtu))) return state.SkipWithError(("relay pair: " + e.error).c_str());
  if (path == kOverlay && !e.GetOverlayPair()) return state.SkipWithError(("overlay pair: " + e.error).c_str());
  // Opened strictly one at a time: with a single dial outstanding, the accepted end belongs to it.
  // Dialing in parallel could pair the writer of one session with the reader of another.
  for (std::size_t i = 0; i < n; ++i) {
    if (path == kDirect) {
      auto [d, acc] = e.rt.RunBlocking([](std::string addr, std::shared_ptr<TcpListener> l)
                                           -> awaitable<std::pair<Result<std::shared_ptr<TcpConn>>, Result<std::shared_ptr<Conn>>>> {
        auto [d, a] = co_await (TcpConn::Dial(addr, 10s) && l->Accept());
        co_return std::pair{std::move(d), std::move(a)};
      }(e.direct->Addr(), e.direct));
      if (!d || !acc) {
        closeAll();
        return state.SkipWithError("direct connect failed");
      }
      ca.push_back(*d);
      cb.push_back(*acc);
      continue;
    }
    client::DialConfig dc;
    dc.DialTimeout = 20000;
    auto [d, acc] =
        path == kRelay
            ? e.rt.RunBlocking(DialAndAccept(rp->dialer->DialWithConfig(rp->listener->Address(), &dc),
                                             Within(rp->listener->AcceptSession(), 25s)))
            : e.rt.RunBlocking(DialAndAccept(e.alice->DialWithConfig(e.bob->Address(), &dc),
                                             Within(e.bob->AcceptSession(), 25s)));
    if (!d || !acc) {
      closeAll();
      // The dial error takes precedence, since a failed dial usually makes the accept fail as
      // well.
      return state.SkipWithError(("dial failed: " + (d ? acc.error() : d.error()).Message()).c_str());
    }
    as.push_back(*d);
    bs.push_back(*acc);
  }

  double cpu = 0;
  bool ok = true;
  for (auto _ : state) {
    // Renewed for each iteration, so a stalled session ends the run with an error instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    for (auto& s : as) s->SetDeadline(deadline);
    for (auto& s : bs) s->SetDeadline(deadline);
    const double c0 = ProcessCpuSeconds();
    std::vector<std::future<bool>> results;
    for (std::size_t i = 0; i < n; ++i) {
      // RunBlocking holds its calling thread, so each transfer needs a thread of its own to
      // overlap with the others. The index is copied because the loop changes it; the references
      // stay valid since all futures are collected within this iteration.
      results.push_back(std::async(std::launch::async, [&, i] {
        return path == kDirect ? e.rt.RunBlocking(TcpTransfer(ca[i], cb[i], &data, each))
                               : e.rt.RunBlocking(SessionTransfer(as[i], bs[i], &data, each));
      }));
    }
    // get() comes first on purpose: with the operands swapped, one failure would short-circuit the
    // rest and their results would not be looked at.
    for (auto& r : results) ok = r.get() && ok;
    cpu += ProcessCpuSeconds() - c0;
    if (!ok) break;
  }
  closeAll();
  if (!ok) return state.SkipWithError("transfer failed");
  // For 16 relay sessions and 3 iterations this is 3 x 8 MiB x 16 = 384 MiB; 1.92 s of CPU would
  // then give 5 ms per MiB.
  const double bytes = static_cast<double>(state.iterations() * each * n);
  const double mib = bytes / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // kIsRate makes the library divide by the measured time, which is wall time here. Reporter finds
  // the counter by this name.
  state.counters["MiB_per_s"] = benchmark::Counter(mib, benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_MiB"] = cpu * 1000 / mib;
  // Recorded for the summary; the rate over the timed iterations only.
  std::lock_guard lk(outcomesMu);
  // The rate is left at 0 because it is not known yet; it is filled in when this run is reported,
  // after this function returns.
  outcomes[{path, static_cast<int64_t>(n), mtu}] = Outcome{0, cpu * 1000 / mib};
}

// The summary needs each run's rate, which Google Benchmark computes; a reporter picks it up.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Failed runs and aggregate rows carry no measurement of their own for the summary.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("MiB_per_s");
      if (it == r.counters.end()) continue;
      // Run names look like BM_Path/path:1/sessions:16/mtu:0/iterations:3/real_time.
      int64_t path = -1, sessions = -1, mtu = -1;
      // The format has to follow the names and order given in Args. "path:1/sessions:16/mtu:0"
      // yields the key {1, 16, 0}, the one BM_Path stored.
      std::sscanf(r.run_name.args.c_str(), "path:%ld/sessions:%ld/mtu:%ld", &path, &sessions, &mtu);
      std::lock_guard lk(outcomesMu);
      outcomes[{path, sessions, mtu}].mibPerSec = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void PrintSummary() {
  std::lock_guard lk(outcomesMu);
  // Treats a missing run, for example one filtered out, like one without a rate, so the ratios
  // below do not divide by zero.
  auto get = [](int64_t p, int64_t s, int64_t m) -> const Outcome* {
    auto it = outcomes.find({p, s, m});
    return it == outcomes.end() || it->second.mibPerSec <= 0 ? nullptr : &it->second;
  };
  std::printf("\n%-8s %-5s %-8s %12s %12s %12s %12s\n", "path", "mtu", "sessions", "MiB/s", "cpu ms/MiB",
              "x overlay", "of direct");
  for (const auto& [k, o] : outcomes) {
    const auto [path, sessions, mtu] = k;
    if (o.mibPerSec <= 0) continue;
    // Both baselines exist only with MTU 0, so relay rows with larger packets are compared with
    // those as well.
    const Outcome* ov = get(kOverlay, sessions, 0);
    const Outcome* di = get(kDirect, sessions, 0);
    std::printf("%-8s %-5ld %-8ld %12.1f %12.1f", PathName(path), mtu, sessions, o.mibPerSec, o.cpuMsPerMiB);
    // The ratios are of the relay path to the other two.
    if (path == kRelay && ov) std::printf(" %12.1f", o.mibPerSec / ov->mibPerSec); else std::printf(" %12s", "-");
    // Either branch ends the row. At 120 MiB/s against a direct 1600 this prints 7.5%; overlay
    // rows get this column too.
    if (path != kDirect && di) std::printf(" %11.1f%%\n", 100 * o.mibPerSec / di->mibPerSec); else std::printf(" %12s\n", "-");
  }
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"path", "sessions", "mtu"});
  for (int64_t sessions : {1, 16}) {
    b->Args({kDirect, sessions, 0});
    b->Args({kRelay, sessions, 0});
    b->Args({kOverlay, sessions, 0});
  }
  // The relay path with larger packets: how much of it is the per-packet cost.
  b->Args({kRelay, 1, 16 << 10});
  b->Args({kRelay, 16, 16 << 10});
}

// A fixed count avoids the library's trial runs, each of which would open all sessions again. Wall
// time is used because the work happens on other threads, whose CPU time the benchmark thread's
// clock does not see.
BENCHMARK(BM_Path)->Apply(Args)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

void RunAll() {
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary();
}
void ShutdownEnv() { theEnv.reset(); }
// Has an effect only before the Env exists. Text that atoi reads as 0, like a negative number,
// falls back to 4.
void SetThreads(int n) { threads = n > 0 ? n : 4; }

}  // namespace karvel

int main(int argc, char** argv) {
  // Our own option goes before Google Benchmark sees the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--threads=")) {
      // 10 is the length of "--threads=", so "--threads=8" passes "8".
      karvel::SetThreads(std::atoi(argv[i] + 10));
    } else {
      // Compacts argv in place; kept never runs ahead of i, so no argument is overwritten before
      // it is read.
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  karvel::RunAll();
  benchmark::Shutdown();
  karvel::ShutdownEnv();
  return 0;
}
