/*
 * Runs a relay inside the test process on a local ledger, with faults that tests can switch on.
 * Start opens the TCP and UDP sockets, publishes the relay on the ledger and spawns two loops, one
 * accepting connections and one reading datagrams. After its handshake a connection either gets a
 * bandwidth measurement or becomes an ExitSession. Datagrams find their session by the sender's
 * endpoint, which a control message ties to a connection ID. mu_ guards the shared maps and
 * closed_; Kill sets closed_ and tears down without waiting, while Close does the same and then
 * waits.
 */
#include "testing/localrelay/local_relay.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "chain/common/bytes.h"
#include "chain/crypto/hash.h"
#include "client/account.h"
#include "relay/udp_conn.h"
#include "relay/util/io.h"
#include "relay/wire.h"
#include "testing/localrelay/exit_session.h"

namespace karvel::localrelay {

namespace {

const Error& ErrSendTimeout() {
  static const Error e = Error::New("i/o timeout", ErrorOpts{.timeout = true, .temporary = true});
  return e;
}
const Error& ErrBudgetSpent() {
  static const Error e = Error::New("connection closed by the relay after its byte limit");
  return e;
}

// A connection that the relay closes once a number of bytes have crossed it either way.
class BudgetConn : public Conn {
 public:
  BudgetConn(std::shared_ptr<Conn> inner, int64_t budget) : inner_(std::move(inner)), left_(budget) {}

  awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    // Reserving before the wait keeps a write running meanwhile from spending the same bytes. With
    // 1000 left, a 4096-byte buffer reserves 1000; if 300 bytes arrive, 700 go back.
    auto n = take(buf.size());
    if (n == 0) {
      inner_->Close();
      co_return Fail(ErrEOF());
    }
    auto r = co_await inner_->Read(asio::buffer(buf.data(), n));
    if (r) giveBack(n - *r);
    if (spent()) inner_->Close();
    co_return r;
  }

  awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override {
    auto n = take(buf.size());
    Result<std::size_t> r = Fail(ErrBudgetSpent());
    if (n > 0) r = co_await inner_->Write(asio::buffer(buf.data(), n));
    // A write larger than what is left sends the part that fits and then fails: with 100 left, 300
    // bytes put 100 on the wire and return ErrBudgetSpent. A write that fits exactly succeeds, and
    // the connection closes behind it.
    if (spent() || n < buf.size()) {
      inner_->Close();
      if (r && n < buf.size()) r = Fail(ErrBudgetSpent());
    }
    co_return r;
  }

  Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  // Reserves up to want bytes of what is left.
  std::size_t take(std::size_t want) {
    std::lock_guard lk(mu_);
    auto n = static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(want)));
    left_ -= static_cast<int64_t>(n);
    return n;
  }
  void giveBack(std::size_t unused) {
    std::lock_guard lk(mu_);
    left_ += static_cast<int64_t>(unused);
  }
  // Nothing left; a read still out holds its whole reservation until it returns.
  bool spent() {
    std::lock_guard lk(mu_);
    return left_ <= 0;
  }

  std::shared_ptr<Conn> inner_;
  // Guards left_, in the helpers alone; it is not held across a co_await, after which a coroutine
  // may resume on another thread.
  std::mutex mu_;
  int64_t left_;
};

// A connection whose writes each wait a while first: a slow link towards the reader.
class SlowWriteConn : public Conn {
 public:
  SlowWriteConn(std::shared_ptr<Conn> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override { return inner_->Read(buf); }
  awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override {
    co_await SleepFor(delay_);
    co_return co_await inner_->Write(buf);
  }
  Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::shared_ptr<Conn> inner_;
  std::chrono::milliseconds delay_;
};

// Sends n random bytes in chunks of at most 1024, so 2500 go out as 1024, 1024 and 452. The count
// grows by the whole chunk, which relies on Write taking everything or failing.
awaitable<Status> SendRandom(Conn& conn, uint32_t n) {
  std::array<uint8_t, 1024> buf{};
  uint32_t sent = 0;
  while (sent < n) {
    auto chunk = std::min<uint32_t>(n - sent, buf.size());
    chain::crypto::RandomFill(std::span<uint8_t>(buf.data(), buf.size()));
    auto w = co_await conn.Write(asio::buffer(buf.data(), chunk));
    if (!w) co_return Fail(w.error());
    sent += chunk;
  }
  co_return Status{};
}

}  // namespace

// Races the sending against the context and, when timeout is positive, a timer. The first to
// finish cancels the rest, and its index picks the result. A timeout of zero or less means no time
// limit.
awaitable<Status> BandwidthMeasurementServerContext(Context ctx, Conn& conn, uint32_t n,
                                                    std::chrono::milliseconds timeout) {
  if (ctx.Done()) co_return Fail(ctx.Err().value_or(ErrCanceled()));
  if (timeout.count() <= 0) {
    auto r = co_await (SendRandom(conn, n) || ctx.Wait());
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return Fail(ctx.Err().value_or(ErrCanceled()));
  }
  auto r = co_await (SendRandom(conn, n) || ctx.Wait() || SleepFor(timeout));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (r.index() == 1) co_return Fail(ctx.Err().value_or(ErrCanceled()));
  co_return Fail(ErrSendTimeout());
}

Relay::Relay(Executor ex, std::shared_ptr<localnet::Ledger> ledger, RelayOptions opts, chain::vault::Account account,
             chain::vault::Account decoy)
    : ex_(ex), ledger_(std::move(ledger)), opts_(std::move(opts)) {
  common_ = std::make_unique<relay::Common>(ex_, account, pb::ENCRYPTION_NONE, true);
  // A second identity with a key of its own, which serve answers with under the wrongKey fault.
  decoy_ = std::make_unique<relay::Common>(ex_, decoy, pb::ENCRYPTION_NONE, true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  faults_ = opts_.faults;
  // Nothing has been carried yet, so the limit needs no starting offset, unlike in SetFaults.
  killAfter_ = faults_.killAfterBytes;
}

Relay::~Relay() {
  if (cancel_) cancel_();
}

Result<std::shared_ptr<Relay>> Relay::Start(Executor ex, std::shared_ptr<localnet::Ledger> ledger,
                                             RelayOptions opts) {
  if (!ledger) return Fail("local relay: no ledger");
  auto account = opts.seed.empty() ? chain::vault::NewAccount() : chain::vault::NewAccountWithSeed(opts.seed);
  if (!account) return Fail(account.error());
  auto decoy = chain::vault::NewAccount();
  if (!decoy) return Fail(decoy.error());
  std::shared_ptr<Relay> r(new Relay(ex, std::move(ledger), std::move(opts), *account, *decoy));

  auto ln = TcpListener::Listen(ex, JoinHostPort(r->opts_.host, r->opts_.tcpPort));
  if (!ln) return Fail(ln.error());
  r->listener_ = std::move(*ln);
  // The ports are read back from the sockets because binding port 0 lets the system choose; the
  // metadata below must carry the real numbers.
  r->tcpPort_ = r->listener_->Port();
  auto sock = relay::SystemUDPConn::Listen(ex, JoinHostPort(r->opts_.host, r->opts_.udpPort));
  if (!sock) return Fail(sock.error());
  r->udpPort_ = (*sock)->LocalEndpoint().port();
  auto enc = relay::NewEncryptUDPConn(*sock);
  if (!enc) {
    (*sock)->Close();
    return Fail(enc.error());
  }
  r->udp_ = *enc;

  auto hex = chain::common::HexEncode(r->common_->PublicKey());
  r->address_ = r->opts_.identifier.empty() ? hex : r->opts_.identifier + "." + hex;
  r->metadata_ = relay::CreateRawMetadata(0, {}, {}, r->opts_.host, r->tcpPort_, r->udpPort_, r->opts_.price,
                                          r->opts_.beneficiaryAddr);
  // The expiry height is summed in 64 bits and capped at INT32_MAX, so a long duration cannot wrap
  // into a negative height.
  r->ledger_->Subscribe(r->Topic(), r->address_,
                        localnet::SubscriberInfo{.meta = r->metadata_,
                                                 .expiresAt = static_cast<int32_t>(std::min<uint64_t>(
                                                     uint64_t{r->ledger_->Height()} + r->opts_.subscriptionDuration,
                                                     INT32_MAX))});

  if (!r->opts_.seedRPCServerAddr.empty()) {
    // The same seed gives the wallet the relay's own key, the one that exits pay to. Without RPC
    // addresses wallet_ stays empty.
    auto ca = client::NewAccount(account->Seed());
    if (!ca) return Fail(ca.error());
    client::WalletConfig wc;
    wc.ScryptConfig.N = 1024;  // the wallet is never saved
    wc.SeedRPCServerAddr = client::StringArray(r->opts_.seedRPCServerAddr);
    auto w = client::NewWallet(*ca, &wc);
    if (!w) return Fail(w.error());
    r->wallet_ = *w;
  }

  // Both loops hold a reference to the relay, so dropping the caller's last one does not stop it;
  // Kill or Close has to.
  r->tasks_.Spawn(ex, r->acceptLoop(r), "local relay accept");
  r->tasks_.Spawn(ex, r->readUDP(r), "local relay udp");
  return r;
}

void Relay::SetFaults(RelayFaults f) {
  std::lock_guard lk(mu_);
  faults_ = f;
  // The limit counts from now: with 5 MB already carried and killAfterBytes of 2 MB, the relay
  // dies at 7 MB. Zero switches it off.
  killAfter_ = f.killAfterBytes > 0 ? static_cast<int64_t>(carried_.load()) + f.killAfterBytes : 0;
}

RelayFaults Relay::Faults() const {
  std::lock_guard lk(mu_);
  return faults_;
}

RelayStats Relay::Stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

// Checks closed_ under the lock that Kill takes its snapshot with, so a connection is either in
// that snapshot and aborted, or turned away here.
bool Relay::track(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  conns_.insert(c);
  return true;
}

void Relay::untrack(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}

awaitable<void> Relay::acceptLoop(std::shared_ptr<Relay> self) {
  for (;;) {
    auto c = co_await listener_->Accept();
    if (!c) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return;
      }
      co_await SleepFor(std::chrono::milliseconds(20));  // e.g. out of descriptors: try again shortly
      continue;
    }
    if (!track(*c)) {
      (*c)->Close();
      co_return;
    }
    {
      std::lock_guard lk(mu_);
      stats_.accepted++;
    }
    tasks_.Spawn(ex_, serve(self, *c), "local relay conn");
  }
}

awaitable<void> Relay::serve(std::shared_ptr<Relay> /*self: keeps the relay alive*/, std::shared_ptr<Conn> raw) {
  // Closes and untracks the connection on every way out, cancellation included.
  struct Untrack {
    Relay* r;
    std::shared_ptr<Conn> c;
    ~Untrack() {
      c->Close();
      r->untrack(c);
    }
  } untrack{this, raw};

  // One copy serves the whole connection, so a later SetFaults changes only connections that have
  // not reached this point.
  auto f = Faults();
  if (f.refuse) {
    std::lock_guard lk(mu_);
    stats_.refused++;
    co_return;
  }
  if (f.acceptDelay.count() > 0 && !co_await SleepFor(f.acceptDelay, ctx_)) co_return;

  std::shared_ptr<Conn> conn = raw;
  // The budget sits beneath the handshake, so handshake bytes count towards it too.
  if (f.closeAfterBytes > 0) conn = std::make_shared<BudgetConn>(raw, f.closeAfterBytes);
  auto& endpoint = f.wrongKey ? *decoy_ : *common_;
  auto w = co_await endpoint.wrapConn(conn, std::nullopt);
  if (!w) {
    std::lock_guard lk(mu_);
    stats_.handshakeFailures++;
    co_return;
  }
  {
    std::lock_guard lk(mu_);
    stats_.handshakes++;
  }

  if (w->peer.is_measurement()) {
    // The peer chooses this size, so it is checked before anything is sent.
    auto n = w->peer.measurement_bytes_downlink();
    if (n > opts_.maxMeasurementBytes) {
      log::Printf("local relay: measurement of {} bytes refused (limit {})", n, opts_.maxMeasurementBytes);
      co_return;
    }
    std::shared_ptr<Conn> out = w->conn;
    // The delay applies per write, and SendRandom writes at most 1024 bytes at a time: 4096 bytes
    // at 10 ms take at least 40 ms.
    if (f.measurementWriteDelay.count() > 0) out = std::make_shared<SlowWriteConn>(out, f.measurementWriteDelay);
    auto st = co_await BandwidthMeasurementServerContext(ctx_, *out, n, opts_.measurementTimeout);
    if (st) {
      std::lock_guard lk(mu_);
      stats_.measurements++;
    }
    co_return;
  }

  co_await runSession(conn, std::move(*w));
}

awaitable<void> Relay::runSession(std::shared_ptr<Conn> conn, relay::Common::Wrapped w) {
  auto m = relay::mux::Session::Server(ex_, w.conn);
  if (!m) {
    log::Printf("local relay: create session error: {}", m.error());
    co_return;
  }
  const auto connID = relay::ConnID(chain::common::AsBytes(w.peer.public_key()), chain::common::AsBytes(w.peer.nonce()));
  auto sess = std::make_shared<ExitSession>(*this, connID, *m);
  {
    std::lock_guard lk(mu_);
    // A session registered after Kill copied live_ would never be killed, so it is refused under
    // the same lock.
    if (closed_) {
      (*m)->Close();
      co_return;
    }
    live_[connID] = sess;
    // Ended sessions are kept for their records, up to a bound.
    constexpr std::size_t kKeepSessions = 1024;
    // Drops the oldest finished session. Unfinished ones stay even past the bound, because Close
    // still has to call Finish on them.
    if (sessions_.size() >= kKeepSessions) {
      if (auto it = std::find_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->Done(); });
          it != sessions_.end()) {
        sessions_.erase(it);
      }
    }
    sessions_.push_back(sess);
    // The UDP socket may have been bound after the handshake stored the key but before live_ had
    // this session; that endpoint is picked up here.
    if (auto it = udpPeers_.find(connID); it != udpPeers_.end()) sess->SetExitUDP(it->second);
  }
  // Comes after the session is in live_, so that bindUDP can hand it the endpoint.
  bindParked(connID);
  co_await sess->Run();
  conn->Close();
  // Both directions of the UDP binding go together, so later datagrams from that endpoint match no
  // session. The record in sessions_ and the UDP byte count remain readable.
  std::lock_guard lk(mu_);
  live_.erase(connID);
  if (auto it = udpPeers_.find(connID); it != udpPeers_.end()) {
    udpConnIDs_.erase(it->second);
    udpPeers_.erase(it);
  }
}

// Adds to the relay-wide total and kills the relay once it reaches the limit. Callers must not
// hold mu_, since Kill locks it.
void Relay::carried(uint64_t n) {
  const auto total = carried_ += n;
  const auto limit = killAfter_.load();
  if (limit > 0 && total >= static_cast<uint64_t>(limit)) Kill();
}

// Ties a sender's endpoint to the connection ID made from its public key and nonce, as runSession
// makes it. If the handshake has stored no key yet, the announcement is parked for bindParked.
void Relay::handleControl(const udp::endpoint& sender, const pb::ConnectionMetadata& md) {
  const auto connID = relay::ConnID(chain::common::AsBytes(md.public_key()), chain::common::AsBytes(md.nonce()));
  if (common_->EncryptKey(connID)) {
    bindUDP(connID, sender, md.encryption_algo());
    return;
  }
  // The exit may announce its socket before this side has finished reading its handshake.
  constexpr std::size_t kMaxParked = 1024;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  // Expired entries of all connections are swept first, and n counts those left. The bound is
  // therefore relay-wide, and at 1024 a new announcement is dropped.
  std::size_t n = 0;
  for (auto it = parked_.begin(); it != parked_.end();) {
    std::erase_if(it->second, [&](const ParkedControl& p) { return p.expires <= now; });
    n += it->second.size();
    it = it->second.empty() ? parked_.erase(it) : std::next(it);
  }
  if (n >= kMaxParked) return;
  auto& list = parked_[connID];
  // A repeat from the same sender adds nothing and does not extend the expiry.
  if (std::none_of(list.begin(), list.end(), [&](const ParkedControl& p) { return p.sender == sender; })) {
    list.push_back(ParkedControl{sender, md.encryption_algo(), now + relay::Common::kParkedControlTTL});
  }
}

void Relay::bindParked(const std::string& connID) {
  std::vector<ParkedControl> list;
  {
    std::lock_guard lk(mu_);
    auto it = parked_.find(connID);
    if (it == parked_.end()) return;
    list = std::move(it->second);
    parked_.erase(it);
  }
  // Runs on the moved-out list with mu_ released, because bindUDP takes the lock itself.
  for (auto& p : list) bindUDP(connID, p.sender, p.algo);
}

void Relay::bindUDP(const std::string& connID, const udp::endpoint& sender, pb::EncryptionAlgo algo) {
  auto key = common_->EncryptKey(connID);
  if (!key) return;
  // The codec goes in before the maps change, so a failure leaves the earlier binding as it was.
  if (auto st = udp_->AddCodec(sender, *key, algo, false); !st) {
    log::Printf("local relay: couldn't add udp codec: {}", st.error());
    return;
  }
  std::lock_guard lk(mu_);
  // When an exit moves from port 5000 to 6000, the entry for 5000 must go first, or its datagrams
  // would still be credited to this connection.
  if (auto old = udpPeers_.find(connID); old != udpPeers_.end()) udpConnIDs_.erase(old->second);
  udpConnIDs_[sender] = connID;
  udpPeers_[connID] = sender;
  // This calls into the session with mu_ held, so the relay's lock comes before the session's. A
  // session must not call back for mu_ while holding its own.
  if (auto it = live_.find(connID); it != live_.end()) it->second->SetExitUDP(sender);
}

awaitable<void> Relay::readUDP(std::shared_ptr<Relay> /*self*/) {
  std::vector<uint8_t> buf(relay::MaxUDPBufferSize);
  for (;;) {
    auto r = co_await udp_->ReadFromUDPEncrypted(buf);
    if (!r) {
      // Only a closed socket ends the loop; other errors cost one read.
      if (udp_->IsClosed() || r.error() == relay::util::ErrClosedPipe()) co_return;
      continue;
    }
    relay::ByteSpan d(buf.data(), r->n);
    if (relay::IsUDPConnMetadata(d)) {
      auto md = relay::parseUDPConnMetadata(d);
      if (!md) {
        log::Printf("Couldn't read udp metadata from client: {}", md.error());
        continue;
      }
      // Pings, and the repeats of a handshake whose codec is in place.
      if (md->is_ping() || r->encrypted) continue;
      handleControl(r->from, *md);
      continue;
    }
    if (!r->encrypted) {
      log::Println("Unencrypted udp packet received");
      continue;
    }
    if (r->n == 0) continue;
    std::shared_ptr<ExitSession> sess;
    {
      std::lock_guard lk(mu_);
      stats_.udpDatagrams++;
      // A datagram from an unbound endpoint is counted in the statistics and then dropped.
      auto id = udpConnIDs_.find(r->from);
      if (id == udpConnIDs_.end()) continue;
      udpBytesFromExit_[id->second] += r->n;
      if (auto it = live_.find(id->second); it != live_.end()) sess = it->second;
    }
    // Awaited rather than spawned, because d points into buf and the next read overwrites it.
    if (sess) co_await sess->FromExit(d);
  }
}

// Returns 0 for an unknown connection ID, and still answers after the session has ended.
uint64_t Relay::UDPBytesFromExit(const std::string& connID) const {
  std::lock_guard lk(mu_);
  auto it = udpBytesFromExit_.find(connID);
  return it == udpBytesFromExit_.end() ? 0 : it->second;
}

std::vector<SessionRecord> Relay::Sessions() const {
  std::vector<std::shared_ptr<ExitSession>> all;
  {
    std::lock_guard lk(mu_);
    // Copies the list so that Record runs without holding the relay's lock.
    all = sessions_;
  }
  std::vector<SessionRecord> out;
  for (auto& s : all) out.push_back(s->Record());
  return out;
}

// Only the first call acts. It copies the connections and sessions under the lock and closes them
// after releasing it, since the teardown can lead back to methods that take mu_. It waits for
// nothing, so carried can call it from within a relay task.
void Relay::Kill() {
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<ExitSession>> live;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    conns.assign(conns_.begin(), conns_.end());
    for (auto& [id, s] : live_) live.push_back(s);
  }
  cancel_();
  listener_->Close();
  for (auto& s : live) s->Kill();
  for (auto& c : conns) c->Abort();
  udp_->Close();
}

// Must not be called from one of the relay's own tasks, as it would wait for itself. A second call
// returns at once, even while the first is still waiting.
awaitable<void> Relay::Close() {
  Kill();
  std::vector<std::shared_ptr<ExitSession>> all;
  {
    std::lock_guard lk(mu_);
    if (waited_) co_return;
    waited_ = true;
  }
  co_await tasks_.CancelAndWait();
  {
    std::lock_guard lk(mu_);
    // Copied only now, when no task is left that could add a session.
    all = sessions_;
  }
  // Covers sessions whose Run was cancelled, so that their last claims are still submitted.
  for (auto& s : all) co_await s->Finish();
  co_await common_->Close();
  co_await decoy_->Close();
}

}  // namespace karvel::localrelay
