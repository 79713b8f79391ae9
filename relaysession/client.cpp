#include "relaysession/client.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <sodium.h>

#include "base/format.h"
#include "base/log.h"
#include "chain/crypto/extra25519.h"
#include "chain/util/address/address.h"
#include "client/errors.h"
#include "client/multiclient.h"
#include "client/rand.h"
#include "relaysession/errors.h"
#include "relaysession/pb/session.pb.h"
#include "session/errors.h"
#include "session/pb/packet.pb.h"

namespace karvel::relaysession {

namespace {

constexpr std::size_t kNonceSize = 24;

class VyxAddr : public zeq::Addr {
 public:
  explicit VyxAddr(std::string a) : a_(std::move(a)) {}
  std::string Network() const override { return "vyx"; }
  std::string String() const override { return a_; }

 private:
  std::string a_;
};

std::mutex& FreePortMutex() {
  static std::mutex m;
  return m;
}

bool IsEOF(const Error& e) { return e.Is(ErrEOF()); }

// The carriers the dialer named in its handshake, when they are connection indexes of this side:
// the accepting session then pairs each carrier with the same name on the dialer, whatever
// indexes the dialer could reach.
std::vector<std::string> HandshakeIDs(std::string_view packet, int64_t n) {
  zeq::pb::Packet p;
  std::vector<std::string> ids;
  if (!p.ParseFromArray(packet.data(), static_cast<int>(packet.size())) || !p.handshake()) return ids;
  std::set<std::string> seen;
  for (const auto& id : p.client_ids()) {
    if (id.empty() || id.size() > 9 || (id.size() > 1 && id[0] == '0')) continue;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (std::stoll(id) >= n || !seen.insert(id).second) continue;
    ids.push_back(id);
  }
  return ids;
}

bool IsHandshake(std::string_view packet) {
  zeq::pb::Packet p;
  return p.ParseFromArray(packet.data(), static_cast<int>(packet.size())) && p.handshake();
}

std::vector<std::string> AllIDs(int64_t n) {
  std::vector<std::string> ids;
  for (int64_t i = 0; i < n; ++i) ids.push_back(std::to_string(i));
  return ids;
}

}  // namespace

Result<uint16_t> GetFreePort(uint16_t first) {
  std::lock_guard lk(FreePortMutex());
  asio::io_context io;
  uint32_t candidate = first;
  for (int tries = 0; tries < 100; ++tries) {
    ErrorCode ec;
    tcp::acceptor acc(io);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(candidate));
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Errorf("listen tcp 127.0.0.1:{}: {}", candidate, ec.message()));
    const uint16_t port = acc.local_endpoint(ec).port();
    if (ec) return Fail(Errorf("listen tcp 127.0.0.1:{}: {}", candidate, ec.message()));
    udp::socket us(io);
    us.open(udp::v4(), ec);
    if (!ec) us.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) return port;
    candidate = static_cast<uint32_t>(port) + 1;
    if (candidate > 65535) candidate = 0;
  }
  return Fail("failed to find free port after 100 tries");
}

std::string SessionKey(const std::string& remoteAddr, std::string_view sessionID) {
  return remoteAddr + ":" + HexEncode(sessionID);
}

Result<std::shared_ptr<VeskSessionClient>> VeskSessionClient::New(Executor ex, const client::Account& account,
                                                                  std::string ownAddr, const Config* config) {
  auto merged = MergedConfig(config);
  if (!merged) return Fail(merged.error());
  std::shared_ptr<VeskSessionClient> c(new VeskSessionClient(ex, account, std::move(ownAddr), std::move(*merged)));
  c->tasks_.Spawn(ex, sweep(c), "relay session sweep");
  return c;
}

VeskSessionClient::VeskSessionClient(Executor ex, const client::Account& account, std::string ownAddr, Config config)
    : ex_(ex), account_(account), addr_(std::move(ownAddr)), config_(std::move(config)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  closeCtx_ = ctx;
  closeCancel_ = cancel;
  acceptSession_ = std::make_shared<Channel<zeq::SessionPtr>>(ex, kAcceptQueueCapacity);
  std::array<uint8_t, 64> priv{};
  auto pk = account_.PrivKey();
  std::copy_n(pk.begin(), std::min<std::size_t>(pk.size(), priv.size()), priv.begin());
  chain::crypto::PrivateKeyToCurve25519(curveSecret_, priv);
  sodium_memzero(priv.data(), priv.size());
  pubAddrSource_ = [](Context, std::string, std::string) -> awaitable<Result<PubAddrs>> {
    co_return Fail(ErrNoPubAddr());
  };
}

VeskSessionClient::~VeskSessionClient() { sodium_memzero(curveSecret_.data(), curveSecret_.size()); }

void VeskSessionClient::SetPubAddrSource(PubAddrSource src) {
  std::unique_lock lk(lock_);
  pubAddrSource_ = std::move(src);
}

void VeskSessionClient::SetUdpControlHandler(UdpControlHandler h) {
  std::unique_lock lk(lock_);
  udpHandler_ = std::move(h);
}

void VeskSessionClient::SetClockForTest(std::function<Clock::time_point()> now) {
  std::unique_lock lk(lock_);
  clock_ = std::move(now);
}

Status VeskSessionClient::SetAcceptAddrs(const std::optional<client::StringArray>& patterns) {
  auto list = client::CompileAcceptPatterns(patterns);
  if (!list) return Fail(list.error());
  std::unique_lock lk(lock_);
  acceptAddrs_ = std::move(*list);
  return {};
}

bool VeskSessionClient::shouldAcceptAddr(const std::string& addr) const {
  client::AcceptPatterns list;
  {
    std::shared_lock lk(lock_);
    list = acceptAddrs_;
  }
  return client::MatchesAcceptPatterns(list, addr);
}

Status VeskSessionClient::ListenLocal() {
  std::vector<std::shared_ptr<TcpListener>> made;
  {
    std::unique_lock lk(lock_);
    if (isClosed_) return Fail(ErrClosed());
    if (!listeners_.empty()) return {};
    for (int64_t i = 0; i < config_.NumVeskListeners; ++i) {
      auto port = GetFreePort(0);
      if (!port) return Fail(port.error());
      auto l = TcpListener::Listen(ex_, "127.0.0.1:" + std::to_string(*port));
      if (!l) return Fail(l.error());
      made.push_back(std::shared_ptr<TcpListener>(std::move(*l)));
    }
    listeners_ = made;
  }
  for (std::size_t i = 0; i < made.size(); ++i) tasks_.Spawn(ex_, listenNet(shared_from_this(), i), "relay accept loop");
  return {};
}

std::vector<std::string> VeskSessionClient::ListenerAddrs() const {
  std::shared_lock lk(lock_);
  std::vector<std::string> out;
  for (auto& l : listeners_) out.push_back(l->Addr());
  return out;
}

Status VeskSessionClient::Close() {
  std::vector<std::shared_ptr<TcpListener>> listeners;
  std::vector<zeq::SessionPtr> sessions;
  std::vector<RelayConnPtr> conns;
  std::shared_ptr<UdpSession> udpListener;
  {
    std::unique_lock lk(lock_);
    if (isClosed_) return {};
    isClosed_ = true;
    udpListener = std::move(listenerUdpSess_);
    udpHandler_ = nullptr;
    listeners = listeners_;
    for (auto& [k, s] : sessions_) sessions.push_back(s);
    for (auto& [k, m] : sessionConns_) {
      for (auto& [i, c] : m) conns.push_back(c);
    }
    // Connections still in their introduction are in no table yet.
    for (auto& c : accepting_) conns.push_back(c);
    accepting_.clear();
  }
  closeCancel_();
  for (auto& l : listeners) {
    if (auto s = l->Close(); !s) log::Printf("Listener close error: {}", s.error());
  }
  for (auto& s : sessions) {
    if (s->IsClosed()) continue;
    if (auto r = s->Close(); !r) log::Printf("Session close error: {}", r.error());
  }
  for (auto& c : conns) {
    if (auto r = c->Close(); !r) log::Printf("Conn close error: {}", r.error());
  }
  if (udpListener) udpListener->Close();
  acceptSession_->Close();
  return {};
}

Config VeskSessionClient::GetConfig() const {
  std::shared_lock lk(lock_);
  return config_;
}

Result<std::shared_ptr<UdpSession>> VeskSessionClient::ListenUDP() {
  // Made before the lock: the session reads the settings.
  auto us = std::make_shared<UdpSession>(shared_from_this(), true);
  std::string addr;
  {
    std::unique_lock lk(lock_);
    if (isClosed_) return Fail(ErrClosed());
    if (listeners_.empty()) return Fail("please call Listen() to start TCP first");
    if (listenerUdpSess_) return listenerUdpSess_;
    listenerUdpSess_ = us;
    addr = listeners_[0]->Addr();
  }
  auto sys = relay::SystemUDPConn::Listen(ex_, addr);
  if (!sys) return Fail(sys.error());
  auto enc = relay::NewEncryptUDPConn(*sys);
  if (!enc) {
    (*sys)->Close();
    return Fail(enc.error());
  }
  us->setSocketListener(*enc);
  std::weak_ptr<UdpSession> weak = us;
  SetUdpControlHandler([weak](RelayConnPtr conn, std::string dialer, std::string sid) {
    if (auto s = weak.lock()) {
      s->handleUdpListenerTcp(std::move(conn), std::move(dialer), std::move(sid));
    } else {
      conn->Close();
    }
  });
  us->tasks_.Spawn(ex_, UdpSession::recvMsg(us), "udp session receive");
  return us;
}

awaitable<Result<std::shared_ptr<UdpSession>>> VeskSessionClient::DialUDP(std::string remoteAddr) {
  co_return co_await DialUDPWithConfig(std::move(remoteAddr), nullptr);
}

awaitable<Result<std::shared_ptr<UdpSession>>> VeskSessionClient::DialUDPWithConfig(std::string remoteAddr,
                                                                                   const client::DialConfig* config) {
  if (IsClosed()) co_return Fail(ErrClosed());
  auto dc = client::MergeDialConfig(GetConfig().SessionConfig.value_or(zeq::Config{}), config);
  if (!dc) co_return Fail(dc.error());
  auto rnd = client::RandomBytes(8);
  if (!rnd) co_return Fail(rnd.error());
  const std::string sid(rnd->begin(), rnd->end());
  auto us = std::make_shared<UdpSession>(shared_from_this(), false);
  if (auto s = co_await us->DialUpSession(sid, remoteAddr, dc->DialTimeout); !s) {
    us->Close();
    co_return Fail(s.error());
  }
  us->tasks_.Spawn(ex_, UdpSession::recvMsg(us), "udp session receive");
  us->tasks_.Spawn(ex_, UdpSession::monitor(us, dc->DialTimeout), "udp session monitor");
  co_return us;
}

bool VeskSessionClient::IsClosed() const {
  std::shared_lock lk(lock_);
  return isClosed_;
}

bool VeskSessionClient::closedKeyLocked(const std::string& key) const {
  auto it = closedSessionKey_.find(key);
  return it != closedSessionKey_.end() && now() - it->second < kClosedSessionMemory;
}

void VeskSessionClient::rememberClosedLocked(const std::string& key) { closedSessionKey_[key] = now(); }

bool VeskSessionClient::IsSessClosed(const std::string& key) const {
  std::shared_lock lk(lock_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second->IsClosed();
  return closedKeyLocked(key);
}

Status VeskSessionClient::CloseOneConn(const zeq::SessionPtr& s, const std::string& index) {
  RelayConnPtr c;
  {
    std::shared_lock lk(lock_);
    for (auto& [key, sess] : sessions_) {
      if (sess != s) continue;
      auto m = sessionConns_.find(key);
      if (m == sessionConns_.end()) break;
      auto it = m->second.find(index);
      if (it != m->second.end()) c = it->second;
      break;
    }
  }
  if (!c) return Fail(Errorf("conn {} is nil", index));
  return c->Close();
}

std::size_t VeskSessionClient::SessionCount() const {
  std::shared_lock lk(lock_);
  return sessions_.size();
}

int64_t VeskSessionClient::ConnCount(const std::string& key) const {
  std::shared_lock lk(lock_);
  auto it = connCount_.find(key);
  return it == connCount_.end() ? 0 : it->second;
}

std::size_t VeskSessionClient::RegisteredConns(const std::string& key) const {
  std::shared_lock lk(lock_);
  auto it = sessionConns_.find(key);
  return it == sessionConns_.end() ? 0 : it->second.size();
}

int64_t VeskSessionClient::AddrConnCount(const std::string& remoteAddr, const std::string& peerAddr) const {
  std::shared_lock lk(lock_);
  auto it = addrConnCount_.find(remoteAddr);
  if (it == addrConnCount_.end()) return 0;
  auto jt = it->second.find(peerAddr);
  return jt == it->second.end() ? 0 : jt->second;
}

uint32_t VeskSessionClient::recvLimit() const {
  std::shared_lock lk(lock_);
  const int64_t mtu = config_.SessionConfig ? config_.SessionConfig->MTU : 0;
  return static_cast<uint32_t>(std::max<int64_t>(mtu, 0) + 1024);
}

// ---- sealing ----

Result<client::SharedKey> VeskSessionClient::getOrComputeSharedKey(chain::common::ByteSpan peerPubKey) {
  const std::string id = HexEncode(std::string_view(reinterpret_cast<const char*>(peerPubKey.data()), peerPubKey.size()));
  {
    std::shared_lock lk(lock_);
    if (auto it = sharedKeys_.find(id); it != sharedKeys_.end()) return it->second;
  }
  if (peerPubKey.size() != 32) return Fail(Errorf("public key length is {}, expecting {}", peerPubKey.size(), 32));
  std::array<uint8_t, 32> ed{};
  std::copy_n(peerPubKey.begin(), 32, ed.begin());
  std::array<uint8_t, 32> curvePub{};
  client::SharedKey key{};
  // A low-order point gives an all-zero key anybody could compute: refused like a non-point.
  if (!chain::crypto::PublicKeyToCurve25519(curvePub, ed) ||
      crypto_box_beforenm(key.data(), curvePub.data(), curveSecret_.data()) != 0) {
    return Fail(Errorf("converting public key {} to curve25519 public key failed", id));
  }
  std::unique_lock lk(lock_);
  sharedKeys_[id] = key;
  return key;
}

Result<std::string> VeskSessionClient::encode(std::string_view plain, const std::string& peerAddr) {
  auto pk = client::ClientAddrToPubKey(peerAddr);
  if (!pk) return Fail(pk.error());
  auto key = getOrComputeSharedKey(*pk);
  if (!key) return Fail(key.error());
  auto sealed = client::encrypt(std::string(plain), *key);
  if (!sealed) return Fail(sealed.error());
  return sealed->second + sealed->first;
}

Result<std::string> VeskSessionClient::decode(std::string_view sealed, const std::string& peerAddr) {
  if (sealed.size() <= kNonceSize) return Fail(ErrMessageTooShort());
  auto pk = client::ClientAddrToPubKey(peerAddr);
  if (!pk) return Fail(pk.error());
  auto key = getOrComputeSharedKey(*pk);
  if (!key) return Fail(key.error());
  return client::decrypt(std::string(sealed.substr(kNonceSize)), *key, std::string(sealed.substr(0, kNonceSize)));
}

// ---- public addresses ----

std::optional<PubAddrs> VeskSessionClient::getCachedPubAddrs(const std::string& remoteAddr) const {
  std::shared_lock lk(lock_);
  auto it = pubAddrs_.find(remoteAddr);
  if (it == pubAddrs_.end() || !it->second.Addrs) return std::nullopt;
  auto counts = addrConnCount_.find(remoteAddr);
  for (const auto& e : *it->second.Addrs) {
    if (!e || counts == addrConnCount_.end()) return std::nullopt;
    auto c = counts->second.find(e->String());
    if (c == counts->second.end() || c->second <= 0) return std::nullopt;
  }
  return it->second;
}

awaitable<Result<PubAddrs>> VeskSessionClient::getPubAddrsFromRemote(Context ctx, std::string remoteAddr,
                                                                     std::string sessionID) {
  if (auto cached = getCachedPubAddrs(remoteAddr)) co_return *cached;
  PubAddrSource src;
  {
    std::shared_lock lk(lock_);
    src = pubAddrSource_;
  }
  auto r = co_await src(ctx, remoteAddr, sessionID);
  if (!r) co_return Fail(r.error());
  if (r->SessionClosed) co_return Fail(ErrClosed());
  if (!AnyUsable(*r)) co_return Fail(ErrNoPubAddr());
  std::unique_lock lk(lock_);
  pubAddrs_[remoteAddr] = *r;
  co_return std::move(*r);
}

// ---- sessions ----

Result<zeq::SessionPtr> VeskSessionClient::newSession(const std::string& remoteAddr, const std::string& sessionID,
                                                      std::vector<std::string> connIDs, const zeq::Config& config) {
  std::weak_ptr<VeskSessionClient> weak = weak_from_this();
  const std::string key = SessionKey(remoteAddr, sessionID);
  zeq::SendWithFunc send = [weak, key, remoteAddr](std::string local, std::string, std::string data,
                                                   std::chrono::nanoseconds timeout) -> awaitable<Status> {
    auto self = weak.lock();
    if (!self) co_return Fail(zeq::ErrConnClosed());
    RelayConnPtr conn;
    {
      std::shared_lock lk(self->lock_);
      // A session gone from the table has lost its last connection for good: its carriers stop,
      // so that its close does not wait for ones that cannot come back.
      if (!self->sessions_.contains(key)) co_return Fail(zeq::ErrConnClosed());
      auto m = self->sessionConns_.find(key);
      if (m != self->sessionConns_.end()) {
        if (auto it = m->second.find(local); it != m->second.end()) conn = it->second;
      }
    }
    if (!conn) co_return Fail(Errorf("conn {} is nil", local));
    auto sealed = self->encode(data, remoteAddr);
    if (!sealed) co_return Fail(sealed.error());
    auto w = co_await conn->WriteMessage(*sealed, timeout);
    if (!w) {
      log::Printf("Write message error: {}", w.error());
      conn->Close();
      co_return Fail(w.error());
    }
    co_return Status{};
  };
  return zeq::NewSession(ex_, std::make_shared<VyxAddr>(addr_), std::make_shared<VyxAddr>(remoteAddr),
                         std::move(connIDs), {}, std::move(send), &config);
}

awaitable<Status> VeskSessionClient::handleMsg(RelayConnPtr conn, zeq::SessionPtr s, const std::string& index) {
  auto m = co_await conn->ReadMessage(recvLimit());
  if (!m) co_return Fail(m.error());
  auto plain = decode(*m, s->RemoteAddr()->String());
  if (!plain) co_return Fail(plain.error());
  co_return s->ReceiveWith(index, index, *plain);
}

awaitable<void> VeskSessionClient::handleConn(RelayConnPtr conn, std::string remoteAddr, std::string sessionID,
                                              std::string index) {
  if (!conn) co_return;
  const std::string key = SessionKey(remoteAddr, sessionID);
  const std::string peer = conn->RemoteAddr();
  zeq::SessionPtr s;
  {
    std::unique_lock lk(lock_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) co_return;
    s = it->second;
    connCount_[key] += 1;
    addrConnCount_[remoteAddr][peer] += 1;
  }
  Error err = ErrEOF();
  for (;;) {
    auto r = co_await handleMsg(conn, s, index);
    if (!r) {
      err = r.error();
      break;
    }
  }
  if (!IsEOF(err) && !err.Is(zeq::ErrSessionClosed()) && !s->IsClosed() && !IsClosed()) {
    log::Printf("handle msg error: {}", err);
  }
  bool closeSession = false;
  {
    std::unique_lock lk(lock_);
    // Only entries that still belong to this connection and this session change: a reconnect may
    // have put a new connection in place, and the sweep may have removed the session already.
    auto cc = connCount_.find(key);
    const bool live = cc != connCount_.end();
    if (live && cc->second > 0) cc->second -= 1;
    if (auto m = sessionConns_.find(key); m != sessionConns_.end()) {
      if (auto it = m->second.find(index); it != m->second.end() && it->second == conn) m->second.erase(it);
    }
    if (auto a = addrConnCount_.find(remoteAddr); a != addrConnCount_.end()) {
      if (auto p = a->second.find(peer); p != a->second.end()) {
        if (--p->second < 1) {
          a->second.erase(p);
          if (a->second.empty()) addrConnCount_.erase(a);
          pubAddrs_.erase(remoteAddr);
        }
      }
    }
    if (live && cc->second == 0) {
      auto si = sessions_.find(key);
      if (si != sessions_.end() && si->second == s) {
        sessions_.erase(si);
        sessionConns_.erase(key);
        connCount_.erase(cc);
        rememberClosedLocked(key);
        closeSession = true;
      }
    }
  }
  if (closeSession) s->Close();
}

void VeskSessionClient::dropSession(const std::string& key, const zeq::SessionPtr& s) {
  std::vector<RelayConnPtr> conns;
  {
    std::unique_lock lk(lock_);
    auto si = sessions_.find(key);
    if (si != sessions_.end() && si->second == s) {
      sessions_.erase(si);
      connCount_.erase(key);
      if (auto m = sessionConns_.find(key); m != sessionConns_.end()) {
        for (auto& [i, c] : m->second) conns.push_back(c);
        sessionConns_.erase(m);
      }
    }
  }
  if (s) s->Close();
  for (auto& c : conns) c->Close();
}

awaitable<void> VeskSessionClient::listenNet(std::shared_ptr<VeskSessionClient> self, std::size_t index) {
  std::shared_ptr<TcpListener> l;
  {
    std::shared_lock lk(self->lock_);
    if (index >= self->listeners_.size()) co_return;
    l = self->listeners_[index];
  }
  for (;;) {
    auto c = co_await l->Accept();
    if (self->IsClosed()) {
      if (c) (*c)->Close();
      co_return;
    }
    if (!c) {
      log::Printf("Accept connection error: {}", c.error());
      if (!co_await SleepFor(std::chrono::seconds(1), self->closeCtx_)) co_return;
      continue;
    }
    auto conn = std::make_shared<RelayConn>(self->ex_, *c);
    {
      std::unique_lock lk(self->lock_);
      if (self->isClosed_) {
        lk.unlock();
        conn->Close();
        co_return;
      }
      self->accepting_.insert(conn);
    }
    self->tasks_.Spawn(self->ex_, acceptConn(self, conn, index), "relay accepted connection");
  }
}

awaitable<void> VeskSessionClient::acceptConn(std::shared_ptr<VeskSessionClient> self, RelayConnPtr conn,
                                              std::size_t index) {
  struct Accepted {
    VeskSessionClient* c;
    RelayConnPtr conn;
    ~Accepted() {
      std::unique_lock lk(c->lock_);
      c->accepting_.erase(conn);
    }
  } accepted{self.get(), conn};
  auto m1 = co_await conn->ReadMessage(kAddrMessageLimit);
  if (!m1) {
    log::Printf("Read message error: {}", m1.error());
    conn->Close();
    co_return;
  }
  const std::string remote = *m1;
  if (!self->shouldAcceptAddr(remote)) {
    conn->Close();
    co_return;
  }
  auto m2 = co_await conn->ReadMessage(kMetadataMessageLimit);
  if (!m2) {
    log::Printf("Read message error: {}", m2.error());
    conn->Close();
    co_return;
  }
  auto plain = self->decode(*m2, remote);
  if (!plain) {
    log::Printf("Decode message error: {}", plain.error());
    conn->Close();
    co_return;
  }
  pb::SessionMetadata md;
  if (!md.ParseFromString(*plain)) {
    log::Printf("Decode session metadata error: {}", "proto: cannot parse invalid wire-format data");
    conn->Close();
    co_return;
  }
  const std::string sid = md.id();
  const std::string key = SessionKey(remote, sid);
  const std::string idx = std::to_string(index);

  if (md.sessiontype() == pb::UDP) {
    UdpControlHandler h;
    {
      std::shared_lock lk(self->lock_);
      h = self->udpHandler_;
    }
    if (h) {
      h(conn, remote, sid);
    } else {
      conn->Close();
    }
    co_return;
  }

  // A connection of a session that runs already joins it.
  auto join = [&]() -> std::optional<bool> {
    std::unique_lock lk(self->lock_);
    if (self->isClosed_) return false;
    if (self->sessions_.contains(key)) {
      self->sessionConns_[key][idx] = conn;
      return true;
    }
    if (self->closedKeyLocked(key)) return false;
    return std::nullopt;
  };
  auto joined = join();
  if (joined && !*joined) {
    conn->Close();
    co_return;
  }
  if (!joined) {
    // The first connection of a new session: its first packet is the dialer's handshake, which
    // names the carriers the dialer has.
    auto first = co_await conn->ReadMessage(self->recvLimit());
    std::optional<std::string> packet;
    if (first) {
      auto p = self->decode(*first, remote);
      if (p) packet = std::move(*p);
    }
    // A first packet that is no handshake cannot start a session.
    if (!packet || !IsHandshake(*packet)) {
      conn->Close();
      co_return;
    }
    zeq::SessionPtr s;
    bool created = false;
    {
      std::unique_lock lk(self->lock_);
      if (self->isClosed_ || (!self->sessions_.contains(key) && self->closedKeyLocked(key))) {
        lk.unlock();
        conn->Close();
        co_return;
      }
      if (auto it = self->sessions_.find(key); it != self->sessions_.end()) {
        s = it->second;
      } else {
        auto ids = HandshakeIDs(*packet, self->config_.NumVeskListeners);
        if (ids.empty()) ids = AllIDs(self->config_.NumVeskListeners);
        auto ns = self->newSession(remote, sid, std::move(ids), self->config_.SessionConfig.value_or(zeq::Config{}));
        if (!ns) {
          lk.unlock();
          conn->Close();
          co_return;
        }
        s = *ns;
        self->sessions_[key] = s;
        self->sessionConns_[key];
        created = true;
      }
      self->sessionConns_[key][idx] = conn;
    }
    auto r = s->ReceiveWith(idx, idx, *packet);
    if (created) {
      if (!r) {
        // A session whose first packet could not be taken never got going: nothing stays of it.
        self->dropSession(key, s);
        co_return;
      }
      if (!self->acceptSession_->TrySend(s)) log::Println("Accept session channel full, discard request...");
    }
  }
  co_await self->handleConn(conn, remote, sid, idx);
  conn->Close();
}

// ---- dial side ----

awaitable<Result<RelayConnPtr>> VeskSessionClient::dialTcpConn(Context ctx, std::string remoteAddr,
                                                               std::string sessionID, int sessionType, int index,
                                                               std::optional<PubAddr> entry, int64_t dialTimeoutMs) {
  if (!Usable(entry) || entry->Port > 65535) co_return Fail(ErrDialWrongParams());
  const auto timeout = std::chrono::milliseconds(std::max<int64_t>(dialTimeoutMs, 0));
  if (auto e = ctx.Err()) co_return Fail(*e);
  // The connect is bounded by the context's deadline as well (it is not raced against the
  // context itself: a connect ends on its own within its time-out).
  auto connectTimeout = timeout;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    if (left.count() <= 0) co_return Fail(ErrDeadlineExceeded());
    if (connectTimeout.count() == 0 || left < connectTimeout) connectTimeout = left;
  }
  auto tc = co_await TcpConn::Dial(JoinHostPort(entry->IP, static_cast<uint16_t>(entry->Port)), connectTimeout);
  if (!tc) co_return Fail(tc.error());
  if (auto e = ctx.Err()) {
    (*tc)->Close();
    co_return Fail(*e);
  }
  auto conn = std::make_shared<RelayConn>(ex_, *tc);
  auto fail = [&](Error e) -> Result<RelayConnPtr> {
    conn->Close();
    return Fail(std::move(e));
  };
  if (auto w = co_await conn->WriteMessage(addr_, timeout); !w) co_return fail(w.error());
  pb::SessionMetadata md;
  md.set_id(sessionID);
  md.set_sessiontype(static_cast<pb::SessionType>(sessionType));
  auto sealed = encode(md.SerializeAsString(), remoteAddr);
  if (!sealed) co_return fail(sealed.error());
  if (auto w = co_await conn->WriteMessage(*sealed, timeout); !w) co_return fail(w.error());
  if (sessionType == pb::TCP) {
    std::unique_lock lk(lock_);
    if (isClosed_) {
      lk.unlock();
      co_return fail(ErrClosed());
    }
    sessionConns_[SessionKey(remoteAddr, sessionID)][std::to_string(index)] = conn;
  }
  co_return conn;
}

awaitable<Result<zeq::SessionPtr>> VeskSessionClient::DialSession(std::string remoteAddr) {
  co_return co_await DialWithConfig(std::move(remoteAddr), nullptr);
}

awaitable<Result<std::shared_ptr<Conn>>> VeskSessionClient::Dial(std::string remoteAddr) {
  auto s = co_await DialWithConfig(std::move(remoteAddr), nullptr);
  if (!s) co_return Fail(s.error());
  co_return std::make_shared<client::SessionConn>(*s);
}

awaitable<Result<zeq::SessionPtr>> VeskSessionClient::DialWithConfig(std::string remoteAddr,
                                                                     const client::DialConfig* config) {
  zeq::Config base;
  {
    std::shared_lock lk(lock_);
    if (isClosed_) co_return Fail(ErrClosed());
    base = config_.SessionConfig.value_or(zeq::Config{});
  }
  auto dc = client::MergeDialConfig(base, config);
  if (!dc) co_return Fail(dc.error());
  const int64_t dialTimeout = dc->DialTimeout;
  Context ctx = closeCtx_;
  CancelFunc cancel = [] {};
  if (dialTimeout >= 1) std::tie(ctx, cancel) = WithTimeout(ctx, std::chrono::milliseconds(dialTimeout));
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  auto rnd = client::RandomBytes(8);
  if (!rnd) co_return Fail(rnd.error());
  const std::string sid(rnd->begin(), rnd->end());
  const std::string key = SessionKey(remoteAddr, sid);

  auto addrs = co_await getPubAddrsFromRemote(ctx, remoteAddr, sid);
  if (!addrs) co_return Fail(addrs.error());
  const auto& entries = *addrs->Addrs;

  bool verbose;
  {
    std::shared_lock lk(lock_);
    verbose = config_.Verbose;
  }
  auto results = std::make_shared<Channel<Status>>(ex_, entries.size() + 1);
  std::size_t started = 0;
  auto self = shared_from_this();
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const auto& e = entries[k];
    if (!Usable(e)) {
      if (verbose) {
        log::Printf("Vesk session pubAddrs {} doesn't have valid ip {} port {}", k, e ? e->IP : "", e ? e->Port : 0);
      }
      continue;
    }
    ++started;
    Spawn(ex_,
          [](std::shared_ptr<VeskSessionClient> self, Context ctx, std::string remote, std::string sid, int k,
             PubAddr e, int64_t timeout, std::shared_ptr<Channel<Status>> results) -> awaitable<void> {
            auto c = co_await self->dialTcpConn(ctx, remote, sid, pb::TCP, k, e, timeout);
            if (!c) {
              log::Printf("Vesk session dial to ip {} port {} err: {}", e.IP, e.Port, c.error());
              results->TrySend(Fail(c.error()));
            } else {
              results->TrySend(Status{});
            }
          }(self, ctx, remoteAddr, sid, static_cast<int>(k), *e, dialTimeout, results),
          "relay session dial");
  }
  Status last = Fail(ErrNoPubAddr());
  for (std::size_t i = 0; i < started; ++i) {
    auto r = co_await results->Receive();
    if (r) last = std::move(*r);
  }

  std::vector<std::string> ids;
  std::vector<std::pair<int, RelayConnPtr>> conns;
  {
    std::unique_lock lk(lock_);
    auto m = sessionConns_.find(key);
    if (m != sessionConns_.end()) {
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (auto it = m->second.find(std::to_string(k)); it != m->second.end()) {
          ids.push_back(it->first);
          conns.emplace_back(static_cast<int>(k), it->second);
        }
      }
      if (ids.empty()) sessionConns_.erase(m);
    }
  }
  if (ids.empty()) {
    if (last) co_return Fail(IsClosed() ? ErrClosed() : ErrNoPubAddr());
    co_return Fail(last.error());
  }
  auto s = newSession(remoteAddr, sid, ids, dc->SessionConfig.value_or(base));
  auto closeConns = [&] {
    std::unique_lock lk(lock_);
    sessionConns_.erase(key);
    lk.unlock();
    for (auto& [k, c] : conns) c->Close();
  };
  if (!s) {
    closeConns();
    co_return Fail(s.error());
  }
  {
    std::unique_lock lk(lock_);
    if (isClosed_) {
      lk.unlock();
      (*s)->Close();
      closeConns();
      co_return Fail(ErrClosed());
    }
    sessions_[key] = *s;
  }
  for (auto& [k, c] : conns) {
    tasks_.Spawn(ex_, connTask(self, c, remoteAddr, sid, k, dialTimeout), "relay session connection");
  }
  auto d = co_await (*s)->Dial(ctx);
  if (!d) {
    // A dial that failed leaves no session and no paid relay connection behind.
    dropSession(key, *s);
    for (auto& [k, c] : conns) c->Close();
    co_return Fail(d.error());
  }
  co_return *s;
}

awaitable<void> VeskSessionClient::connTask(std::shared_ptr<VeskSessionClient> self, RelayConnPtr conn,
                                            std::string remoteAddr, std::string sessionID, int index,
                                            int64_t dialTimeoutMs) {
  const std::string idx = std::to_string(index);
  for (;;) {
    co_await self->handleConn(conn, remoteAddr, sessionID, idx);
    conn->Close();
    RelayConnPtr next;
    bool stop = false;
    for (int64_t a = 0;; ++a) {
      int64_t retries, interval;
      {
        std::shared_lock lk(self->lock_);
        retries = self->config_.ReconnectRetries;
        interval = self->config_.ReconnectInterval;
      }
      if (retries == 0 || (retries > 0 && a >= retries)) break;
      auto r = co_await self->reconnect(remoteAddr, sessionID, index, dialTimeoutMs);
      if (r) {
        next = *r;
        break;
      }
      if (r.error() == ErrClosed() || r.error() == zeq::ErrSessionClosed()) {
        stop = true;
        break;
      }
      if (!co_await SleepFor(std::chrono::milliseconds(interval), self->closeCtx_)) {
        stop = true;
        break;
      }
    }
    if (stop || !next) co_return;
    conn = next;
  }
}

awaitable<Result<RelayConnPtr>> VeskSessionClient::reconnect(std::string remoteAddr, std::string sessionID, int index,
                                                             int64_t dialTimeoutMs) {
  if (IsClosed()) co_return Fail(ErrClosed());
  const std::string key = SessionKey(remoteAddr, sessionID);
  zeq::SessionPtr s;
  {
    std::shared_lock lk(lock_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) s = it->second;
  }
  if (!s || s->IsClosed()) co_return Fail(zeq::ErrSessionClosed());
  Context ctx = s->GetContext();
  CancelFunc cancel = [] {};
  if (dialTimeoutMs > 0) std::tie(ctx, cancel) = WithTimeout(ctx, std::chrono::milliseconds(dialTimeoutMs));
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto addrs = co_await getPubAddrsFromRemote(ctx, remoteAddr, sessionID);
  if (!addrs) {
    if (addrs.error() == ErrClosed()) {
      s->Close();
      co_return Fail(ErrClosed());
    }
    co_return Fail(addrs.error());
  }
  if (static_cast<std::size_t>(index) >= addrs->Addrs->size()) co_return RelayConnPtr{};
  co_return co_await dialTcpConn(ctx, remoteAddr, sessionID, pb::TCP, index, (*addrs->Addrs)[index], dialTimeoutMs);
}

awaitable<Result<zeq::SessionPtr>> VeskSessionClient::AcceptSession() {
  for (;;) {
    if (IsClosed()) co_return Fail(client::ErrClosed);
    auto r = co_await (acceptSession_->Receive() || closeCtx_.Wait());
    if (r.index() == 1) co_return Fail(client::ErrClosed);
    auto& s = std::get<0>(r);
    if (!s) co_return Fail(client::ErrClosed);
    auto a = co_await (*s)->Accept();
    if (!a) {
      log::Printf("Accept error: {}", a.error());
      continue;
    }
    co_return *s;
  }
}

awaitable<Result<std::shared_ptr<Conn>>> VeskSessionClient::Accept() {
  auto s = co_await AcceptSession();
  if (!s) co_return Fail(s.error());
  co_return std::make_shared<client::SessionConn>(*s);
}

awaitable<void> VeskSessionClient::sweep(std::shared_ptr<VeskSessionClient> self) {
  for (;;) {
    if (!co_await SleepFor(std::chrono::seconds(1), self->closeCtx_)) co_return;
    std::vector<RelayConnPtr> conns;
    {
      std::unique_lock lk(self->lock_);
      if (self->isClosed_) co_return;
      for (auto it = self->sessions_.begin(); it != self->sessions_.end();) {
        if (!it->second->IsClosed()) {
          ++it;
          continue;
        }
        const std::string key = it->first;
        if (auto m = self->sessionConns_.find(key); m != self->sessionConns_.end()) {
          for (auto& [i, c] : m->second) conns.push_back(c);
          self->sessionConns_.erase(m);
        }
        self->connCount_.erase(key);
        self->rememberClosedLocked(key);
        it = self->sessions_.erase(it);
      }
      const auto now = self->now();
      if (now - self->lastPurge_ >= std::chrono::minutes(1)) {
        self->lastPurge_ = now;
        std::erase_if(self->closedSessionKey_, [&](const auto& kv) { return now - kv.second >= kClosedSessionMemory; });
      }
    }
    for (auto& c : conns) c->Close();
  }
}

}  // namespace karvel::relaysession
