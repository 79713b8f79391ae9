/*
 * Keeps one endpoint of a relayed connection running: it handshakes over a stream, encrypts it,
 * carries datagrams between UDP sockets and two queues, and on the client side chooses a relay and
 * connects to it. CreateServerConn drives the client path: it selects nodes by filters, delay and
 * bandwidth, stores the chosen node's metadata, then calls UpdateServerConn to dial. The stream
 * handshake must come before the UDP setup, because it stores the key that the UDP side looks up
 * by connection ID. Endpoint state, shared keys, connection keys, byte counts and reader sockets
 * have separate mutexes.
 */
#include "relay/common.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "client/account.h"
#include "client/errors.h"
#include "chain/crypto/ed25519.h"
#include "chain/crypto/extra25519.h"
#include "chain/crypto/hash.h"
#include "relay/measure.h"
#include "relay/stream/encrypted_stream.h"
#include "relay/util/async_mutex.h"
#include "relay/util/io.h"

namespace karvel::relay {

namespace {
const Error& ErrHandshakeTimeout() {
  static const Error e = Error::New("i/o timeout", ErrorOpts{.timeout = true, .temporary = true});
  return e;
}
const Error& ErrInvalidPublicKey() {
  static const Error e = Error::New("invalid public key");
  return e;
}
std::string AsText(ByteSpan b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
}  // namespace

// Raw bytes, key first and then nonce. The key is the other side's, so the two ends file the same
// session under different IDs: the accepting end uses the dialer's key. That is why wrapUDPConn
// announces its own public key in the datagram, from which handleControl rebuilds the accepting
// end's ID.
std::string ConnID(ByteSpan peerPublicKey, ByteSpan nonce) { return AsText(peerPublicKey) + AsText(nonce); }

// Wraps the stream in the cipher agreed by the handshake. Without encryption the caller gets the
// same connection back, not a wrapper, and an algorithm outside the two supported ones fails
// before a cipher is made.
Result<std::shared_ptr<Conn>> encryptConn(std::shared_ptr<Conn> conn, const Key32& key, pb::EncryptionAlgo algo,
                                          bool initiator) {
  if (algo == pb::ENCRYPTION_NONE) return conn;
  if (algo != pb::ENCRYPTION_XSALSA20_POLY1305 && algo != pb::ENCRYPTION_AES_GCM) {
    return Fail(Errorf("unsupported encryption algo {}", static_cast<int>(algo)));
  }
  auto cipher = MakeCipher(key, algo);
  if (!cipher) return Fail(cipher.error());
  stream::Config conf;
  conf.Cipher = *cipher;
  // Both ends hold the same key, so the role is what differs between them. The handshake passes
  // true on the side that dialed.
  conf.Initiator = initiator;
  conf.SequentialNonce = true;
  conf.DisableNonceVerification = true;
  auto s = stream::NewEncryptedStream(std::move(conn), conf);
  if (!s) return Fail(s.error());
  return std::shared_ptr<Conn>(*s);
}

// Shared by the reader and the writer of one socket. The reader records where the latest datagram
// came from, and the writer answers there when it has neither a fixed target nor a connected
// socket. The two coroutines may run on different threads, hence the mutex.
struct Common::SocketState {
  std::mutex mu;
  std::optional<udp::endpoint> lastSender;
};

// The head of the account's private key is the Ed25519 seed. The full signing key is rebuilt from
// it and converted to the Curve25519 secret that key agreement needs; the two temporaries are
// wiped because nothing later uses them.
Common::Common(Executor ex, const chain::vault::Account& account, pb::EncryptionAlgo algo, bool isServer)
    : ex_(ex),
      encryptionAlgo_(algo),
      isServer_(isServer),
      udpReadChan_(ex, kUDPQueueSize),
      udpWriteChan_(ex, kUDPQueueSize) {
  std::copy(account.PublicKey.begin(), account.PublicKey.end(), publicKey_.begin());
  chain::crypto::Seed seed;
  std::copy_n(account.PrivateKey.begin(), seed.size(), seed.begin());
  auto priv = chain::crypto::NewKeyFromSeed(seed);
  chain::crypto::PrivateKeyToCurve25519(curveSecretKey_, priv);
  sodium_memzero(priv.data(), priv.size());
  sodium_memzero(seed.data(), seed.size());
  std::tie(closeCtx_, cancelClose_) = WithCancel(Context::Background());
}

// A destructor cannot await, so it cancels the tasks without waiting for them. Close is the call
// that waits, and the readers and writers use this object's members until they end.
Common::~Common() {
  isClosed_ = true;
  cancelClose_();
  udpReadChan_.Close();
  udpWriteChan_.Close();
  tasks_.Cancel();
  sodium_memzero(curveSecretKey_.data(), curveSecretKey_.size());
}

// The order matters. The flag goes up first, so that a reader whose receive then fails leaves
// quietly instead of logging an error; the context, queues and sockets follow, which unblocks
// whatever the tasks wait on; only then can the wait for the tasks finish.
awaitable<void> Common::Close() {
  isClosed_ = true;
  cancelClose_();
  // Nobody waits on the endpoint's queues after it closed.
  udpReadChan_.Close();
  udpWriteChan_.Close();
  // A reader blocked in a receive that began after the cancellation would wait for a datagram
  // that may never come; closing its socket ends it.
  std::vector<std::weak_ptr<EncryptUDPConn>> conns;
  {
    std::lock_guard lk(readersMu_);
    // The list is taken out under the lock and the sockets are closed after it is released, so no
    // socket code runs while readersMu_ is held. The pointers are weak: a socket already gone is
    // skipped.
    conns.swap(readerConns_);
  }
  for (auto& w : conns) {
    if (auto c = w.lock()) c->Close();
  }
  co_await tasks_.CancelAndWait();
  // Whoever waits for a connect hears that none will come.
  if (onNodeConnect_) onNodeConnect_->close();
  // A multi-client the endpoint made is nobody else's to close; one the caller gave stays open.
  if (ownsClient_ && client_ && !client_->IsClosed()) relay::Close(client_);
}

// Validates the input, makes a multi-client if the caller gave none, and fills in a new endpoint.
// It does not connect; that happens on the first CreateServerConn.
awaitable<Result<std::shared_ptr<Common>>> NewCommon(std::optional<Service> service,
                                                     std::optional<ServiceInfo> serviceInfo,
                                                     std::shared_ptr<client::Wallet> wallet,
                                                     std::shared_ptr<client::MultiClient> multiClient,
                                                     std::vector<std::string> seedRPCServerAddr, int32_t dialTimeout,
                                                     bool reverse, CommonSettings settings) {
  if (!wallet) co_return Fail("nil wallet");
  pb::EncryptionAlgo algo = pb::ENCRYPTION_NONE;
  if (service && !service->Encryption.empty()) {
    auto a = ParseEncryptionAlgo(service->Encryption);
    if (!a) co_return Fail(a.error());
    algo = *a;
  }
  // Remembers whether the multi-client was made here. Close and the failure path below use it to
  // leave a caller's client alone.
  bool owns = false;
  if (!multiClient) {
    client::ClientConfig conf;
    conf.HttpDialContext = settings.HttpDialContext;
    conf.WsDialContext = settings.WsDialContext;
    if (!seedRPCServerAddr.empty()) conf.SeedRPCServerAddr = client::StringArray(seedRPCServerAddr);
    auto mc = co_await client::NewMultiClient(wallet->Account(), randomIdentifier(), 4, false, &conf);
    if (!mc) co_return Fail(mc.error());
    multiClient = *mc;
    owns = true;
  }
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Common>(ex, wallet->Account().VaultAccount(), algo, settings.IsServer);
  if (service) c->service_ = *service;
  if (serviceInfo) {
    c->serviceInfo_ = *serviceInfo;
    *c->ipFilter_ = geo::IPFilterFromJSON(serviceInfo->IPFilter);
    if (serviceInfo->VyxFilter.is_object()) *c->vyxFilter_ = serviceInfo->VyxFilter.get<VyxFilter>();
  }
  c->wallet_ = wallet;
  c->client_ = multiClient;
  c->ownsClient_ = owns;
  c->dialTimeout_ = dialTimeout;
  c->reverse_ = reverse;
  c->onNodeConnect_ = std::make_unique<relay::OnNodeConnect>(ex);
  c->measureBandwidthTimeout_ = std::chrono::seconds(settings.MeasureBandwidthTimeout);
  c->measureBandwidthWorkersTimeout_ = std::chrono::seconds(settings.MeasureBandwidthWorkersTimeout);
  // The pool size is capped separately for the two measurements, since a bandwidth probe downloads
  // data and costs far more than a delay probe. A MaxPoolSize of 100 gives 64 delay workers and 16
  // bandwidth workers; a MaxPoolSize of 10 gives 10 of both.
  c->measureDelayConcurrentWorkers_ = std::min<int>(settings.MaxPoolSize, 64);
  c->measureBandwidthConcurrentWorkers_ = std::min<int>(settings.MaxPoolSize, 16);
  // The local settings are moved from here on, so later code has to read c->settings_.
  c->settings_ = std::move(settings);
  if (!c->settings_.MinBalance.empty()) {
    auto mb = chain::common::StringToFixed64(c->settings_.MinBalance);
    if (!mb) {
      // The endpoint's destructor does not close the client, so one made above has to be closed
      // before giving up.
      if (owns) relay::Close(multiClient);
      co_return Fail(mb.error());
    }
    c->minBalance_ = *mb;
  }
  // Geo data and stored measurements serve the choice of a relay, which a server does not make.
  if (!c->isServer_) {
    if (c->ipFilter_->NeedGeoInfo()) {
      c->ipFilter_->AddProvider(c->settings_.DownloadGeoDB, c->settings_.GeoDBPath, c->settings_.GeoSources);
    }
    if (!c->settings_.MeasureStoragePath.empty()) {
      c->measureStorage_ =
          std::make_shared<storage::MeasureStorage>(c->settings_.MeasureStoragePath, c->Topic());
    }
  }
  co_return c;
}

// Returns a shared pointer copied under the lock, so the connection object stays alive for the
// caller even if another one replaces it. It may still be closed meanwhile, as UpdateServerConn
// does before it dials anew.
std::shared_ptr<Conn> Common::GetTCPConn() const {
  std::shared_lock lk(endpointMu_);
  return tcpConn_;
}
void Common::SetServerTCPConn(std::shared_ptr<Conn> conn) {
  std::unique_lock lk(endpointMu_);
  tcpConn_ = std::move(conn);
}
std::shared_ptr<EncryptUDPConn> Common::GetUDPConn() const {
  std::shared_lock lk(endpointMu_);
  return udpConn_;
}
void Common::SetServerUDPConn(std::shared_ptr<EncryptUDPConn> conn) {
  std::unique_lock lk(endpointMu_);
  udpConn_ = std::move(conn);
}
bool Common::GetConnected() const {
  std::shared_lock lk(endpointMu_);
  return connected_;
}
void Common::SetConnected(bool connected) {
  std::unique_lock lk(endpointMu_);
  connected_ = connected;
}
std::shared_ptr<const pb::ServiceMetadata> Common::GetMetadata() const {
  std::shared_lock lk(endpointMu_);
  return metadata_;
}
// Metadata is replaced as a whole and not edited in place. A caller still holding the former
// snapshot can go on reading it without the lock, and the copy is built before the lock is taken
// to keep the locked part short.
void Common::SetMetadata(pb::ServiceMetadata md) {
  auto snap = std::make_shared<const pb::ServiceMetadata>(std::move(md));
  std::unique_lock lk(endpointMu_);
  metadata_ = std::move(snap);
}
std::string Common::GetRemoteVyxAddress() const {
  std::shared_lock lk(endpointMu_);
  return remoteVyxAddress_;
}
void Common::SetRemoteVyxAddress(std::string addr) {
  std::unique_lock lk(endpointMu_);
  remoteVyxAddress_ = std::move(addr);
}
std::string Common::GetPaymentReceiver() const {
  std::shared_lock lk(endpointMu_);
  return paymentReceiver_;
}
// An empty receiver is accepted and means that none is set, which CreateServerConn uses at the
// start of a pass. An address that does not parse is refused and leaves the previous receiver in
// place.
Status Common::SetPaymentReceiver(std::string receiver) {
  if (!receiver.empty()) {
    if (auto h = chain::common::ToScriptHash(receiver); !h) return Fail(h.error());
  }
  std::unique_lock lk(endpointMu_);
  paymentReceiver_ = std::move(receiver);
  return {};
}
Prices Common::GetPrice() const {
  std::unique_lock lk(endpointMu_);
  return prices_;
}
void Common::SetPrice(Prices p) {
  std::unique_lock lk(endpointMu_);
  prices_ = p;
}
int Common::GetNumActiveSessions() const {
  std::shared_lock lk(endpointMu_);
  return activeSessions_;
}
void Common::SetLinger(std::chrono::milliseconds linger) {
  std::unique_lock lk(endpointMu_);
  linger_ = linger;
}
void Common::SetRemoteNode(std::shared_ptr<Node> node) {
  std::unique_lock lk(endpointMu_);
  presetNode_ = std::move(node);
}
std::shared_ptr<Node> Common::GetRemoteNode() const {
  std::shared_lock lk(endpointMu_);
  return presetNode_;
}

// Copies until the source ends. End of file counts as success, and a read or write error is
// returned. The counter grows by what was written, not by what was read: if 100 bytes are read and
// the write reports 60, it grows by 60 and the copy fails as a short write.
awaitable<Status> copyBuffer(Conn& dst, Conn& src, std::atomic<uint64_t>* counter) {
  // One multiplexer frame's worth per read: 4 KiB copies cost a thread wake-up each and held a
  // relayed connection to about a tenth of a direct one.
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto r = co_await src.Read(asio::buffer(buf));
    std::size_t n = r ? *r : 0;
    if (n > 0) {
      auto w = co_await dst.Write(asio::buffer(buf.data(), n));
      std::size_t written = w ? *w : 0;
      if (counter && written > 0) counter->fetch_add(written);
      if (!w) co_return Fail(w.error());
      if (written != n) co_return Fail("short write");
    }
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return Status{};
      co_return Fail(r.error());
    }
  }
}

// Carries one direction of a session. Two pipes over the same pair of connections make it two-way,
// and since either one closes both connections when it ends, the other one ends too. The session
// is counted from when the coroutine starts running, not from the call.
awaitable<Status> Common::pipe(std::shared_ptr<Conn> dst, std::shared_ptr<Conn> src, std::atomic<uint64_t>* counter) {
  sessionsWaitGroup_->Add(1);
  {
    std::unique_lock lk(endpointMu_);
    ++activeSessions_;
  }
  // Undoes the registration on every way out, including an exception or a cancelled coroutine.
  // Done comes last, so whoever waits in WaitSessions finds the connections closed and the count
  // already lowered. It keeps a plain pointer, so the endpoint must outlive the pipe.
  struct Leave {
    Common* c;
    std::shared_ptr<Conn> dst, src;
    ~Leave() {
      relay::Close(dst);
      relay::Close(src);
      {
        std::unique_lock lk(c->endpointMu_);
        --c->activeSessions_;
      }
      c->sessionsWaitGroup_->Done();
    }
  } leave{this, dst, src};
  co_return co_await copyBuffer(*dst, *src, counter);
}

// The linger time has three meanings: zero does not wait, a negative value waits until the
// sessions are over however long that takes, and a positive one is an upper limit. With 5000 ms it
// returns when the last session ends or after five seconds, whichever comes first.
awaitable<void> Common::WaitSessions() {
  std::chrono::milliseconds linger;
  {
    std::shared_lock lk(endpointMu_);
    linger = linger_;
  }
  if (linger.count() == 0) co_return;
  auto wg = sessionsWaitGroup_;
  if (linger.count() < 0) {
    co_await wg->Wait();
    co_return;
  }
  co_await (wg->Wait() || SleepFor(linger));
}

// Agreement costs a curve operation, so the result is cached by the peer's key bytes. The lock is
// not held while computing: two callers that both miss derive the same value, and the second store
// changes nothing. A key that is not a valid curve point is refused and not cached.
Result<Key32> Common::getOrComputeSharedKey(ByteSpan peer) {
  const std::string id = AsText(peer);
  {
    std::shared_lock lk(lock_);
    if (auto it = sharedKeys_.find(id); it != sharedKeys_.end()) return it->second;
  }
  std::array<uint8_t, 32> ed{};
  std::copy_n(peer.begin(), std::min<std::size_t>(peer.size(), ed.size()), ed.begin());
  std::array<uint8_t, 32> curvePub{};
  if (!chain::crypto::PublicKeyToCurve25519(curvePub, ed)) return Fail(ErrInvalidPublicKey());
  Key32 shared{};
  // A low-order point gives an all-zero shared key that anybody could compute: refused as well.
  if (crypto_box_beforenm(shared.data(), curvePub.data(), curveSecretKey_.data()) != 0) {
    return Fail(ErrInvalidPublicKey());
  }
  std::unique_lock lk(lock_);
  sharedKeys_[id] = shared;
  return shared;
}

std::size_t Common::SharedKeyCount() const {
  std::shared_lock lk(lock_);
  return sharedKeys_.size();
}

std::optional<Key32> Common::EncryptKey(const std::string& connID) const {
  std::lock_guard lk(keysMu_);
  auto it = encryptKeys_.find(connID);
  if (it == encryptKeys_.end()) return std::nullopt;
  return it->second;
}

std::size_t Common::ParkedControlCount() const {
  std::lock_guard lk(keysMu_);
  return parkedCount_;
}

// A given public key makes this the dialing side, which expects exactly that peer; without one it
// is the accepting side. A failure or time-out does not close the connection: that stays with the
// caller.
awaitable<Result<Common::Wrapped>> Common::wrapConn(std::shared_ptr<Conn> conn, std::optional<Bytes> remotePublicKey,
                                                     const pb::ConnectionMetadata* metadata) {
  pb::ConnectionMetadata md;
  if (metadata) md = *metadata;
  // The whole exchange has one deadline; when it passes the pending read or write is cancelled,
  // and nothing of it stays on the connection afterwards.
  auto r = co_await (handshake(conn, std::move(remotePublicKey), std::move(md)) || SleepFor(handshakeTimeout_));
  if (r.index() == 1) co_return Fail(ErrHandshakeTimeout());
  co_return std::move(std::get<0>(r));
}

// Both sides write their metadata before they read, so neither waits for the other to begin. The
// accepting side picks the nonce and the dialing side picks the algorithm; each takes the other's
// choice from the metadata it reads.
awaitable<Result<Common::Wrapped>> Common::handshake(std::shared_ptr<Conn> conn, std::optional<Bytes> remote,
                                                      pb::ConnectionMetadata md) {
  const bool dialing = remote.has_value();
  Bytes nonce, peerKey;
  pb::EncryptionAlgo algo;
  pb::ConnectionMetadata peer;
  if (dialing) {
    md.set_encryption_algo(encryptionAlgo_);
    md.set_public_key(AsText(publicKey_));
    if (auto s = co_await writeConnMetadata(*conn, md); !s) co_return Fail(s.error());
    auto p = co_await readConnMetadata(*conn);
    if (!p) co_return Fail(p.error());
    peer = std::move(*p);
    // The caller chose this peer by its key, so an answer carrying another key ends the handshake
    // before any key is derived.
    if (peer.public_key().size() != remote->size() ||
        !std::equal(remote->begin(), remote->end(), reinterpret_cast<const uint8_t*>(peer.public_key().data()))) {
      co_return Fail("public key mismatch");
    }
    nonce = chain::common::ToBytes(peer.nonce());
    peerKey = *remote;
    algo = encryptionAlgo_;
  } else {
    nonce = chain::crypto::RandomBytes(32);
    md.set_nonce(AsText(nonce));
    md.set_public_key(AsText(publicKey_));
    if (auto s = co_await writeConnMetadata(*conn, md); !s) co_return Fail(s.error());
    auto p = co_await readConnMetadata(*conn);
    if (!p) co_return Fail(p.error());
    peer = std::move(*p);
    // The nonce that counts is the one made here. Putting it into the peer's metadata lets callers
    // on both sides read the session's nonce from Wrapped::peer.
    peer.set_nonce(AsText(nonce));
    // The shared-key function pads or cuts its input to 32 bytes, so the length has to be checked
    // before the key gets there.
    if (peer.public_key().size() != 32) co_return Fail(Errorf("invalid pubkey size {}", peer.public_key().size()));
    peerKey = chain::common::ToBytes(peer.public_key());
    algo = peer.encryption_algo();
  }

  // Without encryption no key is derived, yet an entry is still stored under the connection ID,
  // because the UDP side looks the ID up whatever the algorithm is.
  Key32 key{};
  if (algo != pb::ENCRYPTION_NONE) {
    auto shared = getOrComputeSharedKey(peerKey);
    if (!shared) co_return Fail(shared.error());
    // The session key is the SHA-256 of the nonce followed by the shared key, and both ends must
    // join them in that order. The shared key is the same for every connection between two peers;
    // the fresh nonce is what makes session keys differ. The joined bytes contain the shared key,
    // so they are wiped.
    Bytes material = nonce;
    material.insert(material.end(), shared->begin(), shared->end());
    key = chain::crypto::Sha256(material);
    sodium_memzero(material.data(), material.size());
  }
  // A client's UDP metadata may have arrived before this key was known. Storing the key returns
  // the controls that were waiting for it, and their codecs are installed after the lock is
  // released. A socket that has gone in the meantime is skipped.
  auto waiting = storeKey(ConnID(peerKey, nonce), key);
  for (auto& p : waiting) {
    if (auto c = p.conn.lock()) installCodec(c, p.sender, key, p.algo);
  }

  auto wrapped = encryptConn(conn, key, algo, dialing);
  if (!wrapped) co_return Fail(wrapped.error());
  co_return Wrapped{*wrapped, std::move(peer)};
}

// Storing the key and taking the parked controls happen under one lock, the same that
// handleControl holds while it looks for a key and parks. A control therefore either finds the key
// or is picked up here. The matching entries in parkedOrder_ stay behind, and handleControl drops
// them later.
std::vector<Common::Parked> Common::storeKey(const std::string& connID, const Key32& key) {
  std::lock_guard lk(keysMu_);
  encryptKeys_[connID] = key;
  auto it = parked_.find(connID);
  if (it == parked_.end()) return {};
  std::vector<Parked> out = std::move(it->second);
  parked_.erase(it);
  // The count falls by everything taken out, before the expired ones are filtered. With three
  // parked and one expired, it falls by three and two are returned.
  parkedCount_ -= out.size();
  auto now = std::chrono::steady_clock::now();
  std::erase_if(out, [&](const Parked& p) { return p.expires <= now; });
  return out;
}

// Without a remote key this is the accepting side, whose socket must already be an encrypted one;
// it just gets its buffers sized. With a remote key, a plain system socket is wrapped, the session
// is announced to the peer, and a codec is added for the relay's address.
awaitable<Result<std::shared_ptr<EncryptUDPConn>>> Common::wrapUDPConn(std::shared_ptr<UDPConn> socket,
                                                                        std::optional<udp::endpoint> relayAddr,
                                                                        std::optional<Bytes> remote, ByteSpan nonce) {
  if (!socket) co_return Fail("unconnected udp conn");
  if (auto s = socket->SetWriteBuffer(MaxUDPBufferSize); !s) co_return Fail(s.error());
  if (auto s = socket->SetReadBuffer(MaxUDPBufferSize); !s) co_return Fail(s.error());
  std::shared_ptr<EncryptUDPConn> conn = std::dynamic_pointer_cast<EncryptUDPConn>(socket);
  if (!remote) {
    if (!conn) co_return Fail("udp conn is not an encrypted udp conn");
    co_return conn;
  }
  if (!conn) {
    auto sys = std::dynamic_pointer_cast<SystemUDPConn>(socket);
    if (!sys) co_return Fail("udp conn is not a system udp conn");
    auto made = NewEncryptUDPConn(sys);
    if (!made) co_return Fail(made.error());
    conn = *made;
  }
  pb::ConnectionMetadata md;
  md.set_encryption_algo(encryptionAlgo_);
  md.set_public_key(AsText(publicKey_));
  md.set_nonce(AsText(nonce));
  // Datagrams can get lost and no answer is awaited here, so the announcement is sent three times.
  // Repeats do no harm: the receiver parks a sender once per connection ID. It goes through the
  // raw socket because the peer has no codec yet and must be able to read it.
  for (int i = 0; i < 3; ++i) {
    if (auto s = co_await writeUDPConnMetadata(*conn->Raw(), std::nullopt, md); !s) co_return Fail(s.error());
  }
  // The stream handshake with the same peer and nonce must have finished, since that is what
  // stores this key.
  auto key = EncryptKey(ConnID(*remote, nonce));
  if (!key) co_return Fail("encrypted key for UDP conn not found");
  // An explicit relay address wins; otherwise the socket has to be connected, and its own remote
  // address is used.
  auto peer = relayAddr ? relayAddr : conn->RemoteUDPAddr();
  if (!peer) co_return Fail("unconnected udp conn");
  if (auto s = conn->AddCodec(*peer, *key, encryptionAlgo_, true); !s) co_return Fail(s.error());
  co_return conn;
}

// The accepting counterpart of the AddCodec call in wrapUDPConn, hence the opposite role flag.
// There is no caller to report to, so a failure is logged.
void Common::installCodec(const std::shared_ptr<EncryptUDPConn>& conn, const udp::endpoint& sender, const Key32& key,
                          pb::EncryptionAlgo algo) {
  if (auto s = conn->AddCodec(sender, key, algo, false); !s) log::Printf("Couldn't add udp codec: {}", s.error());
}

// Ties a sender's address to a session. If the handshake has stored the key, the codec is
// installed at once; if not, the control is parked until storeKey collects it, its time runs out,
// or too many others wait.
void Common::handleControl(const std::shared_ptr<EncryptUDPConn>& conn, const udp::endpoint& sender,
                           const pb::ConnectionMetadata& md, bool counted) {
  const std::string id = ConnID(chain::common::AsBytes(md.public_key()), chain::common::AsBytes(md.nonce()));
  std::optional<Key32> key;
  std::size_t expired = 0;
  {
    std::lock_guard lk(keysMu_);
    if (auto it = encryptKeys_.find(id); it != encryptKeys_.end()) {
      key = it->second;
    } else {
      auto now = std::chrono::steady_clock::now();
      auto& list = parked_[id];
      // The client repeats its announcement, so a sender already waiting under this ID is not
      // parked again, nor is its waiting time extended.
      bool already = std::any_of(list.begin(), list.end(), [&](const Parked& p) { return p.sender == sender; });
      if (!already) {
        list.push_back(Parked{sender, md.encryption_algo(), conn, now + kParkedControlTTL});
        parkedOrder_.emplace_back(id, now + kParkedControlTTL);
        ++parkedCount_;
      }
      // Oldest first: drop what has expired, and more when too many wait.
      while (!parkedOrder_.empty() && (parkedOrder_.front().second <= now || parkedCount_ > kMaxParkedControls)) {
        // A copy, because the entry is popped before its values are used. The time to live is the
        // same for all entries, so the front one expires first. An entry whose control storeKey
        // has already taken finds no match below and is dropped without touching the count.
        auto [oid, exp] = parkedOrder_.front();
        parkedOrder_.pop_front();
        auto pit = parked_.find(oid);
        if (pit == parked_.end()) continue;
        auto& pl = pit->second;
        auto victim = std::find_if(pl.begin(), pl.end(), [&](const Parked& p) { return p.expires == exp; });
        if (victim == pl.end()) continue;
        pl.erase(victim);
        --parkedCount_;
        ++expired;
        if (pl.empty()) parked_.erase(pit);
      }
    }
  }
  // Logging waits until keysMu_ is released.
  for (std::size_t i = 0; i < expired; ++i) log::Println("no encrypt key found");
  // The address is mapped even while the key is missing, because addBytes ignores addresses it
  // does not know. A later announcement from the same address moves its counts to the new
  // connection.
  if (counted) {
    std::lock_guard lk(countMu_);
    udpConnIDs_[sender] = id;
  }
  if (key) installCodec(conn, sender, *key, md.encryption_algo());
}

// Counts traffic by connection and service number. A 100-byte datagram whose third byte is 3 adds
// 100 to entry 3 of its connection's row. An address that has not announced itself is not counted.
void Common::addBytes(bool entryToExit, const udp::endpoint& peer, uint8_t service, uint64_t n) {
  std::lock_guard lk(countMu_);
  auto it = udpConnIDs_.find(peer);
  if (it == udpConnIDs_.end()) return;
  auto& table = entryToExit ? bytesEntryToExit_ : bytesExitToEntry_;
  auto [row, fresh] = table.try_emplace(it->second);
  if (fresh) row->second.fill(0);
  row->second[service] += n;
}

// An unknown connection reads as zero, and asking does not create a row for it.
uint64_t Common::BytesEntryToExit(const std::string& connID, uint8_t service) const {
  std::lock_guard lk(countMu_);
  auto it = bytesEntryToExit_.find(connID);
  return it == bytesEntryToExit_.end() ? 0 : it->second[service];
}

uint64_t Common::BytesExitToEntry(const std::string& connID, uint8_t service) const {
  std::lock_guard lk(countMu_);
  auto it = bytesExitToEntry_.find(connID);
  return it == bytesExitToEntry_.end() ? 0 : it->second[service];
}

// Starts the two tasks that link a socket to the endpoint's queues. Given a counter, a direction
// adds to it; with neither counter, a server counts by connection instead. The socket is
// registered before the tasks start, so that Close can find it and end a blocked receive.
void Common::startUDPReaderWriter(std::shared_ptr<EncryptUDPConn> conn, std::optional<udp::endpoint> target,
                                  std::shared_ptr<std::atomic<uint64_t>> in, std::shared_ptr<std::atomic<uint64_t>> out) {
  auto st = std::make_shared<SocketState>();
  const bool counted = !in && !out;
  {
    std::lock_guard lk(readersMu_);
    readerConns_.push_back(conn);
  }
  tasks_.Spawn(ex_, reader(conn, st, in, counted), "relay udp reader");
  tasks_.Spawn(ex_, writer(conn, st, target, out, counted), "relay udp writer");
}

awaitable<void> Common::reader(std::shared_ptr<EncryptUDPConn> conn, std::shared_ptr<SocketState> st,
                               std::shared_ptr<std::atomic<uint64_t>> in, bool counted) {
  std::vector<uint8_t> buf(MaxUDPBufferSize);
  while (!isClosed_) {
    auto r = co_await conn->ReadFromUDPEncrypted(buf);
    if (!r) {
      // Closing the endpoint makes the receive fail, which is no error worth a log line. Of other
      // failures, only a closed socket ends the loop.
      if (isClosed_) co_return;
      log::Printf("Couldn't receive data: {}", r.error());
      if (r.error() == util::ErrClosedPipe()) co_return;
      continue;
    }
    {
      std::lock_guard lk(st->mu);
      st->lastSender = r->from;
    }
    ByteSpan d(buf.data(), r->n);
    // Metadata is looked for on a server only, and before the check for encryption, since a
    // client's first announcement comes in the clear. It is not passed on to the queue.
    if (isServer_ && IsUDPConnMetadata(d)) {
      auto md = parseUDPConnMetadata(d);
      if (!md) {
        log::Printf("Couldn't read udp metadata from client: {}", md.error());
        continue;
      }
      // Pings, and the repeats of a handshake whose codec is in place.
      if (md->is_ping() || r->encrypted) continue;
      handleControl(conn, r->from, *md, counted);
      continue;
    }
    if (!r->encrypted) {
      log::Println("Unencrypted udp packet received");
      continue;
    }
    if (r->n == 0) continue;
    // The buffer is reused by the next receive, so the queue gets its own copy. A failed send
    // means the queue is closed and there is nobody left to read for.
    if (!co_await udpReadChan_.Send(Bytes(d.begin(), d.end()))) co_return;
    if (in) {
      *in += r->n;
    } else if (isServer_ && counted) {
      // The third byte of a datagram selects the service; one of two bytes or fewer is counted
      // under service 0.
      addBytes(true, r->from, r->n > 2 ? d[2] : 0, r->n);
    }
  }
}

awaitable<void> Common::writer(std::shared_ptr<EncryptUDPConn> conn, std::shared_ptr<SocketState> st,
                               std::optional<udp::endpoint> target, std::shared_ptr<std::atomic<uint64_t>> out,
                               bool counted) {
  while (!isClosed_) {
    // Whichever comes first: index 0 is the endpoint closing, index 1 a datagram to send or, when
    // empty, a closed queue.
    auto r = co_await (closeCtx_.Wait() || udpWriteChan_.Receive());
    if (r.index() == 0) co_return;
    auto& dg = std::get<1>(r);
    if (!dg) co_return;
    // A fixed target comes first. A connected socket needs no address, so none is set for it.
    // Otherwise the datagram goes to the latest sender.
    std::optional<udp::endpoint> to = target;
    if (!to && !conn->RemoteUDPAddr()) {
      std::lock_guard lk(st->mu);
      to = st->lastSender;
    }
    auto w = co_await conn->WriteMsgUDPEncrypted(*dg, {}, to);
    if (!w) {
      log::Printf("Couldn't send data to server: {}", w.error());
      if (w.error() == util::ErrClosedPipe()) {
        // This socket is gone; the datagram belongs to the socket that replaces it.
        udpWriteChan_.TrySend(std::move(*dg));
        co_return;
      }
      continue;
    }
    if (out) {
      *out += w->n;
    } else if (isServer_ && counted && to) {
      addBytes(false, *to, dg->size() > 2 ? (*dg)[2] : 0, w->n);
    }
  }
}

awaitable<Result<Candidates>> Common::vyxFilterContext(Context ctx) {
  if (!client_) co_return Fail("nil client");
  GatherOptions o{.topic = Topic(),
                  .serviceName = service_.Name,
                  .batchSize = settings_.GetSubscribersBatchSize,
                  .vyxFilter = vyxFilter_.get(),
                  .store = measureStorage_.get()};
  co_return co_await relay::vyxFilterContext(ctx, *client_, o);
}

awaitable<Nodes> Common::filterSubscribers(const std::vector<std::string>& addrs,
                                           const std::map<std::string, std::string>& metas) {
  FilterOptions o{.maxPrice = serviceInfo_.MaxPrice,
                  .vyxFilter = vyxFilter_.get(),
                  .ipFilter = ipFilter_.get(),
                  .store = measureStorage_.get()};
  co_return co_await relay::filterSubscribers(addrs, metas, o);
}

// State shared by the jobs of one bandwidth measurement. Jobs hold it by shared pointer, and mu
// guards the result because several workers append to it.
struct Common::BandwidthPass {
  Context ctx;        // ends with the pass: its time-out, or enough results
  CancelFunc cancel;
  int n = 0;
  uint32_t bytes = 0;
  std::chrono::milliseconds readTimeout{0};
  std::mutex mu;  // result
  Nodes result;
};

// The job holds its own references to the pass and the node, and the coroutine it starts takes
// them by value, so neither depends on the loop that queued the job.
Job Common::bandwidthJob(Common* c, std::shared_ptr<BandwidthPass> pass, std::shared_ptr<Node> node) {
  return [c, pass, node]() { return c->measureBandwidthOne(pass, node); };
}

// Probes one relay: dial, handshake as a measurement, download, then record the rate. Any failure
// just leaves the node out of the result, and once the pass has ended such failures are not
// logged.
awaitable<void> Common::measureBandwidthOne(std::shared_ptr<BandwidthPass> pass, std::shared_ptr<Node> node) {
  if (!node->Metadata) co_return;
  const auto& md = *node->Metadata;
  auto pubKey = client::ClientAddrToPubKey(node->Address);
  if (!pubKey) {
    log::Println(pubKey.error().Message());
    co_return;
  }
  const std::string addr = JoinHostPort(md.ip(), md.tcp_port());
  std::shared_ptr<Conn> conn;
  if (auto& dial = settings_.TcpDialContext) {
    auto s = co_await dial(pass->ctx, "tcp", addr);
    if (!s) {
      if (!pass->ctx.Done()) log::Println(s.error().Message());
      co_return;
    }
    conn = std::make_shared<TcpConn>(std::move(*s));
  } else {
    // The system dialer fails only for network reasons: the relay is just not reachable now.
    auto r = co_await (TcpConn::Dial(addr, std::chrono::seconds(1)) || pass->ctx.Wait());
    if (r.index() == 1 || !std::get<0>(r)) co_return;
    conn = *std::get<0>(r);
  }
  // Closes the connection on every return below. After the handshake it is pointed at the wrapped
  // connection, which is the one in use from then on.
  struct Closer {
    std::shared_ptr<Conn> c;
    ~Closer() { relay::Close(c); }
  } closer{conn};

  pb::ConnectionMetadata req;
  req.set_is_measurement(true);
  req.set_measurement_bytes_downlink(pass->bytes);
  // The end of the pass abandons the handshake, as it does the download below.
  auto hs = co_await (wrapConn(conn, *pubKey, &req) || pass->ctx.Wait());
  if (hs.index() == 1) co_return;
  auto& wrapped = std::get<0>(hs);
  if (!wrapped) {
    if (!pass->ctx.Done()) log::Println(wrapped.error().Message());
    co_return;
  }
  closer.c = wrapped->conn;
  const auto start = std::chrono::steady_clock::now();
  auto rates = co_await BandwidthMeasurementClientContext(pass->ctx, *wrapped->conn, pass->bytes, pass->readTimeout);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!rates) {
    // Failing only because the pass ended says nothing about the relay.
    if (!pass->ctx.Done() && measureStorage_) {
      measureStorage_->AddAvoidNode(md.ip(), storage::AvoidNode{.IP = md.ip(), .Address = node->Address});
      if (auto st = measureStorage_->SaveAvoidNodes(); !st) log::Println(st.error().Message());
      log::Printf("Add avoid node: {}", md.ip());
    }
    co_return;
  }
  log::Printf("Address: {}, bandwidth: {:f} - {:f} KB/s, time: {}", addr, rates->min / 1024.0f, rates->max / 1024.0f,
              FormatDuration(took));
  if (measureStorage_) {
    std::string raw;
    if (!md.SerializeToString(&raw)) {
      log::Println("Couldn't encode service metadata");
    } else {
      // The store takes kilobytes per second, while the node keeps bytes per second. A minimum
      // rate of 2048000 is stored as 2000, and node->Bandwidth becomes 2048000.
      storage::FavoriteNode fav{.IP = md.ip(),
                                .Address = node->Address,
                                .Metadata = Base64Encode(raw),
                                .Delay = node->Delay,
                                .MinBandwidth = rates->min / 1024.0f,
                                .MaxBandwidth = rates->max / 1024.0f};
      if (measureStorage_->AddFavoriteNode(md.ip(), std::move(fav))) {
        if (auto st = measureStorage_->SaveFavoriteNodes(); !st) log::Println(st.error().Message());
        log::Printf("Add favorite node: {}", md.ip());
      }
    }
  }
  node->Bandwidth = rates->min;
  bool enough = false;
  {
    std::lock_guard lk(pass->mu);
    pass->result.push_back(node);
    // Decided under the lock, but the cancellation runs outside it. A probe that finishes at the
    // same moment can still append its node, so the result may hold more than n.
    enough = static_cast<int>(pass->result.size()) >= pass->n;
  }
  if (enough) {
    log::Println("Collected enough results, cancel bandwidth measurement.");
    pass->cancel();
  }
}

// Feeds the nodes to a small pool of workers and returns those that answered, sorted by bandwidth.
// It ends early once n of them have been measured or the time-out passes; whatever was collected
// by then is still returned.
awaitable<Nodes> Common::measureBandwidth(Context ctx, const Nodes& nodes, int n, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto pass = std::make_shared<BandwidthPass>();
  std::tie(pass->ctx, pass->cancel) = WithTimeout(ctx, timeout);
  pass->n = n;
  // Negative sizes become zero, since a plain conversion of -1 would ask for 4294967295 bytes.
  pass->bytes = static_cast<uint32_t>(std::max<int32_t>(settings_.MeasurementBytesDownLink, 0));
  pass->readTimeout = measureBandwidthTimeout_;
  auto queue = std::make_shared<Channel<Job>>(ex, 1);
  auto wg = std::make_shared<WaitGroup>();
  TaskGroup tasks;
  WorkPool(ex, measureBandwidthConcurrentWorkers_, queue, wg, tasks);
  for (const auto& node : nodes) {
    // Added before the job is queued, so the wait below cannot see a zero count while jobs are
    // still to come. Nodes are queued even after the pass has ended; their dials then give up at
    // once.
    wg->Add(1);
    co_await queue->Send(bandwidthJob(this, pass, node));
  }
  co_await wg->Wait();
  log::Printf("Measure bandwidth: total use {}", FormatDuration(std::chrono::steady_clock::now() - start));
  // Closing the queue lets the idle workers leave, and the wait after it makes sure none is
  // running when the task group is destroyed.
  queue->Close();
  co_await tasks.Wait();
  Nodes out;
  {
    std::lock_guard lk(pass->mu);
    out = pass->result;
  }
  pass->cancel();
  SortByBandwidth(out);
  co_return out;
}

namespace {
// Selections that use a measurement store run one at a time, from its load to their result.
util::AsyncMutex& SelectionLock() {
  static util::AsyncMutex m;
  return m;
}
}  // namespace

// A preset node skips filtering and measuring altogether.
awaitable<Result<Nodes>> Common::GetTopPerformanceNodes(bool measureBandwidth, int n) {
  if (auto preset = GetRemoteNode()) co_return Nodes{preset};
  co_return co_await GetTopPerformanceNodesContext(Context::Background(), measureBandwidth, n);
}

// Narrows the subscribers down step by step: filters, then delay, then bandwidth if asked for. No
// matching node is an empty result, not an error, and CreateServerConn simply tries again.
awaitable<Result<Nodes>> Common::GetTopPerformanceNodesContext(Context ctx, bool measureBandwidth, int n) {
  if (!ipFilter_->GetProviders().empty()) co_await ipFilter_->UpdateDataFileContext(ctx);
  // Gives the selection lock back on every return, but only if it was taken: without a measurement
  // store, or when locking was cancelled, there is nothing to unlock.
  struct Held {
    bool locked = false;
    ~Held() {
      if (locked) SelectionLock().Unlock();
    }
  } held;
  if (measureStorage_) {
    held.locked = co_await SelectionLock().Lock();
    if (!held.locked) co_return Fail(ErrCanceled());
    if (auto st = measureStorage_->Load(); !st) co_return Fail(st.error());
  }
  auto cands = co_await vyxFilterContext(ctx);
  if (!cands) co_return Fail(cands.error());
  auto nodes = co_await filterSubscribers(cands->addrs, cands->metas);
  if (nodes.empty()) co_return nodes;
  // With a single candidate there is nothing to compare, so it is returned unmeasured.
  if (nodes.size() > 1) {
    nodes = co_await measureDelay(ctx, nodes, measureDelayConcurrentWorkers_, 32, std::chrono::seconds(1),
                                  settings_.TcpDialContext);
    if (measureBandwidth) {
      nodes = co_await this->measureBandwidth(ctx, nodes, n, measureBandwidthWorkersTimeout_);
    } else if (static_cast<int>(nodes.size()) > n) {
      // Cut to n only when bandwidth is not measured: 20 nodes with n at 8 leave 8. With bandwidth
      // the longer list goes on, so that slow or failing relays can be replaced by others. A
      // negative n gives an empty list.
      nodes.resize(static_cast<std::size_t>(std::max(n, 0)));
    }
  }
  if (settings_.SortMeasuredNodes) settings_.SortMeasuredNodes(nodes);
  co_return nodes;
}

}  // namespace karvel::relay

namespace karvel::relay {

// One attempt to connect to the relay described by the current metadata, which must be set before
// the call. The old stream is closed first. The UDP part follows the stream because it needs the
// nonce and the key from that handshake.
awaitable<Status> Common::UpdateServerConn(Bytes remotePublicKey) {
  const auto& rmd = settings_.ReverseMetadata;
  // UDP is set up if the endpoint's own service uses it or, with reverse metadata, if that lists
  // UDP services.
  const bool udpWanted = !service_.UDP.empty() || (rmd && rmd->service_udp_size() > 0);
  auto md = GetMetadata();
  relay::Close(GetTCPConn());

  const std::string addr = JoinHostPort(md->ip(), md->tcp_port());
  const auto timeout = std::chrono::seconds(std::max<int32_t>(dialTimeout_, 0));
  std::shared_ptr<Conn> conn;
  if (auto& dial = settings_.TcpDialContext) {
    // Derived from the endpoint's close context, so closing the endpoint also ends a dial in
    // progress. A dial time-out of zero or less sets no deadline here. The cancel call after the
    // dial releases the timer.
    Context ctx = closeCtx_;
    CancelFunc cancel = [] {};
    if (timeout.count() > 0) std::tie(ctx, cancel) = WithTimeout(closeCtx_, timeout);
    auto s = co_await dial(ctx, "tcp", addr);
    cancel();
    if (!s) co_return Fail(s.error());
    conn = std::make_shared<TcpConn>(std::move(*s));
  } else {
    auto r = co_await (TcpConn::Dial(addr, timeout) || closeCtx_.Wait());
    if (r.index() == 1) co_return Fail(ErrClosed());
    auto& c = std::get<0>(r);
    if (!c) co_return Fail(c.error());
    conn = *c;
  }
  auto wrapped = co_await wrapConn(conn, remotePublicKey);
  if (!wrapped) {
    relay::Close(conn);
    co_return Fail(wrapped.error());
  }
  SetServerTCPConn(wrapped->conn);
  log::Printf("Connected to TCP at {}", addr);

  if (udpWanted) {
    relay::Close(GetUDPConn());
    const std::string udpAddr = JoinHostPort(md->ip(), md->udp_port());
    auto sock = SystemUDPConn::Dial(ex_, udpAddr);
    if (!sock) co_return Fail(sock.error());
    auto udpConn = co_await wrapUDPConn(*sock, std::nullopt, remotePublicKey,
                                        chain::common::AsBytes(wrapped->peer.nonce()));
    if (!udpConn) {
      (*sock)->Close();
      co_return Fail(udpConn.error());
    }
    SetServerUDPConn(*udpConn);
    log::Printf("Connected to UDP at {}", udpAddr);
  }
  // An endpoint closed meanwhile has not connected: nothing may take this for a connect.
  if (IsClosed()) {
    relay::Close(GetTCPConn());
    relay::Close(GetUDPConn());
    co_return Fail(ErrClosed());
  }
  // The state is set before the signal, so whoever wakes up on the connect already finds the
  // endpoint connected.
  SetConnected(true);
  onNodeConnect_->receive();
  co_return Status{};
}

// Keeps choosing and trying relays until one connects. It gives up only when the endpoint closes,
// the maximum price does not parse, or the balance is too low and no retry interval is set. A
// server, or a client already connected, returns at once; force overrides only the latter.
awaitable<Status> Common::CreateServerConn(bool force) {
  if (isServer_ || (GetConnected() && !force)) co_return Status{};
  // Pauses end early when the endpoint closes.
  auto pause = [this](std::chrono::milliseconds d) { return SleepFor(d, closeCtx_); };
  while (!IsClosed()) {
    // The former relay's receiver is cleared, so it is not taken for the payee while a new relay
    // is being chosen.
    SetPaymentReceiver("");
    // The balance matters only when a minimum is set and the service may cost something. A failed
    // query is logged and does not hold up the connection.
    if (minBalance_ > Fixed64()) {
      auto maxPrice = ParsePrice(serviceInfo_.MaxPrice);
      if (!maxPrice) co_return Fail(maxPrice.error());
      if (maxPrice->entryToExit > Fixed64() || maxPrice->exitToEntry > Fixed64()) {
        auto bal = co_await client_->BalanceByAddress(wallet_->Address());
        if (!bal) {
          log::Printf("vesk.CreateServerConn BalanceByAddress error: {}", bal.error());
        } else if (bal->ToFixed64() < minBalance_) {
          if (settings_.InsufficientBalanceRetry.count() <= 0) co_return Fail(client::ErrInsufficientBalance);
          log::Printf("Couldn't choose a relay: {}", client::ErrInsufficientBalance);
          co_await pause(settings_.InsufficientBalanceRetry);
          continue;
        }
      }
    }

    auto nodes = co_await GetTopPerformanceNodes(settings_.MeasureBandwidth, 8);
    if (!nodes) {
      log::Println(nodes.error().Message());
      co_await pause(std::chrono::seconds(1));
      continue;
    }
    const bool preset = GetRemoteNode() != nullptr;
    for (const auto& node : *nodes) {
      if (IsClosed()) break;
      pb::ServiceMetadata md = node->Metadata ? *node->Metadata : pb::ServiceMetadata{};
      // Measuring takes time and a relay may have changed its metadata since, so its subscription
      // is asked for again. A preset node is used with the metadata it came with.
      if (!preset) {
        auto fresh = co_await client_->GetSubscription(Topic(), node->Address);
        md = refreshedMetadata(*node, fresh);
      }
      SetMetadata(md);
      log::Printf("IP: {}, address: {}, delay: {:.3f} ms, bandwidth: {:f} KB/s", md.ip(), node->Address, node->Delay,
                  node->Bandwidth / 1024.0f);
      auto price = ParsePrice(md.price());
      if (!price) {
        log::Println(price.error().Message());
        continue;
      }
      std::string receiver = md.beneficiary_addr();
      // A relay that names no beneficiary is paid at the wallet address derived from its own
      // public key.
      if (receiver.empty()) {
        auto pk = client::ClientAddrToPubKey(node->Address);
        auto wa = pk ? client::PubKeyToWalletAddr(*pk) : Result<std::string>(Fail(pk.error()));
        if (!wa) {
          log::Println(wa.error().Message());
          continue;
        }
        receiver = *wa;
      }
      if (auto st = SetPaymentReceiver(receiver); !st) {
        log::Println(st.error().Message());
        continue;
      }
      {
        // The relay's address, prices and the metadata that the exit asks for change together.
        auto snap = std::make_shared<pb::ServiceMetadata>(md);
        // In reverse mode the snapshot carries this endpoint's service lists in place of the
        // relay's; the address and ports remain the relay's, and UpdateServerConn dials them from
        // this snapshot.
        if (const auto& rmd = settings_.ReverseMetadata) {
          *snap->mutable_service_tcp() = rmd->service_tcp();
          *snap->mutable_service_udp() = rmd->service_udp();
        }
        std::unique_lock lk(endpointMu_);
        remoteVyxAddress_ = node->Address;
        prices_ = *price;
        metadata_ = std::move(snap);
      }
      auto pk = client::ClientAddrToPubKey(node->Address);
      if (!pk) {
        log::Println(pk.error().Message());
        continue;
      }
      auto st = co_await UpdateServerConn(*pk);
      if (st) co_return Status{};
      log::Println(st.error().Message());
      co_await pause(std::chrono::seconds(1));
    }
    // Nothing connected this pass: pause, so an unreachable market is not queried in a busy loop.
    co_await pause(std::chrono::seconds(1));
  }
  co_return Fail(ErrClosed());
}

awaitable<Result<std::shared_ptr<Conn>>> Common::GetServerTCPConn(bool force) {
  if (auto st = co_await CreateServerConn(force); !st) co_return Fail(st.error());
  auto c = GetTCPConn();
  // Success above does not guarantee a connection: a server returns from CreateServerConn at once,
  // perhaps before a stream has been set.
  if (!c) co_return Fail("nil tcp connection");
  co_return c;
}

// The result can be a null pointer without an error, for instance when the service uses no UDP, so
// callers have to check it.
awaitable<Result<std::shared_ptr<EncryptUDPConn>>> Common::GetServerUDPConn(bool force) {
  if (auto st = co_await CreateServerConn(force); !st) co_return Fail(st.error());
  co_return GetUDPConn();
}

namespace {
// Releases a lock that is already held, so it may be created only after Lock has succeeded.
struct ChanLockHeld {
  util::AsyncMutex* m;
  ~ChanLockHeld() { m->Unlock(); }
};
}  // namespace

// The lock, shared with the write side, lets one caller connect at a time; those behind it then
// find the endpoint connected and get the queue at once, unless they force a reconnect. The queue
// belongs to the endpoint, so the pointer is valid only as long as the endpoint lives.
awaitable<Result<Channel<Bytes>*>> Common::GetServerUDPReadChan(bool force) {
  if (!co_await udpReadWriteChanLock_->Lock()) co_return Fail(ErrCanceled());
  ChanLockHeld held{udpReadWriteChanLock_.get()};
  if (auto st = co_await CreateServerConn(force); !st) co_return Fail(st.error());
  co_return &udpReadChan_;
}

awaitable<Result<Channel<Bytes>*>> Common::GetServerUDPWriteChan(bool force) {
  if (!co_await udpReadWriteChanLock_->Lock()) co_return Fail(ErrCanceled());
  ChanLockHeld held{udpReadWriteChanLock_.get()};
  if (auto st = co_await CreateServerConn(force); !st) co_return Fail(st.error());
  co_return &udpWriteChan_;
}

}  // namespace karvel::relay
