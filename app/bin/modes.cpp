// Settings records, client and server mode, and how the long-running parts end the process.
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "app/arch/tun_bridge.h"
#include "app/bin/karvel.h"
#include "app/util/util.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task.h"
#include "chain/common/fixed64.h"
#include "client/account.h"
#include "client/multiclient.h"
#include "client/wallet.h"
#include "relay/geo/location.h"
#include "relay/node.h"

namespace karvel::bin {
namespace {

// A long-running part of a mode: its result (an error, or none after a clean return) is what
// ends the mode, as a termination signal does.
using Ends = Channel<PartEnd>;

awaitable<void> reportEnd(awaitable<Status> part, std::shared_ptr<Ends> ends) {
  auto st = co_await std::move(part);
  ends->TrySend(PartEnd{false, std::move(st)});
}

awaitable<void> runVYXAdmin(std::shared_ptr<admin::Admin> a, client::Account account, std::string identifier,
                            std::shared_ptr<client::ClientConfig> conf, std::shared_ptr<Ends> ends) {
  co_await reportEnd(a->StartVYXServer(std::move(account), std::move(identifier), conf.get()), std::move(ends));
}

// SIGINT or SIGTERM ends the mode without error.
awaitable<void> reportSignal(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<Ends> ends) {
  auto [ec, sig] = co_await signals->async_wait(use_tuple);
  (void)sig;
  if (!ec) ends->TrySend(PartEnd{true, Status{}});
}

// The administration token store rotates from the start of either mode to its end, one rotation
// interval (300 s) per turn.
awaitable<void> rotateTokens(admin::TokenStore* store, Context ctx) {
  auto interval = std::chrono::nanoseconds(std::chrono::seconds(300));
  while (co_await SleepFor(interval, ctx)) store->Rotate();
}

// After a burst of connections the allocator keeps what their freed blocks leave scattered
// through its per-thread arenas: a client held 3-6 times its live heap until malloc_trim gave it
// back (bench/README.md, "Memory after connections close"). The process's private resident size
// is looked at now and then; only while it stands kTrimStep above where the last trim left it
// are the allocator's figures taken (a walk of its free lists, milliseconds), and its free memory
// is given back when there is much of it, more than is live.
constexpr auto kTrimCheck = std::chrono::seconds(10);
constexpr std::size_t kTrimStep = std::size_t{16} << 20;

// Resident bytes not backed by files (zero when unknown).
std::size_t privateResident() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0, shared = 0;
  int got = std::fscanf(f, "%lu %lu %lu", &size, &resident, &shared);
  std::fclose(f);
  if (got != 3 || resident < shared) return 0;
  return (resident - shared) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

awaitable<void> trimHeldMemory(Context ctx) {
  // What the private resident size comes to with no more than the least live heap seen: a trim
  // while a burst still holds much leaves it lower than the size it measured, by what was live
  // then above that least, so that the memory the burst frees later is seen too.
  std::size_t base = privateResident();
  std::size_t leastLive = ::mallinfo2().uordblks;
  while (co_await SleepFor(kTrimCheck, ctx)) {
    std::size_t now = privateResident();
    base = std::min(base, now);
    if (now < base + kTrimStep) continue;
    struct mallinfo2 m = ::mallinfo2();
    leastLive = std::min(leastLive, m.uordblks);
    if (m.fordblks < kTrimStep || m.fordblks < m.uordblks) continue;  // mostly live: looked at again later
    ::malloc_trim(0);
    std::size_t after = privateResident(), above = m.uordblks - leastLive;
    base = after > above ? after - above : 0;
  }
}

awaitable<Result<std::string>> balanceOf(std::shared_ptr<client::MultiClient> mc) {
  auto b = co_await mc->Balance();
  if (!b) co_return Fail(b.error());
  co_return b->String();
}

// How long the parts may take to wind down after they were closed; past it the I/O threads stop
// all the same and what still waits is destroyed with them.
constexpr auto kWindDown = std::chrono::seconds(5);

// Threads of the shared I/O context (overlay clients, sessions, tunnels, administration). The
// per-byte work of the proxy core runs on its own per-core contexts; on the shared one, every
// further thread mostly adds hand-offs (a completion waking a parked thread) along a
// connection's path. With one, the overlay side of that path (tunnel, session, multi-client,
// node connections) stays on one thread, and only the proxy core's hand-over to the tunnel
// crosses one: downloads through the whole program ran faster, at 35-40% less CPU per MiB, than
// with two, and two had beaten one per core by 2-2.5 times (bench/README.md).
constexpr int kIoThreads = 1;

std::string ipOf(const std::string& ip) {
  ErrorCode bad;
  auto a = asio::ip::make_address(ip, bad);
  if (bad) return ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

bool isIPv4(const std::string& text) {
  ErrorCode bad;
  auto a = asio::ip::make_address(text, bad);
  return !bad && (a.is_v4() || a.to_v6().is_v4_mapped());
}

}  // namespace

namespace detail {

RouteNote RoutesFromInfos(const std::vector<admin::GetInfoJSON>& infos, const std::string& tunAddr,
                          const std::string& tunGateway) {
  RouteNote note;
  for (const auto& info : infos) {
    for (const auto& ip : info.localIP.ipv4) {
      if (ip == tunAddr || ip == tunGateway) {
        note.skipped.push_back(ip);
        continue;
      }
      note.routes.push_back(ip + "/32");
    }
  }
  return note;
}

Result<std::vector<std::string>> ParseRoutes(const std::vector<std::string>& routes) {
  std::vector<std::string> blocks;
  for (const auto& r : routes) {
    auto slash = r.find('/');
    bool ok = slash != std::string::npos && slash + 1 < r.size() && r.size() - slash - 1 <= 3;
    int bits = 0;
    for (size_t i = slash + 1; ok && i < r.size(); ++i) {
      ok = r[i] >= '0' && r[i] <= '9';
      bits = bits * 10 + (r[i] - '0');
    }
    ErrorCode bad;
    asio::ip::address ip;
    if (ok) {
      ip = asio::ip::make_address(r.substr(0, slash), bad);
      ok = !bad && bits <= (ip.is_v4() ? 32 : 128);
    }
    // An address that only asio reads with a scope ("fe80::1%eth0") is no CIDR block either.
    if (ok && r.find('%') != std::string::npos) ok = false;
    if (!ok) {
      return Fail(Errorf("parse CIDR {} error: {}", r, Errorf("invalid CIDR address: {}", r)));
    }
    if (ip.is_v4()) {
      blocks.push_back(asio::ip::network_v4(ip.to_v4(), static_cast<unsigned short>(bits)).canonical().to_string());
    } else if (ip.to_v6().is_v4_mapped() && bits >= 96) {
      auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
      blocks.push_back(asio::ip::network_v4(v4, static_cast<unsigned short>(bits - 96)).canonical().to_string());
    } else {
      blocks.push_back(asio::ip::network_v6(ip.to_v6(), static_cast<unsigned short>(bits)).canonical().to_string());
    }
  }
  return blocks;
}

void MapLocalIPs(const admin::GetInfoJSON& info, const std::string& entry,
                 std::map<std::string, std::string>& targets) {
  for (const auto& ip : info.localIP.ipv4) {
    if (isIPv4(ip)) targets[ipOf(ip)] = entry;
  }
}

Result<ProxyAddr> ResolveProxyAddr(const std::string& localSocksAddr) {
  auto hp = SplitHostPort(localSocksAddr);
  if (!hp) return Fail(Errorf("invalid proxy server address: {}", hp.error()));
  asio::io_context io;
  tcp::resolver resolver(io);
  ErrorCode ec;
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  auto results = resolver.resolve(host, hp->second, ec);
  if (ec || results.empty()) {
    return Fail(Errorf("invalid proxy server address: lookup {}: {}", host, ec ? ec.message() : "no such host"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  asio::ip::address ip = ep.address();
  // The TUN handlers dial the proxy: an address that means "every interface" is dialled on loopback.
  if (ip.is_unspecified()) {
    ip = ip.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                    : asio::ip::address(asio::ip::address_v6::loopback());
  }
  return ProxyAddr{ipOf(ip.to_string()), ep.port()};
}

std::vector<std::string> SplitItems(const std::vector<std::string>& items) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string_view rest = item;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
      while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
      out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::shared_ptr<relaysession::Config> VeskSessionConfigFrom(const config::Config& opts) {
  auto c = std::make_shared<relaysession::Config>();
  c->VeskMaxPrice = opts.VeskMaxPrice;
  c->VeskMinTrickletFee = opts.VeskMinFee;
  c->VeskTrickletFeeRatio = opts.VeskFeeRatio;

  auto ipFilter = std::make_shared<relay::geo::IPFilter>();
  for (auto& code : SplitItems(opts.VeskCountry)) ipFilter->Allow.push_back(relay::geo::Location{.CountryCode = code});
  for (auto& ip : SplitItems(opts.VeskAllowIp)) ipFilter->Allow.push_back(relay::geo::Location{.IP = ip});
  for (auto& ip : SplitItems(opts.VeskDisallowIp)) ipFilter->Disallow.push_back(relay::geo::Location{.IP = ip});
  c->VeskIPFilter = std::move(ipFilter);

  auto vyxFilter = std::make_shared<relay::VyxFilter>();
  for (auto& a : SplitItems(opts.VeskAllowVyxAddr)) vyxFilter->Allow.push_back(relay::VyxClient{.Address = a});
  for (auto& a : SplitItems(opts.VeskDisallowVyxAddr)) vyxFilter->Disallow.push_back(relay::VyxClient{.Address = a});
  c->VeskVyxFilter = std::move(vyxFilter);

  // Empty keeps the relay-session default.
  c->VeskServiceName = opts.VeskServiceName;
  c->VeskDownloadGeoDB = !opts.VeskDisableDownloadGeoDB;
  c->VeskGeoDBPath = opts.VeskGeoDBPath;
  c->VeskMeasureBandwidth = !opts.VeskDisableMeasureBandwidth;
  c->VeskMeasureStoragePath = opts.VeskMeasureStoragePath;
  c->VeskMeasurementBytesDownLink = opts.VeskMeasureBandwidthBytes;
  c->VeskMinBalance = opts.VeskMinBalance;
  if (opts.SessionWindowSize > 0) {
    zeq::Config session;
    session.SessionWindowSize = opts.SessionWindowSize;
    c->SessionConfig = session;
  }
  return c;
}

awaitable<Result<bool>> VeskBalanceCheck(const client::Account& account, const client::WalletConfig* walletConfig,
                                         const std::string& minBalance) {
  auto min = chain::common::StringToFixed64(minBalance);
  if (!min) co_return Fail(min.error());
  if (*min <= chain::common::Fixed64()) co_return true;
  auto wallet = client::NewWallet(account, walletConfig);
  if (!wallet) co_return Fail(wallet.error());
  auto balance = co_await (*wallet)->Balance();
  if (!balance) {
    log::Printf("Fetch balance error: {}", EscapeForLog(balance.error().Message()));
    co_return true;
  }
  if (balance->ToFixed64() < *min) {
    log::Printf("Wallet balance {} is less than minimal balance to enable vesk {}, vesk will not be enabled",
                balance->String(), min->String());
    co_return false;
  }
  co_return true;
}

}  // namespace detail

Status Karvel::buildSettings() {
  std::optional<client::StringArray> seeds;
  if (!opts.SeedRPCServerAddr.empty()) seeds = client::StringArray(opts.SeedRPCServerAddr);

  clientConfig = std::make_shared<client::ClientConfig>();
  if (seeds) clientConfig->SeedRPCServerAddr = *seeds;
  if (opts.SessionWindowSize > 0) clientConfig->SessionConfig.SessionWindowSize = opts.SessionWindowSize;

  walletConfig = std::make_shared<client::WalletConfig>();
  if (seeds) walletConfig->SeedRPCServerAddr = *seeds;

  auto dialConfig = std::make_shared<client::DialConfig>();
  dialConfig->DialTimeout = opts.DialTimeout;

  // A missing list admits nobody, like an empty one: the tunnel always gets a list.
  tunnelConfig = tunnel::Config{};
  tunnelConfig.AcceptAddrs = client::StringArray(persistConf->GetAcceptAddrs().value_or(std::vector<std::string>{}));
  tunnelConfig.ClientConfig = clientConfig;
  tunnelConfig.WalletConfig = walletConfig;
  tunnelConfig.DialConfig = dialConfig;
  if (opts.Vesk) tunnelConfig.VeskSessionConfig = detail::VeskSessionConfigFrom(opts);
  tunnelConfig.Verbose = opts.Verbose;
  tunnelConfig.UDP = opts.UDP;
  tunnelConfig.UDPIdleTime = opts.UDPIdleTime;

  ssConfig = ss::Config{};
  ssConfig.TCP = true;
  ssConfig.Cipher = opts.Cipher;
  ssConfig.Password = opts.Password;
  ssConfig.Verbose = opts.Verbose;
  ssConfig.UDP = opts.UDP;
  ssConfig.UDPTimeout = std::chrono::hours(720);
  ssConfig.TargetToClient = {};
  ssConfig.UDPSocks = opts.Client && opts.UDP;
  return {};
}

Status Karvel::VerifyClient() const {
  if (opts.RemoteAdminAddr.empty() && opts.RemoteTunnelAddr.empty()) {
    return Fail("remoteAdminAddr and remoteTunnelAddr are both empty");
  }
  return {};
}

Status Karvel::VerifyServer() const {
  const std::pair<const char*, const std::string*> amounts[] = {
      {"VeskMinBalance", &opts.VeskMinBalance},
      {"VeskMaxPrice", &opts.VeskMaxPrice},
      {"VeskMinFee", &opts.VeskMinFee},
  };
  for (const auto& [name, text] : amounts) {
    auto v = chain::common::StringToFixed64(*text);
    if (!v) return Fail(Wrap(v.error(), fmt::format("parse {} error: {}", name, v.error().Message())));
  }
  return {};
}

awaitable<Result<admin::Client*>> Karvel::getAdminClient() {
  if (!adminClientCache) {
    auto c = co_await admin::Client::NewClient(client::Account(account), clientConfig.get());
    if (!c) co_return Fail(c.error());
    adminClientCache = std::move(*c);
    // Give the new sub-clients a moment to settle before the first request.
    co_await SleepFor(std::chrono::seconds(1));
  }
  co_return adminClientCache.get();
}

awaitable<Result<admin::GetInfoJSON>> Karvel::getRemoteInfo(std::string remoteAdminAddr) {
  if (auto it = remoteInfoCache.find(remoteAdminAddr); it != remoteInfoCache.end()) co_return it->second;
  auto c = co_await getAdminClient();
  if (!c) co_return Fail(c.error());
  auto info = co_await (*c)->GetInfo(remoteAdminAddr);
  if (!info) {
    co_return Fail(Wrap(info.error(),
                        fmt::format("get remote server info error: {}. make sure server is online and accepting "
                                    "connections from this client address",
                                    info.error().Message())));
  }
  remoteInfoCache[remoteAdminAddr] = *info;
  remoteInfoByTunnel[info->addr] = *info;
  co_return *info;
}

void Karvel::startPart(awaitable<Status> part, std::string name) {
  ++partsRunning_;
  Spawn(rt_->GetExecutor(), reportEnd(std::move(part), ends_), std::move(name));
}

void Karvel::startSSAndTunnel() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stopProxy_ = cancel;
  // The proxy core's connections each run on one of the runtime's single-threaded per-core contexts.
  startPart(ss::Start(ssConfig, ctx, &rt_->Connections()), "proxy core");
  for (const auto& t : tunnels) startPart(t->Start(), "tunnel");
}

awaitable<Status> Karvel::waitForEnd(Executor ex) {
  auto signals = std::make_shared<asio::signal_set>(ex, SIGINT, SIGTERM);
  Spawn(ex, reportSignal(signals, ends_), "signals");
  startSSAndTunnel();
  auto end = co_await ends_->Receive();
  signals->cancel();
  if (!end) co_return Status{};
  partEnded_ = !end->signal;
  co_return std::move(end->status);
}

// In order: what feeds traffic in (routes, TUN device), the proxy core, the tunnels with their
// multi-clients, the administration servers and client; then a bounded wait for the parts' tasks.
awaitable<void> Karvel::closeParts() {
  if (!routes_.added.empty()) arch::RemoveTunRoutes(routes_);
  if (bridge_) bridge_->Close();
  if (admin_) admin_->StopWebServer();
  if (stopProxy_) stopProxy_();
  for (const auto& t : tunnels) {
    if (auto st = t->Close(); !st) log::Println(EscapeForLog(st.error().Message()));
  }
  if (admin_) admin_->StopVYXServer();
  if (adminClientCache) {
    if (auto st = adminClientCache->GetMultiClient()->Close(); !st) log::Println(EscapeForLog(st.error().Message()));
  }
  if (stopRotation_) stopRotation_();

  // Each part reports its end once; a part that ended the mode has reported already.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWindDown);
  for (int left = partsRunning_ - (partEnded_ ? 1 : 0); left > 0;) {
    auto r = co_await (ends_->Receive() || ctx.Wait());
    if (r.index() == 1 || !std::get<0>(r)) break;
    if (!std::get<0>(r)->signal) --left;
  }
  cancel();
}

// The mode runs on the I/O threads while the calling (main) thread waits. Whatever way it ends,
// its parts are closed in order, then the I/O threads and the worker pool are stopped and joined,
// then the parts are released, and only then is the context with whatever still waits on it
// destroyed: nothing runs while anything is destroyed.
Status Karvel::runMode(bool client) {
  Runtime rt(kIoThreads);
  rt_ = &rt;
  ends_ = std::make_shared<Ends>(rt.GetExecutor(), 64);
  partsRunning_ = 0;
  partEnded_ = false;
  auto [rotationCtx, stopRotation] = WithCancel(Context::Background());
  stopRotation_ = stopRotation;
  Spawn(rt.GetExecutor(), rotateTokens(&admin::ProcessTokenStore(), rotationCtx), "admin token rotation");
  Spawn(rt.GetExecutor(), trimHeldMemory(rotationCtx), "memory trim");

  Status st;
  try {
    st = client ? rt.RunBlocking(runClient(rt.MakeStrand())) : rt.RunBlocking(runServer(rt.MakeStrand()));
  } catch (...) {
    rt.RunBlocking(closeParts());
    releaseParts(rt);
    throw;
  }
  rt.RunBlocking(closeParts());
  releaseParts(rt);
  return st;
}

void Karvel::releaseParts(Runtime& rt) {
  rt.Join();
  JoinWorkerPool();
  bridge_.reset();
  admin_.reset();
  adminClientCache.reset();
  tunnels.clear();
  stopProxy_ = nullptr;
  stopRotation_ = nullptr;
  ends_.reset();
  rt_ = nullptr;
}

awaitable<Status> Karvel::runClient(Executor ex) {
  if (auto st = VerifyClient(); !st) co_return st;

  std::vector<std::string> tunnelAddrs = opts.RemoteTunnelAddr;
  if (tunnelAddrs.empty()) {
    for (const auto& a : opts.RemoteAdminAddr) {
      auto info = co_await getRemoteInfo(a);
      if (!info) {
        log::Printf("getRemoteInfo {} err: {}", EscapeForLog(a), EscapeForLog(info.error().Message()));
        continue;
      }
      tunnelAddrs.push_back(info->addr);
    }
    if (tunnelAddrs.empty()) co_return Fail("no remote tunnel address, start client fail");
  }

  std::vector<std::string> routes;
  if (opts.VPN) {
    std::vector<std::string> given = opts.VPNRoute;
    if (given.empty()) {
      std::vector<admin::GetInfoJSON> infos;
      for (const auto& a : opts.RemoteAdminAddr) {
        auto info = co_await getRemoteInfo(a);
        if (!info) {
          log::Printf("getRemoteInfo {} err: {}", EscapeForLog(a), EscapeForLog(info.error().Message()));
          continue;
        }
        infos.push_back(*info);
      }
      auto note = detail::RoutesFromInfos(infos, opts.TunDeviceAddr, opts.TunGateway);
      for (const auto& ip : note.skipped) log::Printf("Skipping server's local IP {} in routes", EscapeForLog(ip));
      given = std::move(note.routes);
    }
    auto parsed = detail::ParseRoutes(given);
    if (!parsed) co_return Fail(parsed.error());
    routes = std::move(*parsed);
  }

  auto proxyAddr = detail::ResolveProxyAddr(opts.LocalSocksAddr);
  if (!proxyAddr) co_return Fail(proxyAddr.error());

  std::vector<std::string> entries;
  for (const auto& to : tunnelAddrs) {
    auto port = util::GetFreePort(opts.UDP);
    if (!port) co_return Fail(port.error());
    std::string entry = "127.0.0.1:" + std::to_string(*port);
    entries.push_back(entry);
    if (auto it = remoteInfoByTunnel.find(to); it != remoteInfoByTunnel.end()) {
      detail::MapLocalIPs(it->second, entry, ssConfig.TargetToClient);
    }
  }

  auto made = co_await tunnel::NewTunnels(client::Account(account), opts.Identifier, entries, tunnelAddrs,
                                          opts.Vesk, &tunnelConfig, nullptr);
  if (!made) co_return Fail(made.error());
  tunnels = std::move(*made);

  ssConfig.Socks = opts.LocalSocksAddr;
  ssConfig.Client = entries.front();
  ssConfig.DefaultClient = entries.front();
  log::Printf("Client socks proxy listen address: {}", EscapeForLog(opts.LocalSocksAddr));

  if (opts.Tun || opts.VPN) {
    arch::TunBridgeConfig cfg;
    cfg.tun_name = opts.TunName;
    cfg.tun_device_addr = opts.TunDeviceAddr;
    cfg.tun_gateway = opts.TunGateway;
    cfg.tun_mask = opts.TunMask;
    cfg.tun_dns = opts.TunDNS;
    cfg.proxy_ip = proxyAddr->ip;
    cfg.proxy_port = proxyAddr->port;
    auto bridge = arch::StartTunBridge(rt_->GetExecutor(), cfg);
    if (!bridge) co_return Fail(bridge.error());
    bridge_ = std::move(*bridge);
    // Every route added is removed again when the mode ends, whatever ends it.
    if (opts.VPN) {
      if (auto st = arch::AddTunRoutes(routes, opts.TunGateway, opts.TunName, routes_); !st) co_return st;
    }
  }

  co_return co_await waitForEnd(ex);
}

awaitable<Status> Karvel::runServer(Executor ex) {
  if (auto st = VerifyServer(); !st) co_return st;

  auto port = util::GetFreePort(opts.UDP);
  if (!port) co_return Fail(port.error());
  ssConfig.Server = "127.0.0.1:" + std::to_string(*port);
  // Whatever a client asks for, the proxy half never turns back into itself.
  ssConfig.RefusedLocalPorts.push_back(static_cast<uint16_t>(*port));

  bool vesk = opts.Vesk;
  if (vesk) {
    auto stays = co_await detail::VeskBalanceCheck(client::Account(account), walletConfig.get(), opts.VeskMinBalance);
    if (!stays) co_return Fail(stays.error());
    vesk = *stays;
    // "getInfo" reports the relay mode in effect.
    opts.Vesk = vesk;
    if (veskNode) tunnelConfig.VeskNode = veskNode;
  }

  auto t = co_await tunnel::NewTunnel(client::Account(account), opts.Identifier, "", ssConfig.Server, vesk,
                                      &tunnelConfig, nullptr);
  if (!t) co_return Fail(t.error());
  tunnels.push_back(*t);
  log::Printf("Tunnel listen address: {}", (*t)->From());

  auto io = rt_->GetExecutor();
  if (!opts.AdminIdentifier.empty() || !opts.AdminHTTPAddr.empty()) {
    admin_ = std::make_shared<admin::Admin>(io, persistConf, &opts, *t, std::string(Version()),
                                            &admin::ProcessTokenStore());
    // "getBalance" asks about the tunnel's multi-client account.
    admin_->SetBalanceFunc([mc = (*t)->GetMultiClient()] { return balanceOf(mc); });
  }

  if (!opts.AdminIdentifier.empty()) {
    std::string id = opts.AdminIdentifier;
    if (!opts.Identifier.empty()) id += "." + opts.Identifier;
    ++partsRunning_;
    Spawn(io, runVYXAdmin(admin_, client::Account(account), id, clientConfig, ends_), "admin server");
    log::Printf("Admin listening address: {}.{}", EscapeForLog(opts.AdminIdentifier), (*t)->From());
  }

  if (!opts.AdminHTTPAddr.empty()) {
    // The HTTP server binds here and serves on a thread of its own; a bind failure ends the mode
    // with its error, as the failure of a running part does.
    if (auto st = admin_->StartWebServer(opts.AdminHTTPAddr); !st) co_return st;
    // Reachable only from this host: no tunnel peer may reach it through the proxy half.
    ssConfig.RefusedLocalPorts.push_back(static_cast<uint16_t>(admin_->WebPort()));
    log::Printf("Admin web dashboard listening address: {}", EscapeForLog(opts.AdminHTTPAddr));
  }

  co_return co_await waitForEnd(ex);
}

// Both modes end without error after a termination signal or a part's clean return, and with the
// error of a part that failed; the entry turns these into the exit status.
Status Karvel::StartClient() { return runMode(true); }

Status Karvel::StartServer() { return runMode(false); }

}  // namespace karvel::bin
