// The karvel-localnet program: starts, prints its addresses and serves clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "base/runtime.h"
#include "client/client.h"
#include "client/rpc.h"
#include "relay/common.h"
#include "relay/wire.h"

// Runs the built program as a child process and judges it from outside: by the lines it prints,
// its exit status, and the clients, RPC calls and TCP connections that use the printed addresses.
// A test starts a LocalnetProcess, checks Started, and reads up to "ready" before it picks
// addresses out of the lines. Output beyond the wanted line stays buffered in the process object
// for a later ReadUntil. The destructor stops the child when a test ends early.
extern char** environ;

namespace karvel::client {
namespace {

using namespace std::chrono_literals;

// Owns the child and the read end of its output pipe; -1 in pid_ or fd_ means there is nothing to
// stop or close.
class LocalnetProcess {
 public:
  explicit LocalnetProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output goes into the pipe; standard error is inherited, so the program's
    // complaints appear in the test's own output.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), KARVEL_LOCALNET_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KARVEL_LOCALNET_BIN, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // While this process held the write end open, read would not report end of output, and a
    // program that exits early would cost the whole timeout.
    close(out[1]);
    fd_ = out[0];
  }
  ~LocalnetProcess() {
    // Stop leaves -1 here, so a reaped child's pid, which the system may reuse, is not signalled
    // again.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Lines printed up to "ready" (false on end of output or after the timeout).
  bool ReadUntilReady(std::vector<std::string>& lines, std::chrono::milliseconds timeout = 20s) {
    return ReadUntil(lines, "ready", timeout);
  }
  // Lines printed up to one that starts with want.
  bool ReadUntil(std::vector<std::string>& lines, const std::string& want, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl;
      // Buffered lines come before the clock and poll, since one read can bring several. After
      // "ready\ndropped\n" a search for "ready" leaves "dropped\n" in buf_ for the next call.
      while ((nl = buf_.find('\n')) != std::string::npos) {
        lines.push_back(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        // Matches at the start of the line only, so "relay killed" finds the line that goes on
        // with an address.
        if (lines.back().rfind(want, 0) == 0) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now()).count());
      // A timeout or an interrupted poll goes back to the deadline test. The floor of 1 matters
      // when the deadline passes just before left is computed: a negative timeout would make poll
      // wait without limit.
      if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char c[512];
      ssize_t n = read(fd_, c, sizeof(c));
      // 0 means the writer has closed its end, as when the program exits; a last line without a
      // newline stays in buf_ unreported.
      if (n <= 0) return false;
      buf_.append(c, n);
    }
  }
  // Sends SIGTERM and returns the exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Check this before Stop or Signal: kill with a pid of -1 reaches every process the caller may
  // signal.
  bool Started() const { return pid_ > 0; }
  void Signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// Races the next connect event against a timer. The || takes the first to finish and cancels the
// other, so index 0 is the node and anything else the timeout.
awaitable<std::optional<Node>> NextNodeWithin(std::shared_ptr<client::OnNodeConnect> h, std::chrono::milliseconds t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(t);
  auto next = h->Next();
  auto wait = timer.async_wait(use_tuple);
  auto either = std::move(next) || std::move(wait);
  auto r = co_await std::move(either);
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

TEST(LocalnetBin, StartsPrintsAddressesAndServesClients) {
  LocalnetProcess proc({"--nodes", "2"});
  ASSERT_TRUE(proc.Started());
  std::vector<std::string> lines;
  ASSERT_TRUE(proc.ReadUntilReady(lines));
  std::vector<std::string> seeds, nodes;
  for (auto& l : lines) {
    std::istringstream in(l);
    std::string kind, a;
    in >> kind >> a;
    if (kind == "seed") seeds.push_back(a);
    if (kind == "node") nodes.push_back(a);
  }
  ASSERT_EQ(seeds.size(), 1u);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_TRUE(seeds[0].starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(nodes[0].starts_with("127.0.0.1:"));

  Runtime rt(2);
  ClientConfig conf;
  conf.SeedRPCServerAddr = NewStringArray(seeds[0]);
  conf.MinReconnectInterval = 50;
  std::vector<std::shared_ptr<Client>> cs;
  for (const char* id : {"a", "b"}) {
    auto acct = NewAccount({});
    ASSERT_TRUE(acct);
    auto c = rt.RunBlocking(Client::NewClient(rt.GetExecutor(), *acct, id, &conf));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    // Both clients must be connected before the message is sent. Taking this event here also means
    // that the wait after SIGUSR1 needs a new connection.
    ASSERT_TRUE(rt.RunBlocking(NextNodeWithin((*c)->OnConnect, 20s)));
    cs.push_back(*c);
  }
  // Its nodes run their own JSON-RPC servers, which the probe finds ready.
  EXPECT_EQ(cs[0]->NodeRPCConfig().SeedRPCServerAddr.Len(), 1u);
  auto holder = rt.RunBlocking(cs[0]->SendText(NewStringArray(cs[1]->Address()), "over the program"));
  ASSERT_TRUE(holder);
  auto m = rt.RunBlocking(cs[1]->OnMessage->NextWithTimeout(20000));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(std::string((*m)->Data.begin(), (*m)->Data.end()), "over the program");
  ASSERT_TRUE(rt.RunBlocking((*m)->ReplyText("answer")));
  auto reply = rt.RunBlocking((*holder)->NextWithTimeout(20000));
  ASSERT_TRUE(reply && *reply);
  // SIGUSR1 drops every client connection; each client connects again.
  proc.Signal(SIGUSR1);
  for (auto& c : cs) EXPECT_TRUE(rt.RunBlocking(NextNodeWithin(c->OnConnect, 20s)));
  for (auto& c : cs) c->Close();

  int status = proc.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --host: every server listens on, and reports, that address (127.0.0.2 is on loopback too).
TEST(LocalnetBin, ListensOnTheGivenHost) {
  LocalnetProcess proc({"--nodes", "2", "--host", "127.0.0.2"});
  ASSERT_TRUE(proc.Started());
  std::vector<std::string> lines;
  ASSERT_TRUE(proc.ReadUntilReady(lines));
  int seeds = 0, nodes = 0;
  for (auto& l : lines) {
    std::istringstream in(l);
    std::string kind, ws, rpc;
    in >> kind >> ws >> rpc;
    if (kind == "seed") {
      seeds++;
      EXPECT_TRUE(ws.starts_with("http://127.0.0.2:")) << l;
    }
    if (kind == "node") {
      nodes++;
      EXPECT_TRUE(ws.starts_with("127.0.0.2:")) << l;
      EXPECT_TRUE(rpc.starts_with("127.0.0.2:")) << l;
    }
  }
  // Without the counts, output with no seed or node lines would pass, as the loop would check
  // nothing.
  EXPECT_EQ(seeds, 1);
  EXPECT_EQ(nodes, 2);
  int status = proc.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --fund gives addresses their starting balances on the ledger the seed servers answer from.
TEST(LocalnetBin, FundsAccountsAtStart) {
  auto a = NewAccount({}), b = NewAccount({});
  ASSERT_TRUE(a && b);
  LocalnetProcess proc({"--nodes", "1", "--fund", a->WalletAddress() + "=12.5", "--fund", b->WalletAddress() + "=3"});
  ASSERT_TRUE(proc.Started());
  std::vector<std::string> lines;
  ASSERT_TRUE(proc.ReadUntilReady(lines));
  std::string seed;
  for (auto& l : lines) {
    if (l.starts_with("seed ")) seed = l.substr(5);
  }
  Runtime rt(2);
  RPCConfig conf(NewStringArray(seed), 10000, 1);
  auto ba = rt.RunBlocking(GetBalanceContext(Context::Background(), a->WalletAddress(), &conf));
  ASSERT_TRUE(ba) << ba.error().Message();
  // Amounts are whole numbers of 1/100000000: 12.5 becomes 1250000000 and 3 becomes 300000000.
  EXPECT_EQ(ba->Int64(), 1250000000);
  auto bb = rt.RunBlocking(GetBalanceContext(Context::Background(), b->WalletAddress(), &conf));
  ASSERT_TRUE(bb);
  EXPECT_EQ(bb->Int64(), 300000000);
  proc.Stop();
}

// Six of the seven sets fail the option checks; --host has none, so its bad value shows only when
// the first server starts. The spawn itself succeeds each time, and the end of output without
// "ready" ends the wait before its 10 seconds.
TEST(LocalnetBin, RejectsBadOptions) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--nodes", "0"}, {"--host", "not-an-address"}, {"--fund", "VYXnothing=1"},
        {"--fund", "VYXX1i1DRDnBCyW4LXJ6g8VwSEsxrPo6CH7p=x"}, {"--relays", "1", "--relay-price", "cheap"},
        {"--relays", "3", "--relay-price", "1", "--relay-price", "2"}, {"--relays", "65"}}) {
    LocalnetProcess proc(args);
    ASSERT_TRUE(proc.Started());
    std::vector<std::string> lines;
    EXPECT_FALSE(proc.ReadUntilReady(lines, 10s)) << args[0] << " " << args[1];
  }
}

// --relays: each relay's printed line matches its subscription on the ledger that the seeds
// answer from, and its TCP port answers the relay handshake with the key of its address.
TEST(LocalnetBin, StartsRelaysThatAdvertiseAndAnswerTheHandshake) {
  LocalnetProcess proc({"--nodes", "1", "--relays", "2", "--relay-price", "0.001", "--relay-price", "0.002,0.003"});
  ASSERT_TRUE(proc.Started());
  std::vector<std::string> lines;
  ASSERT_TRUE(proc.ReadUntilReady(lines));
  std::string seed;
  struct Printed {
    std::string tcp, udp, address, price;
  };
  std::vector<Printed> relays;
  for (auto& l : lines) {
    std::istringstream in(l);
    std::string kind;
    in >> kind;
    if (kind == "seed") in >> seed;
    if (kind == "relay") {
      Printed p;
      in >> p.tcp >> p.udp >> p.address >> p.price;
      relays.push_back(p);
    }
  }
  ASSERT_EQ(relays.size(), 2u);
  // Lines come in the order the relays were started, which is also the order of the --relay-price
  // options.
  EXPECT_EQ(relays[0].price, "0.001");
  EXPECT_EQ(relays[1].price, "0.002,0.003");

  Runtime rt(2);
  RPCConfig conf(NewStringArray(seed), 10000, 1);
  auto subs = rt.RunBlocking(
      GetSubscribersContext(Context::Background(), "vesk_v1.reverse", 0, 100, true, false, {}, &conf));
  ASSERT_TRUE(subs) << subs.error().Message();
  ASSERT_EQ(subs->subscribers.Len(), 2u);
  auto exitAcct = *chain::vault::NewAccount();
  relay::Common exit(rt.GetExecutor(), exitAcct, pb::ENCRYPTION_NONE, false);
  for (const auto& p : relays) {
    SCOPED_TRACE(p.address);
    auto meta = subs->subscribers.Get(p.address);
    ASSERT_TRUE(meta);
    auto md = relay::ReadMetadata(*meta);
    ASSERT_TRUE(md);
    EXPECT_EQ(JoinHostPort(md->ip(), static_cast<uint16_t>(md->tcp_port())), p.tcp);
    EXPECT_EQ(JoinHostPort(md->ip(), static_cast<uint16_t>(md->udp_port())), p.udp);
    EXPECT_EQ(md->price(), p.price);
    auto pub = ClientAddrToPubKey(p.address);
    ASSERT_TRUE(pub);
    // The coroutine uses the captures of a temporary lambda, which lives to the end of the full
    // expression; RunBlocking has to finish within it, as it does here.
    auto answered = rt.RunBlocking([&]() -> awaitable<Result<std::string>> {
      auto c = co_await TcpConn::Dial(p.tcp, 10s);
      if (!c) co_return Fail(c.error());
      auto w = co_await exit.wrapConn(*c, *pub);
      (*c)->Close();
      if (!w) co_return Fail(w.error());
      co_return w->peer.nonce();
    }());
    ASSERT_TRUE(answered) << answered.error().Message();
    EXPECT_EQ(answered->size(), 32u);
  }
  rt.RunBlocking(exit.Close());
  int status = proc.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// SIGUSR2 kills one relay at a time, in order, as a relay that dies mid-transfer; the others
// serve on.
TEST(LocalnetBin, SigUsr2KillsTheNextRelay) {
  LocalnetProcess proc({"--nodes", "1", "--relays", "2"});
  ASSERT_TRUE(proc.Started());
  std::vector<std::string> lines;
  ASSERT_TRUE(proc.ReadUntilReady(lines));
  std::vector<std::string> tcp;
  for (auto& l : lines) {
    std::istringstream in(l);
    std::string kind, addr;
    in >> kind >> addr;
    if (kind == "relay") tcp.push_back(addr);
  }
  ASSERT_EQ(tcp.size(), 2u);
  Runtime rt(2);
  auto reachable = [&](const std::string& a) { return bool(rt.RunBlocking(TcpConn::Dial(a, 5s))); };
  ASSERT_TRUE(reachable(tcp[0]));
  proc.Signal(SIGUSR2);
  lines.clear();
  // The program handles the signal on its own thread and prints the line after Kill returns, so
  // the dials below meet a relay already down.
  ASSERT_TRUE(proc.ReadUntil(lines, "relay killed"));
  EXPECT_EQ(lines.back(), "relay killed " + tcp[0]);
  EXPECT_FALSE(reachable(tcp[0]));
  EXPECT_TRUE(reachable(tcp[1]));
  int status = proc.Stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace karvel::client
