#include "app/ss/ss.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "app/ss/cipher.h"
#include "app/ss/conn.h"
#include "app/ss/natmap.h"
#include "app/ss/packet.h"
#include "app/ss/socks.h"
#include "app/ss/splice.h"
#include "app/ss/stream.h"
#include "app/ss/vlog.h"
#include "base/channel.h"
#include "base/format.h"
#include "base/runtime.h"
#include "base/task.h"

namespace karvel::ss {

namespace {

// Process-wide state written by Start before the modes run.
struct Shared {
  std::shared_mutex mu;
  std::map<std::string, std::string> targets;
  std::string default_client;
};

Shared& State() {
  static Shared* s = new Shared();  // read by connection tasks until the process ends
  return *s;
}

std::atomic<bool> g_udp_socks{false};
std::atomic<int64_t> g_udp_timeout_ns{0};

std::chrono::nanoseconds UdpTimeout() { return std::chrono::nanoseconds(g_udp_timeout_ns.load()); }

// ---- addresses ----

struct HostPort {
  std::string host;  // without brackets; empty for "any"
  uint16_t port = 0;
};

Result<HostPort> SplitHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port in address", text));
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned v = 0;
  if (port.empty() || port.size() > 5) return Fail(Errorf("address {}: invalid port", text));
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Errorf("address {}: invalid port", text));
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return Fail(Errorf("address {}: invalid port", text));
  return HostPort{std::string(host), static_cast<uint16_t>(v)};
}

// Addresses of host; literals without a lookup, names through the resolver (IPv4 first).
template <typename Protocol>
awaitable<Result<std::vector<asio::ip::address>>> Lookup(const std::string& host) {
  ErrorCode bad;
  auto ip = asio::ip::make_address(host, bad);
  if (!bad) co_return std::vector<asio::ip::address>{ip};
  typename Protocol::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, "", use_tuple);
  if (ec) co_return Fail(Errorf("lookup {}: {}", host, ec.message()));
  std::vector<asio::ip::address> v4, v6;
  for (const auto& r : results) (r.endpoint().address().is_v4() ? v4 : v6).push_back(r.endpoint().address());
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) co_return Fail(Errorf("lookup {}: no such host", host));
  co_return v4;
}

awaitable<Result<udp::endpoint>> ResolveUdp(const std::string& host, uint16_t port) {
  auto ips = co_await Lookup<udp>(host);
  if (!ips) co_return Fail(ips.error());
  co_return udp::endpoint(ips->front(), port);
}

awaitable<Result<udp::endpoint>> ResolveUdpText(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) co_return Fail(hp.error());
  co_return co_await ResolveUdp(hp->host, hp->port);
}

// Connects without a time-out, trying each address of host in turn; addresses refused by
// refused (see Config::RefusedLocalPorts) are skipped.
awaitable<Result<tcp::socket>> DialTcp(const std::string& host, uint16_t port,
                                       const std::vector<uint16_t>* refused = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  auto ips = co_await Lookup<tcp>(host);
  if (!ips) co_return Fail(ips.error());
  if (refused && !refused->empty()) {
    // Checked on the addresses actually dialled, so a name cannot resolve around the check.
    std::string first = EndpointString(ips->front(), port);
    std::erase_if(*ips, [&](const asio::ip::address& ip) { return IsRefusedLocalTarget(*refused, ip, port); });
    if (ips->empty()) co_return Fail(Errorf("dial tcp {}: target refused", first));
  }
  ErrorCode last;
  for (const auto& ip : *ips) {
    tcp::socket s(ex);
    tcp::endpoint ep(ip, port);
    auto [ec] = co_await s.async_connect(ep, use_tuple);
    if (!ec) {
      ErrorCode ignored;
      s.set_option(tcp::no_delay(true), ignored);
      co_return std::move(s);
    }
    last = ec;
  }
  co_return Fail(Errorf("dial tcp {}: {}", EndpointString(ips->front(), port), last.message()));
}

awaitable<Result<tcp::socket>> DialTcpText(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) co_return Fail(hp.error());
  co_return co_await DialTcp(hp->host, hp->port);
}

// The endpoint to bind for a listen address; an empty host means every address.
template <typename Protocol>
awaitable<Result<typename Protocol::endpoint>> ListenEndpoint(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) co_return Fail(hp.error());
  if (hp->host.empty()) co_return typename Protocol::endpoint(Protocol::v6(), hp->port);
  auto ips = co_await Lookup<Protocol>(hp->host);
  if (!ips) co_return Fail(ips.error());
  co_return typename Protocol::endpoint(ips->front(), hp->port);
}

template <typename Socket, typename Endpoint>
ErrorCode OpenAndBind(Socket& s, const Endpoint& ep) {
  ErrorCode ec;
  s.open(ep.protocol(), ec);
  if (ec) return ec;
  if (ep.address().is_v6() && ep.address().is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
  s.set_option(asio::socket_base::reuse_address(true), ec);
  s.bind(ep, ec);
  return ec;
}

awaitable<Result<tcp::acceptor>> ListenTcp(std::string_view addr) {
  auto ep = co_await ListenEndpoint<tcp>(addr);
  if (!ep) co_return Fail(ep.error());
  tcp::acceptor a(co_await asio::this_coro::executor);
  ErrorCode ec = OpenAndBind(a, *ep);
  if (ec && ep->address().is_v6() && ep->address().is_unspecified()) {
    // No IPv6 on this host: every IPv4 address instead.
    a = tcp::acceptor(co_await asio::this_coro::executor);
    ec = OpenAndBind(a, tcp::endpoint(tcp::v4(), ep->port()));
  }
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Fail(FromAsio(ec));
  co_return std::move(a);
}

awaitable<Result<udp::socket>> ListenUdp(std::string_view addr) {
  auto ep = co_await ListenEndpoint<udp>(addr);
  if (!ep) co_return Fail(ep.error());
  udp::socket s(co_await asio::this_coro::executor);
  ErrorCode ec = OpenAndBind(s, *ep);
  if (ec && ep->address().is_v6() && ep->address().is_unspecified()) {
    s = udp::socket(co_await asio::this_coro::executor);
    ec = OpenAndBind(s, udp::endpoint(udp::v4(), ep->port()));
  }
  if (ec) co_return Fail(FromAsio(ec));
  co_return std::move(s);
}

awaitable<bool> IsCancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Connection strands hang off the I/O executor itself, not off the strand that runs Start.
Executor Unstrand(const Executor& ex) {
  if (auto* s = ex.target<Strand>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

// ---- the proxy ----

struct Proxy {
  Config cfg;
  std::shared_ptr<const AeadCipher> cipher;
  std::shared_ptr<const AeadCipher> plain;  // "dummy": the unwrapped side of a UDP mode
  Executor io;
  IoPool* pool = nullptr;  // where connections run, when set
  TaskGroup group;
};
using ProxyPtr = std::shared_ptr<Proxy>;

// Copies from the plain connection into the stream: each read lands in the stream's payload
// areas and is sealed there. When the source has nothing to read, the stream's write buffer is
// given back while it waits.
awaitable<Status> CopyToStream(TcpConn& src, Stream& dst) {
  for (;;) {
    auto areas = dst.WriteAreas();
    auto n = src.TryReadSomeInto(areas);
    if (!n) {
      if (n.error() == ErrEOF()) co_return Status{};
      co_return Fail(n.error());
    }
    if (*n == 0) {
      dst.ReleaseWriteBuffer();
      auto w = co_await src.WaitReadable();
      if (!w) co_return Fail(w.error());
      continue;
    }
    auto st = co_await dst.Commit(*n);
    if (!st) co_return st;
  }
}

// Copies opened chunks straight from the stream's buffer to the plain connection, all that one
// read brought in with one gather write (a write per 16 KiB chunk cost a send and a wake-up each).
awaitable<Status> CopyFromStream(Stream& src, TcpConn& dst) {
  std::array<asio::const_buffer, Stream::kMaxBatch> bufs;
  for (;;) {
    auto chunks = co_await src.ReadChunks();
    if (!chunks) {
      if (chunks.error() == ErrEOF()) co_return Status{};
      co_return Fail(chunks.error());
    }
    size_t n = 0, bytes = 0;
    for (const auto& c : *chunks) {
      bufs[n++] = asio::const_buffer(c.data(), c.size());
      bytes += c.size();
    }
    if (bytes == 0) continue;
    std::span<const asio::const_buffer> seq(bufs.data(), n);
    auto st = co_await dst.WriteAll(seq);
    if (!st) co_return st;
  }
}

// One direction of a relay; when it ends, the other direction's reader is woken by a deadline.
awaitable<Status> Upstream(TcpConn& plain, Stream& wrapped) {
  auto st = co_await CopyToStream(plain, wrapped);
  wrapped.ExpireRead();
  co_return st;
}

awaitable<Status> Downstream(Stream& wrapped, TcpConn& plain) {
  auto st = co_await CopyFromStream(wrapped, plain);
  plain.ExpireRead();
  co_return st;
}

// Plain to wrapped: with "dummy" by splice where the kernel can, else sealed through a buffer.
awaitable<Status> UpstreamDummy(TcpConn& plain, Stream& wrapped) {
  // (No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.)
  Status st;
  auto spliced = co_await SpliceCopy(plain, wrapped.Conn());
  if (spliced) st = std::move(*spliced);
  else st = co_await CopyToStream(plain, wrapped);
  wrapped.ExpireRead();
  co_return st;
}

// Wrapped to plain: what the stream already read goes out first, then the rest by splice.
awaitable<Status> DownstreamDummy(Stream& wrapped, TcpConn& plain) {
  Status st;
  auto pending = wrapped.TakePending();
  if (!pending.empty()) st = co_await plain.WriteAll(pending);
  wrapped.ReleaseBuffers();
  if (st) {
    auto spliced = co_await SpliceCopy(wrapped.Conn(), plain);
    if (spliced) st = std::move(*spliced);
    else st = co_await CopyFromStream(wrapped, plain);
  }
  plain.ExpireRead();
  co_return st;
}

// Both directions at once (the copy out of the stream runs as the extra task); the result is that
// copy's error when it has one, else the other's. A direction whose source failed (a reset, a
// stream cut short) resets its destination, so that a short stream never looks complete there;
// the time-out that ends the second direction once the first is done is no failure.
awaitable<Status> relay(TcpConn& plain, Stream& wrapped) {
  const bool dummy = wrapped.IsDummy();
  auto down = dummy ? DownstreamDummy(wrapped, plain) : Downstream(wrapped, plain);
  auto up = dummy ? UpstreamDummy(plain, wrapped) : Upstream(plain, wrapped);
  auto both = std::move(down) && std::move(up);
  auto [down_st, up_st] = co_await std::move(both);
  if (!down_st && !down_st.error().Timeout()) plain.Abort();
  if (!up_st && !up_st.error().Timeout()) wrapped.Conn().Abort();
  if (!down_st) co_return down_st;
  co_return up_st;
}

void LogRelayResult(const Status& st) {
  if (!st && !st.error().Timeout()) Logf("relay error: {}", st.error());
}

std::string PeerText(TcpConn& c) {
  ErrorCode ec;
  auto ep = c.Socket().remote_endpoint(ec);
  return ec ? std::string("?") : EndpointString(ep);
}

// ---- SOCKS5 TCP mode ----

awaitable<void> HandleLocal(ProxyPtr p, tcp::socket sock) {
  TcpConn c(std::move(sock));
  auto req = co_await SocksHandshake(c, g_udp_socks.load());
  if (!req) {
    Logf("failed to get target address: {}", req.error());
    c.Close();
    co_return;
  }
  if (req->command == kCmdUdpAssociate) {
    // The association lives in the UDP mode; this connection is only drained until it ends.
    std::array<uint8_t, 1024> buf{};
    for (;;) {
      auto r = co_await c.ReadSome(buf);
      if (!r && !r.error().Timeout()) break;
    }
    Logf("UDP Associate End.");
    c.Close();
    co_return;
  }
  std::string target = AddrString(req->Addr());
  std::string entry = getClient(target);
  auto rc = co_await DialTcpText(entry);
  if (!rc) {
    Logf("failed to connect to server {}: {}", entry, rc.error());
    c.Close();
    co_return;
  }
  Stream server(std::move(*rc), p->cipher);
  auto sent = co_await server.Write(req->Addr());
  if (!sent) {
    Logf("failed to send target address: {}", sent.error());
    server.Close();
    c.Close();
    co_return;
  }
  Logf("proxy {} <-> {} <-> {}", PeerText(c), entry, target);
  auto st = co_await relay(c, server);
  LogRelayResult(st);
  server.Close();
  c.Close();
}

// Accepts until cancelled; each connection runs on a strand of its own. An accept error is
// logged and retried after a second.
awaitable<Status> acceptLoop(ProxyPtr p, tcp::acceptor& ln, awaitable<void> (*handle)(ProxyPtr, tcp::socket),
                             const char* name) {
  for (;;) {
    // The accepted socket is made on the context that will run the connection.
    Executor strand = p->pool ? p->pool->Next() : Executor(asio::make_strand(p->io));
    auto [ec, sock] = co_await ln.async_accept(strand, use_tuple);
    if (ec) {
      if (co_await IsCancelled()) co_return Fail(ErrCanceled());
      Logf("failed to accept: {}", ec.message());
      co_await SleepFor(std::chrono::seconds(1));
      continue;
    }
    ErrorCode ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    p->group.Spawn(strand, handle(p, std::move(sock)), name);
  }
}

awaitable<Status> tcpLocal(ProxyPtr p, std::string addr) {
  auto ln = co_await ListenTcp(addr);
  if (!ln) co_return Fail(Errorf("failed to listen on {}: {}", addr, ln.error()));
  co_return co_await acceptLoop(p, *ln, HandleLocal, "socks connection");
}

awaitable<Status> socksLocal(ProxyPtr p) {
  Logf("SOCKS proxy {} <-> {}", p->cfg.Socks, p->cfg.Client);
  co_return co_await tcpLocal(p, p->cfg.Socks);
}

// ---- SOCKS5 UDP mode ----

awaitable<Status> udpSocksLocal(ProxyPtr p) {
  auto ex = co_await asio::this_coro::executor;
  auto ls = co_await ListenUdp(p->cfg.Socks);
  if (!ls) co_return Fail(Errorf("UDP local listen error: {}", ls.error()));
  auto listening = std::make_shared<PacketConn>(std::move(*ls), p->plain);
  auto nm = std::make_shared<natmap>(UdpTimeout());
  // Headroom so that the salt can be written where the SOCKS5 header was.
  constexpr size_t kHead = PacketConn::kHeadroom;
  std::vector<uint8_t> buf(kHead + kDatagramSize + PacketConn::kTailroom);
  std::span<uint8_t> all(buf);
  std::string last_entry = p->cfg.Client;
  for (;;) {
    udp::endpoint src;
    auto got = co_await listening->ReceiveFrom(all.subspan(kHead, kDatagramSize), src);
    if (!got) {
      if (co_await IsCancelled()) co_return Fail(ErrCanceled());
      Logf("UDP local read error: {}", got.error());
      continue;
    }
    const size_t n = got->size();
    // RSV (2 bytes) and FRAG, then the target. A datagram without a usable target is dropped
    // here; fragments are never reassembled.
    if (n < 3) {
      Logf("UDP local drop datagram from {}: shorter than its header ({} bytes)", EndpointString(src), n);
      continue;
    }
    if ((*got)[2] != 0) {
      Logf("UDP local drop datagram from {}: fragment {} not supported", EndpointString(src), (*got)[2]);
      continue;
    }
    auto rest = got->subspan(3);
    size_t alen = SplitAddr(rest);
    if (alen == 0) {
      Logf("UDP local drop datagram from {}: invalid target address {}", EndpointString(src),
           Quote(std::string_view(reinterpret_cast<const char*>(rest.data()), std::min<size_t>(rest.size(), 64))));
      continue;
    }
    std::string target = AddrString(rest.subspan(0, alen));
    std::string key = EndpointString(src);
    auto pc = nm->Get(key);
    if (!pc) {
      auto s = OpenAnyPort(ex);
      if (!s) {
        Logf("UDP local listen error: {}", s.error());
        continue;
      }
      Logf("UDP socks tunnel {} <-> {} <-> {}", p->cfg.Socks, last_entry, target);
      pc = std::make_shared<PacketConn>(std::move(*s), p->cipher);
      nm->Add(src, listening, pc, mode::socksClient, p->group, ex);
    }
    std::string entry = getClient(target);
    last_entry = entry;
    auto server = co_await ResolveUdpText(entry);
    if (!server) co_return Fail(Errorf("UDP server address error: {}", server.error()));
    size_t off = static_cast<size_t>(rest.data() - buf.data());
    auto st = co_await pc->SendTo(all, off, rest.size(), *server);
    if (!st) Logf("UDP local write error: {}", st.error());
  }
}

// ---- remote half ----

awaitable<Status> Discard(TcpConn& c) {
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto r = co_await c.ReadSome(buf);
    if (!r) {
      if (r.error() == ErrEOF()) co_return Status{};
      co_return Fail(r.error());
    }
  }
}

awaitable<void> HandleRemote(ProxyPtr p, tcp::socket sock) {
  Stream s(std::move(sock), p->cipher);
  std::array<uint8_t, kMaxAddrLen> abuf{};
  auto alen = co_await ReadAddr(s, std::span<uint8_t, kMaxAddrLen>(abuf));
  if (!alen) {
    Logf("failed to get target address: {}", alen.error());
    // Read to the end without answering, so the connection tells a prober nothing.
    auto d = co_await Discard(s.Conn());
    if (!d) Logf("discard error: {}", d.error());
    s.Close();
    co_return;
  }
  std::span<const uint8_t> addr(abuf.data(), *alen);
  auto [host, port] = AddrHostPort(addr);
  std::string target = AddrString(addr);
  auto rc = co_await DialTcp(host, port, &p->cfg.RefusedLocalPorts);
  if (!rc) {
    Logf("failed to connect to target: {}", rc.error());
    s.Close();
    co_return;
  }
  TcpConn t(std::move(*rc));
  Logf("proxy {} <-> {}", PeerText(s.Conn()), target);
  auto st = co_await relay(t, s);
  LogRelayResult(st);
  t.Close();
  s.Close();
}

awaitable<Status> tcpRemote(ProxyPtr p) {
  const std::string& addr = p->cfg.Server;
  auto ln = co_await ListenTcp(addr);
  if (!ln) co_return Fail(Errorf("failed to listen on {}: {}", addr, ln.error()));
  Logf("listening TCP on {}", addr);
  co_return co_await acceptLoop(p, *ln, HandleRemote, "ss connection");
}

awaitable<Status> udpRemote(ProxyPtr p) {
  auto ex = co_await asio::this_coro::executor;
  const std::string& addr = p->cfg.Server;
  auto ls = co_await ListenUdp(addr);
  if (!ls) co_return Fail(Errorf("UDP remote listen error: {}", ls.error()));
  auto listening = std::make_shared<PacketConn>(std::move(*ls), p->cipher);
  Logf("listening UDP on {}", addr);
  auto nm = std::make_shared<natmap>(UdpTimeout());
  std::vector<uint8_t> buf(kDatagramSize);
  std::span<uint8_t> all(buf);
  for (;;) {
    udp::endpoint src;
    auto got = co_await listening->ReceiveFrom(all, src);
    if (!got) {
      if (co_await IsCancelled()) co_return Fail(ErrCanceled());
      Logf("UDP remote read error: {}", got.error());
      continue;
    }
    size_t alen = SplitAddr(*got);
    if (alen == 0) {
      Logf("failed to split target address from packet: {}",
           Quote(std::string_view(reinterpret_cast<const char*>(got->data()), got->size())));
      continue;
    }
    auto [host, port] = AddrHostPort(got->subspan(0, alen));
    auto target = co_await ResolveUdp(host, port);
    if (!target) {
      Logf("failed to resolve target UDP address: {}", target.error());
      continue;
    }
    if (IsRefusedLocalTarget(p->cfg.RefusedLocalPorts, target->address(), target->port())) {
      Logf("refused target UDP address: {}", EndpointString(*target));
      continue;
    }
    std::string key = EndpointString(src);
    auto pc = nm->Get(key);
    if (!pc) {
      auto s = OpenAnyPort(ex);
      if (!s) {
        Logf("UDP remote listen error: {}", s.error());
        continue;
      }
      pc = std::make_shared<PacketConn>(std::move(*s), p->plain);
      nm->Add(src, listening, pc, mode::remoteServer, p->group, ex);
    }
    size_t off = static_cast<size_t>(got->data() - buf.data()) + alen;
    auto st = co_await pc->SendTo(all, off, got->size() - alen, *target);
    if (!st) Logf("UDP remote write error: {}", st.error());
  }
}

// ---- start ----

using ModeFn = awaitable<Status> (*)(ProxyPtr);

awaitable<void> RunMode(ProxyPtr p, ModeFn fn, std::shared_ptr<Channel<Status>> results) {
  auto st = co_await fn(p);
  results->TrySend(std::move(st));
}

}  // namespace

bool IsRefusedLocalTarget(const std::vector<uint16_t>& ports, const asio::ip::address& ip, uint16_t port) {
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) return false;
  asio::ip::address a = ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_loopback() || a.is_unspecified()) return true;
  // Any address of this host's interfaces reaches the same listeners.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // unsure: refuse rather than let it through
  bool local = false;
  for (ifaddrs* i = list; i && !local; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      local = ntohl(sin->sin_addr.s_addr) == a.to_v4().to_uint();
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
      local = asio::ip::address_v6(b) == asio::ip::address_v6(a.to_v6().to_bytes());
    }
  }
  ::freeifaddrs(list);
  return local;
}

std::string getClient(std::string_view target) {
  std::string_view host = target.substr(0, target.find(':'));
  std::shared_lock lk(State().mu);
  auto it = State().targets.find(std::string(host));
  if (it != State().targets.end()) return it->second;
  return State().default_client;
}

awaitable<Status> Start(Config config) { co_return co_await Start(std::move(config), Context::Background()); }

awaitable<Status> Start(Config config, Context ctx) { co_return co_await Start(std::move(config), ctx, nullptr); }

awaitable<Status> Start(Config config, Context ctx, IoPool* connections) {
  if (config.Client.empty() && config.Server.empty())
    co_return Fail("at least one of client/server mode should be used");
  auto cipher = AeadCipher::Make(config.Cipher, config.Password);
  if (!cipher) co_return Fail(cipher.error());
  auto plain = AeadCipher::Make("dummy", "");

  SetVerbose(config.Verbose);
  g_udp_timeout_ns.store(config.UDPTimeout.count());
  {
    std::unique_lock lk(State().mu);
    State().targets = config.TargetToClient;
    State().default_client = config.DefaultClient;
  }
  g_udp_socks.store(config.UDPSocks);

  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<Proxy>();
  p->cfg = std::move(config);
  p->cipher = *cipher;
  p->plain = *plain;
  p->io = Unstrand(ex);
  p->pool = connections;

  std::vector<std::pair<ModeFn, const char*>> modes;
  if (!p->cfg.Client.empty()) {
    if (!p->cfg.Socks.empty()) {
      modes.emplace_back(&socksLocal, "socks tcp");
      if (p->cfg.UDPSocks) modes.emplace_back(&udpSocksLocal, "socks udp");
    }
  }
  if (!p->cfg.Server.empty()) {
    if (p->cfg.UDP) modes.emplace_back(&udpRemote, "udp remote");
    if (p->cfg.TCP) modes.emplace_back(&tcpRemote, "tcp remote");
  }
  // Nothing would ever end: waiting would hang the caller.
  if (modes.empty()) co_return Fail("no proxy mode enabled");

  auto results = std::make_shared<Channel<Status>>(ex, 1);
  for (auto [fn, name] : modes) p->group.Spawn(p->io, RunMode(p, fn, results), name);

  // A later end of ctx still stops whatever runs then.
  std::weak_ptr<Proxy> weak = p;
  uint64_t reg = ctx.OnDone([weak] {
    if (auto s = weak.lock()) s->group.Cancel();
  });
  auto first = results->Receive();
  auto done = ctx.Wait();
  auto either = std::move(first) || std::move(done);
  auto r = co_await std::move(either);
  if (r.index() == 0) {
    auto& st = std::get<0>(r);
    if (st) co_return std::move(*st);
  }
  ctx.Unregister(reg);
  co_await p->group.CancelAndWait();
  co_return Fail(ctx.Err().value_or(ErrCanceled()));
}

}  // namespace karvel::ss
