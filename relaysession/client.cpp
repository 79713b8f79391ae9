/*
 * Runs sessions between overlay addresses over several parallel TCP connections that pass through
 * relay exits. The listening side opens local ports, puts an exit in front of each and answers
 * address requests; the dialing side asks for those addresses, connects to the usable ones and
 * builds one session on top. Each session is found by SessionKey in sessions_, its connections by
 * listener index in sessionConns_, and handleConn is the read loop both sides end up in. lock_
 * guards these tables and the settings; methods ending in Locked expect the caller to hold it,
 * while network waits and closing happen after it is released. closeCtx_ wakes the long-running
 * tasks when Close is called.
 */
#include "relaysession/client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <set>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "base/format.h"
#include "base/log.h"
#include "chain/crypto/extra25519.h"
#include "chain/util/address/address.h"
#include "client/errors.h"
#include "client/multiclient.h"
#include "client/rand.h"
#include "relaysession/errors.h"
#include "relay/geo/location.h"
#include "relaysession/pb/session.pb.h"
#include "session/errors.h"
#include "session/pb/packet.pb.h"

namespace karvel::relaysession {

using client::Bytes;

namespace {

constexpr std::size_t kNonceSize = 24;

// Gives the session layer an address made of a plain string. The string matters beyond display:
// handleMsg and handleConn read it back through RemoteAddr() to work out the peer's key.
class VyxAddr : public zeq::Addr {
 public:
  explicit VyxAddr(std::string a) : a_(std::move(a)) {}
  std::string Network() const override { return "vyx"; }
  std::string String() const override { return a_; }

 private:
  std::string a_;
};

// A function-local static is built on first use, so the mutex exists no matter which caller comes
// first.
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
    // Only the canonical decimal form passes, since ids are compared as strings: "02" would never
    // match the "2" that std::to_string gives. Nine digits at most also keeps std::stoll within
    // range.
    if (id.empty() || id.size() > 9 || (id.size() > 1 && id[0] == '0')) continue;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // With n = 4, the names "0", "2", "02", "7", "2" leave "0" and "2": "02" has a leading zero, 7
    // is no index here, and the second "2" is a duplicate.
    if (std::stoll(id) >= n || !seen.insert(id).second) continue;
    ids.push_back(id);
  }
  return ids;
}

// Parsing alone is not enough, because a packet of another kind parses too; the handshake flag
// decides whether acceptConn may start a session with it.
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

// Finds a loopback port that is free for TCP and UDP alike, because the exits and ListenUDP use
// one number for both. It binds TCP first, then tries UDP on the port it got. A first of 0 lets
// the system choose. Both sockets close on return, so the caller binds the port again itself.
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
    // A TCP failure ends the search at once; only a port whose UDP half is taken leads to another
    // try.
    if (ec) return Fail(Errorf("listen tcp 127.0.0.1:{}: {}", candidate, ec.message()));
    const uint16_t port = acc.local_endpoint(ec).port();
    if (ec) return Fail(Errorf("listen tcp 127.0.0.1:{}: {}", candidate, ec.message()));
    udp::socket us(io);
    us.open(udp::v4(), ec);
    if (!ec) us.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) return port;
    // The next try starts one above the port that failed. After 65535 the sum is 65536, which no
    // port can hold, so it falls back to 0 and the system picks again.
    candidate = static_cast<uint32_t>(port) + 1;
    if (candidate > 65535) candidate = 0;
  }
  return Fail("failed to find free port after 100 tries");
}

// The id is raw bytes and may hold any value, so it is written as hex: bytes 01 02 under address
// "a" give "a:0102". Both sides build the key with the other side's address, so the two keys of
// one session differ.
std::string SessionKey(const std::string& remoteAddr, std::string_view sessionID) {
  return remoteAddr + ":" + HexEncode(sessionID);
}

// Builds a client without an overlay client or wallet. Public addresses then come from
// SetPubAddrSource; until that is called, the source set in the constructor answers ErrNoPubAddr.
Result<std::shared_ptr<VeskSessionClient>> VeskSessionClient::New(Executor ex, const client::Account& account,
                                                                  std::string ownAddr, const Config* config) {
  auto merged = MergedConfig(config);
  if (!merged) return Fail(merged.error());
  std::shared_ptr<VeskSessionClient> c(new VeskSessionClient(ex, account, std::move(ownAddr), std::move(*merged)));
  // Started here and not in the constructor, because the sweep needs the finished shared_ptr. It
  // holds that pointer, so the client stays alive until Close ends the sweep.
  c->tasks_.Spawn(ex, sweep(c), "relay session sweep");
  return c;
}

namespace {

awaitable<Result<std::shared_ptr<client::OnMessage>>> sendRequest(std::shared_ptr<client::MultiClient> mc,
                                                                   std::string remoteAddr, Bytes request) {
  co_return co_await mc->SendBinary(client::NewStringArray(remoteAddr), std::move(request), nullptr);
}

}  // namespace

// Asks the peer for its addresses over the overlay. The client is locked only long enough to copy
// what is needed, so a request that waits for its answer does not keep the client alive. A client
// already gone, or one without an overlay client, gives ErrClosed.
awaitable<Result<PubAddrs>> VeskSessionClient::overlayPubAddrs(std::weak_ptr<VeskSessionClient> weak, Context ctx,
                                                               std::string remoteAddr, std::string sessionID) {
  std::shared_ptr<client::MultiClient> mc;
  PubAddrTiming timing;
  if (auto self = weak.lock()) {
    std::shared_lock lk(self->lock_);
    mc = self->multiClient_;
    timing = self->pubAddrTiming_;
  }
  if (!mc) co_return Fail(ErrClosed());
  // The lambda is no coroutine itself: it passes copies to sendRequest, whose frame then owns
  // them, so a running request does not depend on the lambda's captures.
  RequestSender send = [mc](std::string remote, Bytes request) {
    return sendRequest(mc, std::move(remote), std::move(request));
  };
  co_return co_await RequestPubAddrs(std::move(ctx), std::move(send), std::move(remoteAddr), std::move(sessionID),
                                     timing);
}

Result<std::shared_ptr<VeskSessionClient>> VeskSessionClient::NewVeskSessionClient(
    const client::Account& account, std::shared_ptr<client::MultiClient> multiClient,
    std::shared_ptr<client::Wallet> wallet, const Config* config) {
  if (!multiClient) return Fail("multi-client is nil");
  auto merged = MergedConfig(config);
  if (!merged) return Fail(merged.error());
  std::shared_ptr<VeskSessionClient> c(
      new VeskSessionClient(multiClient->GetExecutor(), account, multiClient->Address(), std::move(*merged)));
  c->multiClient_ = std::move(multiClient);
  c->wallet_ = std::move(wallet);
  // The source is stored in the client, so a strong pointer in it would be a cycle that keeps the
  // client from ever being freed.
  std::weak_ptr<VeskSessionClient> weak = c;
  c->pubAddrSource_ = [weak](Context ctx, std::string remote, std::string sid) {
    return overlayPubAddrs(weak, std::move(ctx), std::move(remote), std::move(sid));
  };
  c->tasks_.Spawn(c->ex_, sweep(c), "relay session sweep");
  return c;
}

// Sets up the two contexts, the accept queue and the curve25519 secret used for sealing. Nothing
// here takes lock_, since no other task can know the object yet.
VeskSessionClient::VeskSessionClient(Executor ex, const client::Account& account, std::string ownAddr, Config config)
    : ex_(ex), account_(account), addr_(std::move(ownAddr)), config_(std::move(config)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  closeCtx_ = ctx;
  closeCancel_ = cancel;
  // This context is used as a one-time signal: cancelling it means that a relay exit has connected
  // to a node, and WaitNodeConnect and starter wait for that.
  std::tie(nodeConnectCtx_, nodeConnectCancel_) = WithCancel(Context::Background());
  acceptSession_ = std::make_shared<Channel<zeq::SessionPtr>>(ex, kAcceptQueueCapacity);
  recvLimit_ = recvLimitLocked();
  std::array<uint8_t, 64> priv{};
  auto pk = account_.PrivKey();
  // The copy is bounded by both sizes, so a shorter key leaves zeros at the end and a longer one
  // is cut at 64 bytes. The buffer is wiped once the curve secret has been derived from it.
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

// The patterns are compiled before the lock is taken, so a bad pattern returns an error and leaves
// the former list in force.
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
    // The list is copied so that matching runs without the lock and a pattern change meanwhile
    // does not disturb it.
    std::shared_lock lk(lock_);
    list = acceptAddrs_;
  }
  return client::MatchesAcceptPatterns(list, addr);
}

// Opens the local listeners without relay exits and accepts on them at once. A second call finds
// listeners_ filled and returns success without change. If one port fails, the listeners made so
// far go away with made and listeners_ stays empty, so a later call can start afresh.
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
  // The loop index becomes the connection index: whatever arrives on listener i is carrier i of
  // its session.
  for (std::size_t i = 0; i < made.size(); ++i) tasks_.Spawn(ex_, listenNet(shared_from_this(), i), "relay accept loop");
  return {};
}

std::vector<std::string> VeskSessionClient::ListenerAddrs() const {
  std::shared_lock lk(lock_);
  std::vector<std::string> out;
  for (auto& l : listeners_) out.push_back(l->Addr());
  return out;
}

// Closes in two steps: under the lock it marks the client closed and copies what has to be closed,
// then it closes those things without the lock. The read loops that end because of this take lock_
// for their own clean-up, so closing under the lock could block them and this method on each
// other. A second call returns success at once.
Status VeskSessionClient::Close() {
  std::vector<std::shared_ptr<TcpListener>> listeners;
  std::vector<zeq::SessionPtr> sessions;
  std::vector<RelayConnPtr> conns;
  std::shared_ptr<UdpSession> udpListener;
  std::vector<std::shared_ptr<relay::VeskExit>> exits;
  {
    std::unique_lock lk(lock_);
    if (isClosed_) return {};
    // Set before anything is closed: tasks that register connections or exits check this flag
    // under the same lock, so each of them either is in the copies below or sees the flag and
    // closes its own.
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
    exits = veskExits_;
  }
  if (multiClient_) {
    if (auto s = multiClient_->Close(); !s) log::Printf("MultiClient close error: {}", s.error());
  }
  // Wakes the tasks that wait on closeCtx_, such as the sweep, the reconnect pauses and the exit
  // watchers. It comes before the listeners close.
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
  for (auto& e : exits) {
    // No linger here: active sessions on the exits are not waited for when the whole client goes
    // down.
    if (e) closeExit(e, false);
  }
  if (udpListener) udpListener->Close();
  acceptSession_->Close();
  return {};
}

Config VeskSessionClient::GetConfig() const {
  std::shared_lock lk(lock_);
  return config_;
}

// Opens the UDP side on the address of the first TCP listener, so listeners must exist first. A
// later call returns the session made before. Dialers announce themselves through a TCP control
// connection, which acceptConn passes to the handler set here.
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
  // The same port can be used because GetFreePort checked it for UDP as well when the TCP listener
  // was made.
  auto sys = relay::SystemUDPConn::Listen(ex_, addr);
  if (!sys) return Fail(sys.error());
  auto enc = relay::NewEncryptUDPConn(*sys);
  if (!enc) {
    (*sys)->Close();
    return Fail(enc.error());
  }
  us->setSocketListener(*enc);
  // The handler is stored in the client and holds the session weakly, so it does not keep the
  // session alive. A control connection that arrives after the session is gone has no owner and is
  // closed.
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
  auto resolved = co_await resolve(remoteAddr);
  if (!resolved) co_return Fail(resolved.error());
  remoteAddr = std::move(*resolved);
  auto rnd = client::RandomBytes(8);
  if (!rnd) co_return Fail(rnd.error());
  // Eight random bytes name the session. They are raw bytes and not text; SessionKey turns them
  // into 16 hex digits.
  const std::string sid(rnd->begin(), rnd->end());
  auto us = std::make_shared<UdpSession>(shared_from_this(), false);
  // The receive and monitor tasks start only after the session is up, so a failed dial has just
  // the session itself to close.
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

// Needs lock_ held. An entry counts only while it is younger than kClosedSessionMemory; an older
// one may still be in the map until the sweep purges it, and is treated as absent.
bool VeskSessionClient::closedKeyLocked(const std::string& key) const {
  auto it = closedSessionKey_.find(key);
  return it != closedSessionKey_.end() && now() - it->second < kClosedSessionMemory;
}

void VeskSessionClient::rememberClosedLocked(const std::string& key) { closedSessionKey_[key] = now(); }

// The live table decides first. Without an entry there, the memory of recently closed sessions
// does, so a key never seen gives false.
bool VeskSessionClient::IsSessClosed(const std::string& key) const {
  std::shared_lock lk(lock_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second->IsClosed();
  return closedKeyLocked(key);
}

// Finds the session by pointer, because the caller has no key. The tables are left alone:
// handleConn removes the entry once its read on the closed connection fails. On the dialing side
// connTask may then reconnect.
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

// The largest message a connection may deliver: the MTU plus 1024 bytes for the nonce, the
// authenticator and the packet's other fields. An MTU of 1000 gives 2024; an unset or negative one
// gives 1024.
uint32_t VeskSessionClient::recvLimitLocked() const {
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
  auto key = computeSharedKey(peerPubKey);
  if (!key) return Fail(key.error());
  std::unique_lock lk(lock_);
  sharedKeys_[id] = *key;
  return key;
}

// Touches no guarded state: curveSecret_ is written in the constructor and wiped in the
// destructor, so this can run with or without lock_ held.
Result<client::SharedKey> VeskSessionClient::computeSharedKey(chain::common::ByteSpan peerPubKey) const {
  if (peerPubKey.size() != 32) return Fail(Errorf("public key length is {}, expecting {}", peerPubKey.size(), 32));
  std::array<uint8_t, 32> ed{};
  std::copy_n(peerPubKey.begin(), 32, ed.begin());
  std::array<uint8_t, 32> curvePub{};
  client::SharedKey key{};
  // A low-order point gives an all-zero key anybody could compute: refused like a non-point.
  if (!chain::crypto::PublicKeyToCurve25519(curvePub, ed) ||
      crypto_box_beforenm(key.data(), curvePub.data(), curveSecret_.data()) != 0) {
    const std::string id =
        HexEncode(std::string_view(reinterpret_cast<const char*>(peerPubKey.data()), peerPubKey.size()));
    return Fail(Errorf("converting public key {} to curve25519 public key failed", id));
  }
  return key;
}

Result<client::SharedKey> VeskSessionClient::peerKey(const std::string& peerAddr) {
  auto pk = client::ClientAddrToPubKey(peerAddr);
  if (!pk) return Fail(pk.error());
  return getOrComputeSharedKey(*pk);
}

namespace {
// 24 bytes of nonce and 16 of authenticator make 40 bytes added to each sealed message.
constexpr std::size_t kSealOverhead = kNonceSize + crypto_secretbox_MACBYTES;

// Seals plain into out at offset: the nonce, then the box (authenticator and ciphertext); out is
// grown to hold them.
Status sealAt(std::string& out, std::size_t offset, std::string_view plain, const client::SharedKey& key) {
  out.resize(offset + kSealOverhead + plain.size());
  // Taken after the resize, which may move the string's memory.
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + offset);
  // Each message needs its own nonce under the same key, since a repeated one would expose how two
  // messages relate. Without random bytes nothing is sealed.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return Fail(Errorf("secure random source failed: {}", ERR_error_string(ERR_get_error(), nullptr)));
  }
  crypto_secretbox_easy(nonce + kNonceSize, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        nonce, key.data());
  return {};
}

// Opens a sealed message in place; the plaintext is the view into sealed past its nonce and
// authenticator.
Result<std::string_view> openInPlace(std::string& sealed, const client::SharedKey& key) {
  if (sealed.size() <= kNonceSize) return Fail(ErrMessageTooShort());
  if (sealed.size() < kSealOverhead) return Fail(client::ErrDecryptFailed);
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  // The plaintext lands where its ciphertext was (libsodium allows exactly this overlap).
  unsigned char* box = nonce + kNonceSize;
  if (crypto_secretbox_open_easy(box + crypto_secretbox_MACBYTES, box, sealed.size() - kNonceSize, nonce,
                                 key.data()) != 0) {
    return Fail(client::ErrDecryptFailed);
  }
  return std::string_view(sealed).substr(kSealOverhead);
}
}  // namespace

Result<std::string> VeskSessionClient::encode(std::string_view plain, const std::string& peerAddr) {
  auto key = peerKey(peerAddr);
  if (!key) return Fail(key.error());
  std::string out;
  if (auto st = sealAt(out, 0, plain, *key); !st) return Fail(st.error());
  return out;
}

Result<std::string> VeskSessionClient::decode(std::string_view sealed, const std::string& peerAddr) {
  // Checked before the key lookup, so a message that cannot hold anything costs no key computation
  // and adds no cache entry.
  if (sealed.size() <= kNonceSize) return Fail(ErrMessageTooShort());
  auto key = peerKey(peerAddr);
  if (!key) return Fail(key.error());
  // Opening overwrites its input, and the argument is a read-only view, so the work is done on a
  // copy.
  std::string buf(sealed);
  auto plain = openInPlace(buf, *key);
  if (!plain) return Fail(plain.error());
  return std::string(*plain);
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

// Takes the peer's addresses from the cache or from the configured source, and caches only a list
// with at least one usable entry. A peer that reports the session closed gives ErrClosed, which
// reconnect treats as final.
awaitable<Result<PubAddrs>> VeskSessionClient::getPubAddrsFromRemote(Context ctx, std::string remoteAddr,
                                                                     std::string sessionID) {
  if (auto cached = getCachedPubAddrs(remoteAddr)) co_return *cached;
  PubAddrSource src;
  {
    // The source is copied out because calling it suspends the coroutine, and lock_ must not be
    // held across that.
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
  // The table in the client owns the session and the session owns the send function, so a strong
  // pointer here would close a cycle.
  std::weak_ptr<VeskSessionClient> weak = weak_from_this();
  const std::string key = SessionKey(remoteAddr, sessionID);
  // The peer's shared key is fixed for the session: worked out once here, not per packet, and
  // without the cache, whose lock the callers of newSession may hold. A peer whose key does not
  // work out gets the error at every send instead.
  std::optional<client::SharedKey> sealKey;
  if (auto pk = client::ClientAddrToPubKey(remoteAddr)) {
    if (auto k = computeSharedKey(*pk)) sealKey = *k;
  }
  zeq::SendWithFunc send = [weak, key, remoteAddr, sealKey](std::string local, std::string, std::string data,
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
        // Looked up for each packet by the carrier's name, so a connection that replaced a lost
        // one is used without the session knowing of it.
        if (auto it = m->second.find(local); it != m->second.end()) conn = it->second;
      }
    }
    if (!conn) co_return Fail(Errorf("conn {} is nil", local));
    client::SharedKey k{};
    if (sealKey) {
      k = *sealKey;
    } else {
      auto r = self->peerKey(remoteAddr);
      if (!r) co_return Fail(r.error());
      k = *r;
    }
    // Sealed straight into the frame, behind the room for its length.
    std::string frame;
    if (auto st = sealAt(frame, RelayConn::kHeaderSize, data, k); !st) co_return Fail(st.error());
    auto w = co_await conn->WriteFrame(std::move(frame), timeout);
    if (!w) {
      log::Printf("Write message error: {}", w.error());
      // Closing makes the read loop of this connection fail as well, which takes it out of the
      // table and, on the dialing side, starts the reconnect.
      conn->Close();
      co_return Fail(w.error());
    }
    co_return Status{};
  };
  return zeq::NewSession(ex_, std::make_shared<VyxAddr>(addr_), std::make_shared<VyxAddr>(remoteAddr),
                         std::move(connIDs), {}, std::move(send), &config);
}

// Reads one message, opens it and gives it to the session. Any error is returned, and handleConn
// ends the connection on it, including a message that does not decrypt. A null key means that it
// could not be worked out earlier, so it is looked up for this message.
awaitable<Status> VeskSessionClient::handleMsg(RelayConnPtr conn, zeq::SessionPtr s, const std::string& index,
                                               const client::SharedKey* key) {
  auto m = co_await conn->ReadMessage(recvLimit());
  if (!m) co_return Fail(m.error());
  std::optional<client::SharedKey> looked;
  if (!key) {
    if (m->size() <= kNonceSize) co_return Fail(ErrMessageTooShort());
    auto k = peerKey(s->RemoteAddr()->String());
    if (!k) co_return Fail(k.error());
    looked = *k;
    key = &*looked;
  }
  auto plain = openInPlace(*m, *key);
  if (!plain) co_return Fail(plain.error());
  // The index serves as the local and the remote carrier name, since both ends number a connection
  // by its listener. The plain text is a view into m, which lives until this call has returned.
  co_return s->ReceiveWith(index, index, *plain);
}

// Counts the connection in, feeds the session until a read fails, then counts it out again. When
// the last connection goes, the session goes with it: with two carriers, losing one takes
// connCount_ from 2 to 1 and the session runs on; losing the other takes it to 0 and the session
// is removed and closed. The caller closes the connection itself.
awaitable<void> VeskSessionClient::handleConn(RelayConnPtr conn, std::string remoteAddr, std::string sessionID,
                                              std::string index) {
  if (!conn) co_return;
  const std::string key = SessionKey(remoteAddr, sessionID);
  const std::string peer = conn->RemoteAddr();
  zeq::SessionPtr s;
  {
    std::unique_lock lk(lock_);
    auto it = sessions_.find(key);
    // The session must be in the table before this is called; otherwise the loop never starts and
    // nothing is counted.
    if (it == sessions_.end()) co_return;
    s = it->second;
    // The two counters answer different questions: connCount_ tells when a session has no
    // connection left, while addrConnCount_ tells, across sessions, whether a relay address is
    // still in use and so whether its cached entry holds.
    connCount_[key] += 1;
    addrConnCount_[remoteAddr][peer] += 1;
  }
  // The peer's key is looked up once for the connection rather than per packet.
  std::optional<client::SharedKey> openKey;
  if (auto k = peerKey(s->RemoteAddr()->String())) openKey = *k;
  Error err = ErrEOF();
  for (;;) {
    auto r = co_await handleMsg(conn, s, index, openKey ? &*openKey : nullptr);
    if (!r) {
      err = r.error();
      break;
    }
  }
  // Endings that belong to normal closing are not logged: end of stream, or a session or client
  // that is closed already.
  if (!IsEOF(err) && !err.Is(zeq::ErrSessionClosed()) && !s->IsClosed() && !IsClosed()) {
    log::Printf("handle msg error: {}", err);
  }
  bool closeSession = false;
  {
    std::unique_lock lk(lock_);
    // Only entries that still belong to this connection and this session change: a reconnect may
    // have put a new connection in place, and the sweep may have removed the session already.
    auto cc = connCount_.find(key);
    // False when the sweep or dropSession has already removed the session's count; the counting
    // below is then skipped.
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
          // The last connection to this relay address is gone, so the peer may have moved to
          // another one. Dropping the whole cached list makes the next reconnect ask the peer.
          pubAddrs_.erase(remoteAddr);
        }
      }
    }
    if (live && cc->second == 0) {
      auto si = sessions_.find(key);
      // The pointer is compared as well, so that another session stored under the same key is not
      // removed by an old connection.
      if (si != sessions_.end() && si->second == s) {
        sessions_.erase(si);
        sessionConns_.erase(key);
        connCount_.erase(cc);
        // Remembered so that a late connection of this session is refused in acceptConn and an
        // address request for it is answered as closed.
        rememberClosedLocked(key);
        closeSession = true;
      }
    }
  }
  if (closeSession) s->Close();
}

// Takes a session out of the tables and closes it with its connections, for sessions that failed
// to start. The entries go only if the key still belongs to s. Unlike the other ways out, it does
// not record the key as closed.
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

// Accepts connections on one listener until the client closes. Each accepted connection gets its
// own task, so a slow introduction does not hold up the next one.
awaitable<void> VeskSessionClient::listenNet(std::shared_ptr<VeskSessionClient> self, std::size_t index) {
  std::shared_ptr<TcpListener> l;
  {
    std::shared_lock lk(self->lock_);
    if (index >= self->listeners_.size()) co_return;
    l = self->listeners_[index];
  }
  for (;;) {
    auto c = co_await l->Accept();
    // Checked before the result, because closing the listener makes Accept fail too, and that
    // failure is no error to log and retry.
    if (self->IsClosed()) {
      if (c) (*c)->Close();
      co_return;
    }
    if (!c) {
      log::Printf("Accept connection error: {}", c.error());
      // The pause keeps a lasting error, such as too few file descriptors, from turning this into
      // a busy loop; Close cuts it short.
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
      // Until it has said which session it belongs to, the connection is in no other table, and
      // Close finds it only here. The closed check and the insert share one lock, so none slips
      // between them.
      self->accepting_.insert(conn);
    }
    self->tasks_.Spawn(self->ex_, acceptConn(self, conn, index), "relay accepted connection");
  }
}

// Serves one accepted connection: it reads the dialer's address, then the sealed metadata, then
// joins or creates the session and runs the read loop. dialTcpConn writes the same two messages in
// the same order, so the two must change together.
awaitable<void> VeskSessionClient::acceptConn(std::shared_ptr<VeskSessionClient> self, RelayConnPtr conn,
                                              std::size_t index) {
  // Removes the connection from accepting_ on every way out of the coroutine. The plain pointer
  // holds because self is a parameter, and those outlive the locals in the coroutine frame.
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
  // The address is sent in clear, since it is needed to find the key for the next message.
  // Unwanted addresses are turned away here, before any key is computed.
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
  // Opening the metadata with the key of the claimed address also checks that claim: a dialer
  // without the matching secret key cannot seal a message that opens here.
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
      // A UDP control connection starts no session here. The handler takes it over together with
      // its closing, and this task ends.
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
      // Asked again because the lock was free while the first packet was read. Two carriers of one
      // new session can both have got no answer from join: the first to get here creates the
      // session, the second finds it and joins.
      if (self->isClosed_ || (!self->sessions_.contains(key) && self->closedKeyLocked(key))) {
        lk.unlock();
        conn->Close();
        co_return;
      }
      if (auto it = self->sessions_.find(key); it != self->sessions_.end()) {
        s = it->second;
      } else {
        auto ids = HandshakeIDs(*packet, self->config_.NumVeskListeners);
        // A handshake without usable names falls back to one carrier for each listener: three
        // listeners give "0", "1" and "2".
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
      // Registered before the packet is delivered, so that the session's answer finds a connection
      // to leave by.
      self->sessionConns_[key][idx] = conn;
    }
    // This packet was read outside handleConn, so it has to be delivered here or the session would
    // miss it. Each carrier that came this far delivers its own, also when another one created the
    // session.
    auto r = s->ReceiveWith(idx, idx, *packet);
    if (created) {
      if (!r) {
        // A session whose first packet could not be taken never got going: nothing stays of it.
        self->dropSession(key, s);
        co_return;
      }
      // TrySend does not wait, so an application that is slow to accept cannot hold up this
      // connection's read loop.
      if (!self->acceptSession_->TrySend(s)) log::Println("Accept session channel full, discard request...");
    }
  }
  // This side does not reconnect: when the loop ends, the dialer's connTask may dial the same
  // listener again, and join puts the new connection in the old one's place.
  co_await self->handleConn(conn, remote, sid, idx);
  conn->Close();
}

// ---- dial side ----

awaitable<Result<RelayConnPtr>> VeskSessionClient::dialTcpConn(Context ctx, std::string remoteAddr,
                                                               std::string sessionID, int sessionType, int index,
                                                               std::optional<PubAddr> entry, int64_t dialTimeoutMs) {
  // The port is checked while it still has its wide type; the cast below would turn 65537 into 1.
  if (!Usable(entry) || entry->Port > 65535) co_return Fail(ErrDialWrongParams());
  const auto timeout = std::chrono::milliseconds(std::max<int64_t>(dialTimeoutMs, 0));
  if (auto e = ctx.Err()) co_return Fail(*e);
  // The connect is bounded by the context's deadline as well (it is not raced against the
  // context itself: a connect ends on its own within its time-out).
  auto connectTimeout = timeout;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    if (left.count() <= 0) co_return Fail(ErrDeadlineExceeded());
    // The shorter limit wins: a time-out of 5000 ms with 3000 ms left on the context gives 3000. A
    // time-out of 0 sets no limit of its own, so the remaining time is taken.
    if (connectTimeout.count() == 0 || left < connectTimeout) connectTimeout = left;
  }
  auto tc = co_await TcpConn::Dial(JoinHostPort(entry->IP, static_cast<uint16_t>(entry->Port)), connectTimeout);
  if (!tc) co_return Fail(tc.error());
  // The context may have ended while the connect was running, and nobody may be waiting for this
  // connection any more.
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
    // Checked under the lock that guards the table: after Close has copied the connections, a new
    // entry would never be closed.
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

awaitable<Result<std::shared_ptr<Conn>>> VeskSessionClient::DialConnWithConfig(std::string remoteAddr,
                                                                             const client::DialConfig* config) {
  auto s = co_await DialWithConfig(std::move(remoteAddr), config);
  if (!s) co_return Fail(s.error());
  co_return std::make_shared<client::SessionConn>(*s);
}

awaitable<Result<std::shared_ptr<Conn>>> VeskSessionClient::Dial(std::string remoteAddr) {
  auto s = co_await DialWithConfig(std::move(remoteAddr), nullptr);
  if (!s) co_return Fail(s.error());
  co_return std::make_shared<client::SessionConn>(*s);
}

// Dials all usable addresses of the peer at once, waits for each result, then builds a session
// from the connections that succeeded. One is enough. The session goes into the table before its
// read loops start, and the handshake is sent last, because its answer arrives through those
// loops.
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
  auto resolved = co_await resolve(remoteAddr);
  if (!resolved) co_return Fail(resolved.error());
  remoteAddr = std::move(*resolved);
  const int64_t dialTimeout = dc->DialTimeout;
  // Derived from closeCtx_, so Close ends a dial in progress. A dial time-out below 1 adds no
  // deadline.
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
    // A skipped entry keeps its number, because the position tells which listener of the peer it
    // leads to. With entries 0 and 2 usable, the session gets the carriers "0" and "2".
    if (!Usable(e)) {
      if (verbose) {
        log::Printf("Vesk session pubAddrs {} doesn't have valid ip {} port {}", k, e ? e->IP : "", e ? e->Port : 0);
      }
      continue;
    }
    ++started;
    // The lambda captures nothing and gets all it needs as arguments: those are copied into the
    // coroutine frame, whereas captures would be gone with the temporary lambda while the
    // coroutine still runs.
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
  // All started dials are awaited, not just the first good one, because the session gets its list
  // of carriers once, when it is created.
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
    // Each dial may have succeeded and the table still be empty of them; last then holds no error,
    // so one is chosen by whether the client has closed.
    if (last) co_return Fail(IsClosed() ? ErrClosed() : ErrNoPubAddr());
    co_return Fail(last.error());
  }
  auto s = newSession(remoteAddr, sid, ids, dc->SessionConfig.value_or(base));
  // For failures before the session is in the table; after that dropSession does this work. It
  // takes the lock itself, so no caller may hold it.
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
    // Must come before connTask starts and before the handshake: handleConn returns at once for an
    // unknown key, and the send function refuses to send for it.
    sessions_[key] = *s;
  }
  for (auto& [k, c] : conns) {
    tasks_.Spawn(ex_, connTask(self, c, remoteAddr, sid, k, dialTimeout), "relay session connection");
  }
  auto d = co_await (*s)->Dial(ctx);
  if (!d) {
    // A dial that failed leaves no session and no paid relay connection behind.
    dropSession(key, *s);
    // The local list also covers connections that a read loop or the sweep has already taken out
    // of the table, which dropSession can no longer see.
    for (auto& [k, c] : conns) c->Close();
    co_return Fail(d.error());
  }
  co_return *s;
}

// Keeps one carrier of a dialed session alive: it runs the read loop, and when that ends it tries
// to put a new connection under the same index. It stops for good when the session or client is
// closed, the tries are used up, or the peer no longer lists this index.
awaitable<void> VeskSessionClient::connTask(std::shared_ptr<VeskSessionClient> self, RelayConnPtr conn,
                                            std::string remoteAddr, std::string sessionID, int index,
                                            int64_t dialTimeoutMs) {
  const std::string idx = std::to_string(index);
  for (;;) {
    co_await self->handleConn(conn, remoteAddr, sessionID, idx);
    conn->Close();
    RelayConnPtr next;
    bool stop = false;
    // The count starts anew for each lost connection, so an earlier series of failures does not
    // shorten a later one.
    for (int64_t a = 0;; ++a) {
      int64_t retries, interval;
      {
        // Read again for each try, so a change through SetConfig takes effect even in a running
        // series.
        std::shared_lock lk(self->lock_);
        retries = self->config_.ReconnectRetries;
        interval = self->config_.ReconnectInterval;
      }
      // Zero means no reconnect and a negative value means no limit. With 3, the tries are a = 0,
      // 1 and 2.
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
    // Also reached when reconnect succeeded with an empty pointer, its way of saying that there is
    // nothing left to dial for this index.
    if (stop || !next) co_return;
    conn = next;
  }
}

// Makes one attempt to replace a lost connection. A session that has lost its last connection is
// no longer in the table and gives ErrSessionClosed, so only sessions with another live carrier
// are repaired.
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
  // Bound to the session's context, so closing the session also ends the attempt.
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
      // ErrClosed from the address lookup can be the peer's word that the session is over on its
      // side. Keeping this side open would serve nothing, so it closes as well.
      s->Close();
      co_return Fail(ErrClosed());
    }
    co_return Fail(addrs.error());
  }
  // The peer may list fewer addresses than when the session was dialed.
  if (static_cast<std::size_t>(index) >= addrs->Addrs->size()) co_return RelayConnPtr{};
  co_return co_await dialTcpConn(ctx, remoteAddr, sessionID, pb::TCP, index, (*addrs->Addrs)[index], dialTimeoutMs);
}

// Waits for a session queued by acceptConn and completes its handshake. A session that fails at
// this is logged and passed over, so one bad dialer does not give the caller an error. Closing the
// client ends the wait with ErrClosed.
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

// Once a second it removes the sessions that were closed by their user or their peer, which
// handleConn alone would notice only when a read fails. Closing their connections afterwards,
// without the lock, also ends the read loops still waiting on them.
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
        // Copied, because erasing the session destroys the key that the iterator refers to.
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
      // Old keys are purged once a minute and not on each round. The age limit is the one
      // closedKeyLocked applies, so a key is never forgotten while it still counts.
      if (now - self->lastPurge_ >= std::chrono::minutes(1)) {
        self->lastPurge_ = now;
        std::erase_if(self->closedSessionKey_, [&](const auto& kv) { return now - kv.second >= kClosedSessionMemory; });
      }
    }
    for (auto& c : conns) c->Close();
  }
}

// ---- relay exits and lifecycle ----

void VeskSessionClient::SetVeskNode(relay::Node node) {
  std::unique_lock lk(lock_);
  veskNode_ = std::move(node);
}

void VeskSessionClient::SetPubAddrTimingForTest(PubAddrTiming t) {
  std::unique_lock lk(lock_);
  pubAddrTiming_ = t;
}

// Sets the accept patterns and, on the first call, opens listeners and relay exits. When listeners
// already exist, only the patterns change. Exits need a wallet, so without one the start is
// refused.
Status VeskSessionClient::Listen(const std::optional<client::StringArray>& patterns) {
  auto list = client::CompileAcceptPatterns(patterns);
  if (!list) return Fail(list.error());
  std::unique_lock lk(lock_);
  if (isClosed_) return Fail(ErrClosed());
  acceptAddrs_ = std::move(*list);
  if (!listeners_.empty()) return {};
  if (!wallet_) return Fail("wallet is empty");
  return startExitsLocked();
}

// Translates this client's settings into those of a relay exit and checks them, so that bad values
// show up before anything is opened. Needs lock_ held, shared or exclusive.
Result<relay::ExitConfiguration> VeskSessionClient::exitConfigurationLocked() const {
  relay::ExitConfiguration ec;
  ec.Reverse = true;
  ec.ReverseRandomPorts = true;
  // Whole division: 5000 becomes 5, and 1500 becomes 1.
  ec.DialTimeout = static_cast<int32_t>(config_.VeskDialTimeout / 1000);
  ec.SortMeasuredNodes = sortMeasuredNodes;
  ec.ReverseMaxPrice = config_.VeskMaxPrice;
  ec.ReverseTrickletFee = config_.VeskTrickletFee;
  ec.MinReverseTrickletFee = config_.VeskMinTrickletFee;
  ec.ReverseTrickletFeeRatio = config_.VeskTrickletFeeRatio;
  ec.ReverseServiceName = config_.VeskServiceName;
  ec.ReverseSubscriptionPrefix = config_.VeskSubscriptionPrefix;
  // The exit takes the filters in their JSON form: a copy, so later changes here leave it alone.
  if (config_.VeskIPFilter && !config_.VeskIPFilter->Empty()) {
    ec.ReverseIPFilter = nlohmann::json::parse(relay::geo::ToJSON(*config_.VeskIPFilter).dump());
  }
  if (config_.VeskVyxFilter && !config_.VeskVyxFilter->Empty()) ec.ReverseVyxFilter = *config_.VeskVyxFilter;
  ec.DownloadGeoDB = config_.VeskDownloadGeoDB;
  ec.GeoDBPath = config_.VeskGeoDBPath;
  ec.MeasureBandwidth = config_.VeskMeasureBandwidth;
  ec.MeasureStoragePath = config_.VeskMeasureStoragePath;
  ec.MeasurementBytesDownLink = config_.VeskMeasurementBytesDownLink;
  ec.ReverseMinBalance = config_.VeskMinBalance;
  // The exit's own multi-client finds its relays on the same overlay as ours.
  if (multiClient_) ec.SeedRPCServerAddr = multiClient_->getConfig().SeedRPCServerAddr.Elems();
  for (const auto* fee : {&ec.ReverseTrickletFee, &ec.MinReverseTrickletFee}) {
    // An empty fee is skipped and not parsed as a number.
    if (fee->empty()) continue;
    if (auto f = chain::common::StringToFixed64(*fee); !f) return Fail(f.error());
  }
  // Merged only to see whether it is valid; the caller gets the unmerged settings.
  auto merged = relay::MergedExitConfig(&ec);
  if (!merged) return Fail(merged.error());
  return ec;
}

Result<relay::ExitConfiguration> VeskSessionClient::ExitConfigurationForTest() const {
  std::shared_lock lk(lock_);
  return exitConfigurationLocked();
}

// Needs lock_ held exclusively. It opens the listeners now and leaves the exits to a task, with
// starter waiting for the first of them to connect. Members are set only after all listeners are
// open, so a failure halfway leaves nothing behind and Listen can be called again.
Status VeskSessionClient::startExitsLocked() {
  if (exitsStarted_) return {};
  // Settings errors show here, before anything is opened; the exits themselves are made in a
  // task, since each waits for its own overlay client.
  if (auto ec = exitConfigurationLocked(); !ec) return Fail(ec.error());
  std::vector<std::shared_ptr<TcpListener>> made;
  for (int64_t i = 0; i < config_.NumVeskListeners; ++i) {
    auto port = GetFreePort(0);
    if (!port) return Fail(port.error());
    auto l = TcpListener::Listen(ex_, "127.0.0.1:" + std::to_string(*port));
    if (!l) return Fail(l.error());
    made.push_back(std::shared_ptr<TcpListener>(std::move(*l)));
  }
  listeners_ = made;
  // The slots exist from the start, empty until makeExits or RotateOne fills them. Their positions
  // match listeners_, and getPubAddrs publishes an empty entry for an empty slot.
  veskExits_.assign(made.size(), nullptr);
  exitsStarted_ = true;
  auto self = shared_from_this();
  tasks_.Spawn(ex_, makeExits(self, made.size()), "relay exits start");
  tasks_.Spawn(ex_, starter(self), "relay session starter");
  return {};
}

awaitable<Result<std::shared_ptr<relay::VeskExit>>> VeskSessionClient::newVeskExit(std::size_t index) {
  std::string laddr;
  Result<relay::ExitConfiguration> ec = Fail("index out of range");
  {
    std::shared_lock lk(lock_);
    if (index >= listeners_.size()) co_return Fail("index out of range");
    laddr = listeners_[index]->Addr();
    ec = exitConfigurationLocked();
  }
  if (!ec) co_return Fail(ec.error());
  auto hp = SplitHostPort(laddr);
  if (!hp) co_return Fail(hp.error());
  uint32_t port = 0;
  const auto& ps = hp->second;
  auto [end, err] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The whole text must be a number: from_chars stops at the first other character without an
  // error, so the end position is compared too.
  if (err != std::errc() || end != ps.data() + ps.size() || port > 65535) {
    co_return Fail(Errorf("invalid listener port {}", ps));
  }
  std::vector<relay::Service> services(1);
  services[0].Name = "session";
  // One number serves both protocols, as GetFreePort made sure when it picked the port.
  services[0].TCP = {port};
  services[0].UDP = {port};
  // Passed by address, so it is kept in this coroutine's frame, which lives until the call has
  // finished.
  const relay::ExitConfiguration conf = *ec;
  co_return co_await relay::NewVeskExit(std::move(services), wallet_, nullptr, &conf);
}

// Makes the exits one after another and starts each one as soon as it is in its slot, so the first
// can connect while the later ones are still being made.
awaitable<void> VeskSessionClient::makeExits(std::shared_ptr<VeskSessionClient> self, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    auto e = co_await self->newVeskExit(i);
    if (!e) {
      log::Printf("Create relay exit {} error: {}", i, e.error());
      co_return;
    }
    auto exit = *e;
    bool keep = false;
    {
      std::unique_lock lk(self->lock_);
      // A rotation may have filled the slot already; after Close nothing is registered.
      if (!self->isClosed_ && i < self->veskExits_.size() && !self->veskExits_[i]) {
        // Set before startExit, so that the exit knows its node when its loop begins. Each exit
        // gets its own copy.
        if (self->veskNode_) exit->Endpoint().SetRemoteNode(std::make_shared<relay::Node>(*self->veskNode_));
        self->veskExits_[i] = exit;
        keep = true;
      }
    }
    if (!keep) {
      // The exit was made but lost its place, so it is closed here. If a rotation filled the slot,
      // the remaining slots are still worth filling.
      self->closeExit(exit, false);
      if (self->IsClosed()) co_return;
      continue;
    }
    self->startExit(exit, true);
  }
}

// Runs the exit's loop in a task and returns a context that ends when the loop does. With watch
// set, a second task reports the first node connection; RotateOne passes false because it waits
// for that event itself.
Context VeskSessionClient::startExit(const std::shared_ptr<relay::VeskExit>& exit, bool watch) {
  auto [done, finished] = WithCancel(Context::Background());
  tasks_.Spawn(ex_,
               [](std::shared_ptr<relay::VeskExit> e, CancelFunc finished) -> awaitable<void> {
                 auto st = co_await e->StartReverse(true);
                 if (!st) log::Printf("Relay exit error: {}", st.error());
                 finished();
               }(exit, finished),
               "relay exit reverse loop");
  if (watch) {
    tasks_.Spawn(ex_,
                 [](std::shared_ptr<VeskSessionClient> self, std::shared_ptr<relay::VeskExit> e) -> awaitable<void> {
                   auto r = co_await (e->GetOnNodeConnect().Next() || self->closeCtx_.Wait());
                   if (r.index() == 0 && std::get<0>(r)) self->markConnected();
                 }(shared_from_this(), exit),
                 "relay exit watcher");
  }
  return done;
}

// Closes an exit in a task of its own, so the caller does not wait. The task owns the exit and is
// not part of tasks_.
void VeskSessionClient::closeExit(std::shared_ptr<relay::VeskExit> exit, bool linger) {
  if (!exit) return;
  // Negative: the exit waits for its active sessions without limit before it closes.
  if (linger) exit->Endpoint().SetLinger(std::chrono::milliseconds(-1));
  Spawn(ex_, [](std::shared_ptr<relay::VeskExit> e) -> awaitable<void> { co_await e->Close(); }(std::move(exit)),
        "relay exit close");
}

void VeskSessionClient::markConnected() {
  // The exchange lets only the first caller through, so the signal is given once however many
  // exits connect.
  if (!connectedOnce_.exchange(true)) nodeConnectCancel_();
}

// Returns on the first node connection or on Close, without telling which; NodeConnected gives the
// answer.
awaitable<void> VeskSessionClient::WaitNodeConnect() const {
  co_await (nodeConnectCtx_.Wait() || closeCtx_.Wait());
}

bool VeskSessionClient::NodeConnected() const { return connectedOnce_.load(); }

// Holds back the accept loops and the address requests until an exit has connected, since before
// that there is no public address to give out.
awaitable<void> VeskSessionClient::starter(std::shared_ptr<VeskSessionClient> self) {
  auto r = co_await (self->nodeConnectCtx_.Wait() || self->closeCtx_.Wait());
  if (r.index() != 0 || self->IsClosed()) co_return;
  std::size_t n;
  {
    std::shared_lock lk(self->lock_);
    n = self->listeners_.size();
  }
  if (self->multiClient_) self->tasks_.Spawn(self->ex_, listenVYX(self), "relay address requests");
  for (std::size_t i = 0; i < n; ++i) self->tasks_.Spawn(self->ex_, listenNet(self, i), "relay accept loop");
}

std::size_t VeskSessionClient::NumExits() const {
  std::shared_lock lk(lock_);
  return veskExits_.size();
}

std::shared_ptr<relay::VeskExit> VeskSessionClient::ExitAt(std::size_t index) const {
  std::shared_lock lk(lock_);
  return index < veskExits_.size() ? veskExits_[index] : nullptr;
}

// Merges the given settings over the present ones. The receive limit depends on the MTU, so it is
// worked out anew here; open connections use it from their next handleMsg on. A failed merge
// changes nothing.
Status VeskSessionClient::SetConfig(const Config& config) {
  std::unique_lock lk(lock_);
  auto m = MergeConfigOver(config_, config);
  if (!m) return Fail(m.error());
  config_ = std::move(*m);
  recvLimit_ = recvLimitLocked();
  return {};
}

// Replaces one exit without a gap: the new exit must connect to a node before it takes the slot,
// and the old one then stays until its active sessions are done. If the new one fails, the old one
// stays in place.
awaitable<Status> VeskSessionClient::RotateOne(std::size_t index) {
  if (IsClosed()) co_return Fail(ErrClosed());
  auto made = co_await newVeskExit(index);
  if (!made) co_return Fail(made.error());
  auto exit = *made;
  Context loopDone = startExit(exit, false);
  // Three endings: the exit connected, its loop stopped first, or the client is closing. Only the
  // first one counts as success.
  auto r = co_await (exit->GetOnNodeConnect().Next() || loopDone.Wait() || closeCtx_.Wait());
  const bool connected = r.index() == 0 && std::get<0>(r);
  if (!connected) {
    // An exit that never connected takes no working one's place.
    closeExit(exit, false);
    if (IsClosed()) co_return Fail(ErrClosed());
    co_return Fail(Errorf("relay exit {} closed before it connected", index));
  }
  std::shared_ptr<relay::VeskExit> old;
  {
    std::unique_lock lk(lock_);
    if (isClosed_ || index >= veskExits_.size()) {
      lk.unlock();
      closeExit(exit, false);
      co_return Fail(ErrClosed());
    }
    old = std::exchange(veskExits_[index], exit);
  }
  markConnected();
  // The old exit is empty when makeExits had not filled the slot yet; makeExits will then find it
  // taken and discard its own.
  if (old) closeExit(old, true);
  co_return Status{};
}

// Rotates one exit at a time, so the others keep serving meanwhile. The first failure ends it, and
// exits rotated before that stay rotated.
awaitable<Status> VeskSessionClient::RotateAll() {
  std::size_t n;
  {
    std::shared_lock lk(lock_);
    n = listeners_.size();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (auto st = co_await RotateOne(i); !st) co_return st;
  }
  co_return Status{};
}

awaitable<Result<std::string>> VeskSessionClient::resolve(std::string remoteAddr) {
  // Without an overlay client there is nothing to resolve names with, so the address is used as
  // given.
  if (!multiClient_) co_return remoteAddr;
  co_return co_await multiClient_->ResolveDest(std::move(remoteAddr));
}

// ---- the own public addresses and the request handler ----

std::optional<PubAddrs> VeskSessionClient::getPubAddrs(bool withPrices) const {
  std::vector<std::shared_ptr<relay::VeskExit>> exits;
  {
    std::shared_lock lk(lock_);
    if (!exitsStarted_) return std::nullopt;
    exits = veskExits_;
  }
  PubAddrs out;
  out.Addrs.emplace();
  for (const auto& e : exits) {
    PubAddr a;
    if (e) {
      auto ip = e->GetReverseIP();
      auto tcp = e->GetReverseTCPPorts();
      if (!ip.empty() && !tcp.empty()) {
        a.IP = std::move(ip);
        a.Port = tcp[0];
        if (withPrices) {
          auto p = e->Endpoint().GetPrice();
          a.InPrice = p.entryToExit.String();
          a.OutPrice = p.exitToEntry.String();
        }
      }
    }
    out.Addrs->push_back(std::move(a));
  }
  return out;
}

std::optional<PubAddrs> VeskSessionClient::GetPubAddrs() const { return getPubAddrs(true); }

// Handles address requests one after another, each to its end before the next is taken. It stops
// on Close, or when the message stream gives an empty message.
awaitable<void> VeskSessionClient::listenVYX(std::shared_ptr<VeskSessionClient> self) {
  auto mc = self->multiClient_;
  for (;;) {
    auto r = co_await (mc->OnMessage->Next() || self->closeCtx_.Wait());
    if (r.index() != 0) co_return;
    auto& m = std::get<0>(r);
    if (!m || !*m) co_return;
    co_await handleRequest(self, *m);
  }
}

awaitable<void> VeskSessionClient::handleRequest(std::shared_ptr<VeskSessionClient> self,
                                                 std::shared_ptr<client::Message> msg) {
  // Callers outside the accept patterns learn nothing, not even that somebody listens here.
  if (!self->shouldAcceptAddr(msg->Src)) co_return;
  auto req = DecodeRequest(std::string_view(reinterpret_cast<const char*>(msg->Data.data()), msg->Data.size()));
  if (!req) {
    log::Printf("Decode request error: {}", req.error());
    co_return;
  }
  std::string action = req->Action;
  // Lets the spelling vary: "getPubAddr" and "GETPUBADDR" are the same action. The lambda takes an
  // unsigned char because std::tolower is undefined for negative values.
  std::transform(action.begin(), action.end(), action.begin(), [](unsigned char c) { return std::tolower(c); });
  if (action != "getpubaddr") {
    log::Printf("Unknown action {}", req->Action);
    co_return;
  }
  PubAddrs reply;
  // Tells a dialer that wants to reconnect that its session is over here. On its side this becomes
  // ErrClosed, and reconnect closes the session instead of trying on.
  if (self->IsSessClosed(SessionKey(msg->Src, req->SessionID))) {
    reply.SessionClosed = true;
  } else {
    reply = self->getPubAddrs(false).value_or(PubAddrs{});
  }
  const std::string js = EncodePubAddrs(reply);
  auto st = co_await msg->ReplyBinary(Bytes(js.begin(), js.end()));
  if (!st) log::Printf("Send reply error: {}", st.error());
}

// ---- the requester ----

namespace {

// Shared by the three attempts of one request. Each field keeps the first value written to it, and
// mu guards both.
struct RequestSlots {
  std::mutex mu;
  std::optional<Bytes> reply;
  std::optional<Error> err;
};

// One of the three staggered attempts. It waits for its turn, sends the request, and on an answer
// stores it and stops the others.
awaitable<void> requestOnce(int k, std::chrono::milliseconds step, Context child, CancelFunc stopAll,
                            std::shared_ptr<RequestSender> send, std::string remoteAddr, Bytes request,
                            std::shared_ptr<RequestSlots> slots, std::shared_ptr<Channel<int>> done) {
  // Reports from the destructor, so each way out counts, errors and cancellation included.
  // RequestPubAddrs waits for exactly three reports and would hang if one were missing.
  struct Signal {
    std::shared_ptr<Channel<int>> done;
    int k;
    ~Signal() { done->TrySend(k); }
  } signal{done, k};
  // Attempt 0 starts at once, the others one and two steps later: with a step of 3 seconds, at 0,
  // 3 and 6 seconds. An answer in between cancels child, and the later ones never send.
  if (k > 0 && !co_await SleepFor(step * k, child)) co_return;
  if (child.Done()) co_return;
  auto holder = co_await (*send)(remoteAddr, std::move(request));
  if (!holder) {
    std::lock_guard lk(slots->mu);
    if (!slots->err) slots->err = holder.error();
    co_return;
  }
  auto r = co_await ((*holder)->Next() || child.Wait());
  if (r.index() != 0) co_return;
  auto& m = std::get<0>(r);
  if (!m || !*m) co_return;
  {
    std::lock_guard lk(slots->mu);
    if (!slots->reply) slots->reply = (**m).Data;
  }
  stopAll();
}

}  // namespace

// Asks for the peer's addresses with up to three attempts, since an overlay message or its reply
// can get lost, and judges the first answer.
awaitable<Result<PubAddrs>> RequestPubAddrs(Context ctx, RequestSender send, std::string remoteAddr,
                                            std::string sessionID, PubAddrTiming timing) {
  const std::string js = EncodeRequest(Request{std::string(kActionGetPubAddr), sessionID});
  const Bytes request(js.begin(), js.end());
  // Bounded on its own as well: a peer that never answers must not hold a dial without time-out.
  auto [child, cancel] = WithTimeout(ctx, 2 * timing.step + timing.grace);
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto ex = co_await asio::this_coro::executor;
  auto slots = std::make_shared<RequestSlots>();
  // Holds three entries, one for each attempt, so a report from a destructor always finds room.
  auto done = std::make_shared<Channel<int>>(ex, 3);
  // Shared, so that the function object lives as long as the last attempt that uses it.
  auto sender = std::make_shared<RequestSender>(std::move(send));
  for (int k = 0; k < 3; ++k) {
    Spawn(ex, requestOnce(k, timing.step, child, cancel, sender, remoteAddr, request, slots, done),
          "relay address request");
  }
  for (int k = 0; k < 3; ++k) co_await done->Receive();
  std::optional<Bytes> reply;
  std::optional<Error> err;
  {
    std::lock_guard lk(slots->mu);
    reply = slots->reply;
    err = slots->err;
  }
  // An answer wins over a send error from another attempt. Without one, the first send error is
  // returned, then the caller's own context error, and last the deadline that this function set
  // itself.
  if (reply) {
    auto a = DecodePubAddrs(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
    if (!a) co_return Fail(a.error());
    if (a->SessionClosed) co_return Fail(ErrClosed());
    if (!AnyUsable(*a)) co_return Fail(ErrNoPubAddr());
    co_return std::move(*a);
  }
  if (err) co_return Fail(*err);
  if (auto e = ctx.Err()) co_return Fail(*e);
  co_return Fail(ErrDeadlineExceeded());
}

// ---- relay-node ordering ----

double nodeWeight(const relay::Node& n) {
  const float q = (n.Bandwidth + 1.0f) / (n.Delay + 1.0f);
  const double d = q;
  return d * d * d * d;
}

// Heaviest first. The pointers are dereferenced unchecked, so null entries must be removed before.
void sortByWeight(relay::Nodes& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const std::shared_ptr<relay::Node>& a, const std::shared_ptr<relay::Node>& b) {
    return nodeWeight(*a) > nodeWeight(*b);
  });
}

// Picks an index with a chance in proportion to its weight, for r from 0 up to 1. Weights 1, 2, 1
// give the running sums 1, 3, 4; r = 0.5 gives x = 2, and the first sum above it is 3, so index 1.
// No weights give -1.
int weightedRandomChoice(const std::vector<double>& weights, double r) {
  if (weights.empty()) return -1;
  std::vector<double> cum(weights.size());
  double sum = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) cum[i] = sum += weights[i];
  const double x = r * cum.back();
  const auto idx = static_cast<std::size_t>(std::upper_bound(cum.begin(), cum.end(), x) - cum.begin());
  // When x is not below the total, as with weights that are all zero, the search ends one past the
  // last index; the remainder turns that into 0.
  return static_cast<int>(idx % weights.size());
}

// Sorts the nodes by weight, then moves one chosen at random to the front. Good nodes are chosen
// most often, yet clients with the same measurements do not all settle on the same one.
void sortMeasuredNodes(relay::Nodes& nodes) {
  std::erase(nodes, nullptr);
  sortByWeight(nodes);
  std::vector<double> w;
  w.reserve(nodes.size());
  for (const auto& n : nodes) w.push_back(nodeWeight(*n));
  // The upper 53 bits, as many as a double holds exactly, scaled by 2 to the power of -53, give an
  // even spread from 0 up to but not including 1.
  const double r = static_cast<double>(client::PseudoRandUint64() >> 11) * 0x1.0p-53;
  const int pick = weightedRandomChoice(w, r);
  // Moves the picked node to the front and keeps the order of the rest: A, B, C, D with pick 2
  // becomes C, A, B, D. For 0 it is there already, and -1 means an empty list.
  if (pick > 0) std::rotate(nodes.begin(), nodes.begin() + pick, nodes.begin() + pick + 1);
}

}  // namespace karvel::relaysession
