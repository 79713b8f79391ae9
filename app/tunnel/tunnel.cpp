/*
 * Carries connections arriving on one side to a fixed address on the other, where either side can
 * be plain TCP or the VYX overlay. NewTunnels merges the config, makes or takes over a client,
 * picks a dialer and opens the listeners. Start then runs an accept loop per listener, and each
 * accepted connection gets a task that dials the target and copies both ways. Start ends when an
 * accept loop gives up, which Close also brings about by closing the listeners. lock_ guards the
 * closed flag and the UDP endpoint, udpLock_ the list of outgoing UDP connections.
 */
#include "app/tunnel/tunnel.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "client/errors.h"
#include "client/multiclient.h"

namespace karvel::tunnel {

namespace {

const Error& ErrUDPOnlyVesk() {
  static const Error e = Error::New("UDP is only supported in vesk mode");
  return e;
}

// Guards the factory, which may be replaced while tunnels are being made.
std::mutex factoryMu;
RelaySessionFactory& Factory() {
  static RelaySessionFactory f;
  return f;
}

bool IsVyx(const std::string& s) {
  if (s.empty()) return true;
  if (s.size() != 3) return false;
  std::string l = s;
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  return l == "vyx";
}

// Joins several errors into one text; none when there are none.
Status Combine(const std::vector<Error>& errs) {
  if (errs.empty()) return {};
  // A single error is returned as it is; several are joined as "a; b" and wrapped around the
  // first.
  if (errs.size() == 1) return Fail(errs[0]);
  std::string text;
  for (auto& e : errs) {
    if (!text.empty()) text += "; ";
    text += e.Message();
  }
  return Fail(Wrap(errs[0], text));
}

// Copies one direction until either side fails, then closes or aborts dst only. src is left to the
// copy running the other way.
awaitable<void> copyThenClose(std::shared_ptr<Conn> src, std::shared_ptr<Conn> dst) {
  // The platform's default copy buffer.
  std::vector<char> buf(32 * 1024);
  bool readEnded = false;
  for (;;) {
    auto n = co_await src->Read(asio::buffer(buf));
    if (!n) {
      // A clean end and a failed read both arrive here; EndedWithLoss tells them apart below.
      readEnded = true;
      break;
    }
    auto w = co_await dst->Write(asio::buffer(buf.data(), *n));
    if (!w) break;
  }
  // A source that lost data, or a destination that could not take all of it, must not look like
  // a complete stream to the application: the destination gets a reset, not a clean end.
  if (!readEnded || co_await src->EndedWithLoss()) {
    dst->Abort();
  } else {
    dst->Close();
  }
}

}  // namespace

void SetRelaySessionFactory(RelaySessionFactory f) {
  std::lock_guard lk(factoryMu);
  Factory() = std::move(f);
}

// Lays the caller's settings over the defaults. Zero numbers and false flags count as unset, so a
// caller can switch a flag on but not off, and NumSubClients = 0 gives 4.
Result<Config> MergedConfig(const Config* conf) {
  Config out;
  out.NumSubClients = 4;
  if (!conf) return out;
  if (conf->NumSubClients != 0) out.NumSubClients = conf->NumSubClients;
  if (conf->OriginalClient) out.OriginalClient = true;
  // Tests for presence, not content: a list that is present but empty is still copied.
  if (conf->AcceptAddrs) out.AcceptAddrs = conf->AcceptAddrs;
  if (conf->ClientConfig) out.ClientConfig = conf->ClientConfig;
  if (conf->WalletConfig) out.WalletConfig = conf->WalletConfig;
  if (conf->DialConfig) out.DialConfig = conf->DialConfig;
  if (conf->VeskSessionConfig) out.VeskSessionConfig = conf->VeskSessionConfig;
  if (conf->UDP) out.UDP = true;
  if (conf->UDPIdleTime != 0) out.UDPIdleTime = conf->UDPIdleTime;
  if (conf->Verbose) out.Verbose = true;
  if (conf->VeskNode) out.VeskNode = conf->VeskNode;
  return out;
}

std::string multiClientDialer::Addr() const { return mc_->Address(); }
Status multiClientDialer::Close() { return mc_->Close(); }
// Without vesk there is no UDP path, so this dialer refuses whatever the address; NewTunnels turns
// such a config down earlier with the same error.
awaitable<Result<std::shared_ptr<UDPConn>>> multiClientDialer::DialUDPWithConfig(std::string,
                                                                                 const client::DialConfig*) {
  co_return Fail(ErrUDPOnlyVesk());
}
awaitable<Result<std::shared_ptr<Conn>>> multiClientDialer::DialWithConfig(std::string remoteAddr,
                                                                           const client::DialConfig* conf) {
  auto s = co_await mc_->DialConn(std::move(remoteAddr), conf);
  co_return s;
}

// These forward to the multi-client, so that the accept loop can treat it like any other Listener.
Status multiClientListener::Listen(const std::optional<client::StringArray>& acceptAddrs) {
  return mc_->Listen(acceptAddrs);
}
awaitable<Result<std::shared_ptr<Conn>>> multiClientListener::Accept() { return mc_->Accept(); }
Status multiClientListener::Close() { return mc_->Close(); }
std::string multiClientListener::Addr() const { return mc_->Address(); }

// Makes one tunnel for each from/to pair, all sharing one config, client and dialer. Listeners are
// already open when it returns, but nothing is accepted until Start.
awaitable<Result<std::vector<std::shared_ptr<Tunnel>>>> NewTunnels(
    const client::Account& account, std::string identifier, std::vector<std::string> from,
    std::vector<std::string> to, bool vesk, const Config* conf, std::shared_ptr<client::MultiClient> mc) {
  if (from.size() != to.size() || from.empty()) co_return Fail(Error::New("from should have same length as to"));
  auto merged = MergedConfig(conf);
  if (!merged) co_return Fail(merged.error());
  auto config = std::make_shared<Config>(std::move(*merged));
  if (config->UDP && !vesk) co_return Fail(ErrUDPOnlyVesk());
  bool fromVYX = std::any_of(from.begin(), from.end(), IsVyx);
  // The overlay side listens on the one shared client, so a second tunnel would have no address of
  // its own to tell its connections apart.
  if (fromVYX && from.size() > 1) co_return Fail(Error::New("multiple tunnels is not supported when from VYX"));

  client::Account acct = account;
  if (mc) {
    // A client passed in brings its own account, which replaces the account argument.
    acct = mc->GetAccount();
  } else {
    auto m = co_await client::NewMultiClient(acct, identifier, config->NumSubClients, config->OriginalClient,
                                             config->ClientConfig.get());
    if (!m) co_return Fail(m.error());
    mc = *m;
    // Waits for the new client's next node-connect event before anything dials or listens through
    // it. A client passed in skips this wait.
    co_await mc->OnNodeConnect->Next();
  }

  std::shared_ptr<VyxDialer> dialer;
  std::shared_ptr<RelaySessionClient> vsClient;
  if (!vesk) {
    dialer = std::make_shared<multiClientDialer>(mc);
  } else {
    RelaySessionFactory f;
    {
      std::lock_guard lk(factoryMu);
      // Copied out so that the mutex is not held while the factory's coroutine is awaited below.
      f = Factory();
    }
    // (No co_await inside a conditional expression: g++ 12 mishandles it.)
    Result<std::shared_ptr<RelaySessionClient>> rs = Fail("no relay-session client");
    // An installed factory takes precedence over the built-in client.
    if (f) {
      rs = co_await f(acct, identifier, mc, *config);
    } else {
      rs = NewRelaySessionClient(acct, mc, *config);
    }
    if (!rs) co_return Fail(rs.error());
    // The same object serves as dialer here and, for a VYX source, as a listener below.
    dialer = *rs;
    vsClient = *rs;
  }
  // Negative times become zero; Start runs the sweep only for a positive idle time.
  auto udpIdle = std::chrono::seconds(std::max<int32_t>(config->UDPIdleTime, 0));

  std::vector<std::shared_ptr<Tunnel>> tunnels;
  for (size_t i = 0; i < from.size(); ++i) {
    auto t = std::make_shared<Tunnel>();
    t->to_ = to[i];
    t->toVYX_ = to[i].find(':') == std::string::npos;
    t->fromVYX_ = fromVYX;
    t->config_ = config;
    t->dialer_ = dialer;
    t->multiClient_ = mc;
    t->vsClient_ = vsClient;
    t->veskControl_ = vsClient;
    if (fromVYX) {
      if (vsClient) {
        if (config->VeskNode) vsClient->SetVeskNode(*config->VeskNode);
        auto s = vsClient->Listen(config->AcceptAddrs);
        if (!s) co_return Fail(s.error());
        t->listeners_.push_back(vsClient);
        t->vyxListeners_.push_back(vsClient);
      }
      // Added even with vesk, so such a tunnel accepts both relay sessions and the multi-client's
      // own connections.
      auto l = std::make_shared<multiClientListener>(mc);
      auto s = l->Listen(config->AcceptAddrs);
      if (!s) co_return Fail(s.error());
      t->listeners_.push_back(l);
      t->vyxListeners_.push_back(l);
      t->from_ = mc->Address();
    } else {
      auto l = TcpListener::Listen(co_await asio::this_coro::executor, from[i]);
      if (!l) co_return Fail(l.error());
      t->listeners_.push_back(std::shared_ptr<Listener>(std::move(*l)));
      t->from_ = from[i];
    }
    log::Printf("Listening at {}", t->from_);
    t->udpConnCache_ = std::make_shared<udpTable>(udpIdle);
    auto [ctx, cancel] = WithCancel(Context::Background());
    t->closeCtx_ = ctx;
    t->closeCancel_ = cancel;
    tunnels.push_back(std::move(t));
  }
  co_return tunnels;
}

awaitable<Result<std::shared_ptr<Tunnel>>> NewTunnel(const client::Account& account, std::string identifier,
                                                      std::string from, std::string to, bool vesk,
                                                      const Config* conf, std::shared_ptr<client::MultiClient> mc) {
  std::vector<std::string> froms{std::move(from)};
  std::vector<std::string> tos{std::move(to)};
  auto ts = co_await NewTunnels(account, std::move(identifier), std::move(froms), std::move(tos), vesk, conf,
                                std::move(mc));
  if (!ts) co_return Fail(ts.error());
  // Success means one tunnel per source address, so with a single source the first element exists.
  co_return (*ts)[0];
}

// Picks the route by the kind of target: the overlay dialer with the full dial config, or plain
// TCP, which takes only the timeout from it.
awaitable<Result<std::shared_ptr<Conn>>> Tunnel::dialTo() {
  if (toVYX_) {
    auto c = co_await dialer_->DialWithConfig(to_, config_->DialConfig.get());
    co_return c;
  }
  // In milliseconds; 0 is passed when there is no dial config.
  std::chrono::milliseconds timeout(config_->DialConfig ? config_->DialConfig->DialTimeout : 0);
  auto c = co_await TcpConn::Dial(to_, timeout);
  if (!c) co_return Fail(c.error());
  co_return std::shared_ptr<Conn>(*c);
}

// Dials only after a connection was accepted, so an unreachable target costs that one connection
// and leaves the tunnel running.
awaitable<void> Tunnel::handle(std::shared_ptr<Conn> conn) {
  auto remote = co_await dialTo();
  if (!remote) {
    log::Println(remote.error().Message());
    conn->Close();
    co_return;
  }
  if (config_->Verbose) log::Printf("Dial to {}", (*remote)->RemoteAddr());
  co_await pipe(conn, *remote);
}

// Accepts until an error that is not worth retrying, then reports it and ends. Each connection
// runs in a task of its own, so a slow dial does not hold up the next accept.
awaitable<void> Tunnel::acceptLoop(std::shared_ptr<Listener> l, std::shared_ptr<Channel<Error>> errs) {
  auto ex = co_await asio::this_coro::executor;
  // Connection tasks outlive Start and may outlive the caller's reference to the tunnel.
  auto self = shared_from_this();
  // Pause after a failed accept: short at first, longer while the failures go on.
  constexpr std::chrono::milliseconds kFirstPause{5}, kMaxPause{1000};
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      // Running out of descriptors (or a connection aborted in the backlog) passes once some
      // connections end; it must not take the whole tunnel down. Overlay listeners fail only
      // once closed, which they too call "temporary", so only TCP listeners retry.
      if (!fromVYX_ && c.error().Temporary() && !c.error().Is(client::ErrClosed) && !IsClosed()) {
        // The pauses run 5, 10, 20 and so on up to 640 ms, then stay at 1000 ms, as doubling 640
        // would pass the limit.
        pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kMaxPause);
        log::Printf("Accept error: {}; retrying in {}", c.error().Message(), FormatDuration(pause));
        co_await SleepFor(pause);
        continue;
      }
      // Does not wait for a receiver: Start takes just one error and may already be gone.
      errs->TrySend(c.error());
      co_return;
    }
    // A success ends the run of failures, so the next one starts again at the shortest pause.
    pause = std::chrono::milliseconds{0};
    if (config_->Verbose) log::Printf("Accept from {}", (*c)->RemoteAddr());
    // Connection tasks end on their own when their connections fail; they don't watch the tunnel.
    Spawn(ex, [](std::shared_ptr<Tunnel> t, std::shared_ptr<Conn> c) -> awaitable<void> {
      co_await t->handle(std::move(c));
    }(self, *c), "tunnel connection");
  }
}

// Runs the tunnel and returns only when it is over: with an empty status if Close was called,
// otherwise with the error that ended an accept loop.
awaitable<Status> Tunnel::Start() {
  auto ex = co_await asio::this_coro::executor;
  // Two slots are enough: a tunnel has at most two listeners, and each loop sends one error at
  // most.
  auto errs = std::make_shared<Channel<Error>>(ex, 2);
  for (auto& l : listeners_) {
    // The values are passed as parameters because a coroutine lambda's captures would die with the
    // temporary lambda while the coroutine still runs.
    tasks_->Spawn(ex, [](std::shared_ptr<Tunnel> t, std::shared_ptr<Listener> l,
                         std::shared_ptr<Channel<Error>> errs) -> awaitable<void> {
      co_await t->acceptLoop(std::move(l), std::move(errs));
    }(shared_from_this(), l, errs), "tunnel accept loop");
  }
  if (config_->UDP) {
    auto u = listenUDP(ex);
    if (!u) co_return Fail(u.error());
    {
      std::unique_lock lk(lock_);
      if (isClosed_) {
        // Close ran while the endpoint opened: nothing else would close it.
        (*u)->Close();
        co_return Status{};
      }
      // Stored under the same lock as the closed check, so a later Close is sure to find the
      // endpoint and close it.
      udpListener_ = *u;
    }
    tasks_->Spawn(ex, udpPipe(shared_from_this(), *u), "tunnel UDP pump");
    if (udpConnCache_->Idle().count() > 0) tasks_->Spawn(ex, udpSweep(shared_from_this()), "tunnel UDP sweep");
  }
  auto err = co_await errs->Receive();
  // Close holds lock_ from closing the listeners until the flag is set, so an accept error it
  // caused is seen here as a normal end.
  if (IsClosed()) co_return Status{};
  // One failed loop ends the whole tunnel, including a second listener that still works.
  Close();
  if (err) co_return Fail(*err);
  co_return Status{};
}

// Can be called repeatedly: later calls return an empty status at once. A failing part does not
// stop the rest from being closed; dialer and listener errors are collected and returned together.
Status Tunnel::Close() {
  std::vector<Error> errs;
  std::shared_ptr<UDPConn> udpListener;
  {
    std::unique_lock lk(lock_);
    if (isClosed_) return {};
    if (auto s = dialer_->Close(); !s) errs.push_back(s.error());
    for (auto& l : listeners_) {
      if (auto s = l->Close(); !s) errs.push_back(s.error());
    }
    isClosed_ = true;
    udpListener = udpListener_;
  }
  // The UDP pump and reply tasks wait in reads; closing their endpoints ends them. udpLock_ is
  // taken without lock_ held: a UDP dial takes them in the other order.
  closeCancel_();
  if (udpListener) udpListener->Close();
  std::vector<std::shared_ptr<UDPConn>> outgoing;
  {
    std::lock_guard ulk(udpLock_);
    for (auto& w : udpOutgoing_) {
      // The list holds weak references, so connections that are already gone are skipped.
      if (auto c = w.lock()) outgoing.push_back(std::move(c));
    }
    udpOutgoing_.clear();
  }
  // Done after udpLock_ is released, so closing a connection does not hold up others who need the
  // lock.
  for (auto& c : outgoing) c->Close();
  return Combine(errs);
}

std::shared_ptr<UDPConn> Tunnel::UDPListener() const {
  std::shared_lock lk(lock_);
  return udpListener_;
}

std::vector<std::string> Tunnel::ListenerAddrs() const {
  std::vector<std::string> out;
  for (auto& l : listeners_) out.push_back(l->Addr());
  return out;
}

bool Tunnel::IsClosed() const {
  std::shared_lock lk(lock_);
  return isClosed_;
}

// Does nothing for a TCP source, which has no accept list. The config is updated only after all
// the listeners took the new list; the first failure returns early and leaves it as it was.
Status Tunnel::SetAcceptAddrs(const std::optional<client::StringArray>& acceptAddrs) {
  if (!fromVYX_) return {};
  for (auto& l : vyxListeners_) {
    if (auto s = l->Listen(acceptAddrs); !s) return s;
  }
  std::unique_lock lk(lock_);
  config_->AcceptAddrs = acceptAddrs;
  return {};
}

// Returns when the a-to-b copy ends. The b-to-a copy is a separate task with its own references to
// both connections, so it may run on after that.
awaitable<void> pipe(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b) {
  auto ex = co_await asio::this_coro::executor;
  Spawn(ex, copyThenClose(b, a), "tunnel copy");
  co_await copyThenClose(a, b);
}

}  // namespace karvel::tunnel
