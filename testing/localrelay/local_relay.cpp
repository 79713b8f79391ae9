#include "testing/localrelay/local_relay.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "chain/common/bytes.h"
#include "chain/crypto/hash.h"
#include "relay/udp_conn.h"
#include "relay/wire.h"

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
  decoy_ = std::make_unique<relay::Common>(ex_, decoy, pb::ENCRYPTION_NONE, true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  faults_ = opts_.faults;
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
  r->ledger_->Subscribe(r->Topic(), r->address_,
                        localnet::SubscriberInfo{.meta = r->metadata_,
                                                 .expiresAt = static_cast<int32_t>(std::min<uint64_t>(
                                                     uint64_t{r->ledger_->Height()} + r->opts_.subscriptionDuration,
                                                     INT32_MAX))});

  // Without byte counters the accepting role counts per connection and service.
  r->common_->startUDPReaderWriter(r->udp_);
  r->tasks_.Spawn(ex, r->acceptLoop(r), "local relay accept");
  r->tasks_.Spawn(ex, r->drainUDP(r), "local relay udp");
  return r;
}

void Relay::SetFaults(RelayFaults f) {
  std::lock_guard lk(mu_);
  faults_ = f;
}

RelayFaults Relay::Faults() const {
  std::lock_guard lk(mu_);
  return faults_;
}

RelayStats Relay::Stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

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
  struct Untrack {
    Relay* r;
    std::shared_ptr<Conn> c;
    ~Untrack() {
      c->Close();
      r->untrack(c);
    }
  } untrack{this, raw};

  auto f = Faults();
  if (f.refuse) {
    std::lock_guard lk(mu_);
    stats_.refused++;
    co_return;
  }
  if (f.acceptDelay.count() > 0 && !co_await SleepFor(f.acceptDelay, ctx_)) co_return;

  std::shared_ptr<Conn> conn = raw;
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
    auto n = w->peer.measurement_bytes_downlink();
    if (n > opts_.maxMeasurementBytes) {
      log::Printf("local relay: measurement of {} bytes refused (limit {})", n, opts_.maxMeasurementBytes);
      co_return;
    }
    std::shared_ptr<Conn> out = w->conn;
    if (f.measurementWriteDelay.count() > 0) out = std::make_shared<SlowWriteConn>(out, f.measurementWriteDelay);
    auto st = co_await BandwidthMeasurementServerContext(ctx_, *out, n, opts_.measurementTimeout);
    if (st) {
      std::lock_guard lk(mu_);
      stats_.measurements++;
    }
    co_return;
  }

  // Nothing is carried yet: hold the connection until the exit (or Close) ends it.
  std::array<uint8_t, 4096> buf{};
  while (co_await w->conn->Read(asio::buffer(buf))) {
  }
}

awaitable<void> Relay::drainUDP(std::shared_ptr<Relay> /*self*/) {
  auto& ch = common_->GetServerUDPReadChan();
  while (auto d = co_await ch.Receive()) {
    std::lock_guard lk(mu_);
    stats_.udpDatagrams++;
  }
}

awaitable<void> Relay::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return;
    closed_ = true;
    conns.assign(conns_.begin(), conns_.end());
  }
  cancel_();
  listener_->Close();
  for (auto& c : conns) c->Close();
  udp_->Close();
  co_await tasks_.CancelAndWait();
  co_await common_->Close();
  co_await decoy_->Close();
}

}  // namespace karvel::localrelay
