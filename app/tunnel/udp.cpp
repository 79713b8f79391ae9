// UDP forwarding of a tunnel.
//
// How a datagram travels: the pump (one task per tunnel) reads a datagram from the UDP endpoint
// (a local UDP socket, or the relay-session client's listening UDP session), looks its source up
// in the UDP table and sends it on that source's outgoing connection. A source not in the table
// gets its connection dialled in a task of its own, so one slow dial holds up neither the pump nor
// any other source; the datagrams of that source that arrive meanwhile wait for the dial (a few of
// them, the rest are dropped as UDP may drop them). Each outgoing connection has one reply task
// that reads its datagrams and writes them back to the source through the endpoint.
//
// An outgoing connection that fails (a write or a read error, or a closed relay session) leaves
// the table, so the next datagram from its source dials a new one.
//
// Buffers: the pump and each reply task own one 65527-byte buffer for their whole life.
//
// Locks: udpLock_ covers each look-up-or-start-dial step, so two first datagrams from one source
// dial once; it is never held across an await. The table has a lock of its own and is used by the
// reply tasks without udpLock_.
#include <algorithm>
#include <cstring>

#include "app/tunnel/tunnel.h"
#include "base/format.h"
#include "base/log.h"
#include "relay/udp_conn.h"
#include "relaysession/udp_session.h"

namespace karvel::tunnel {

namespace {

constexpr std::size_t kUDPBufferSize = 65527;
// Datagrams of one source kept while its connection is dialled.
constexpr std::size_t kMaxWaitingDatagrams = 16;
// How long a UDP dial may take when the dial settings give no time-out.
constexpr std::chrono::seconds kDefaultUDPDialTimeout{30};

class systemUDPConn : public UDPConn {
 public:
  explicit systemUDPConn(std::shared_ptr<relay::SystemUDPConn> c) : c_(std::move(c)) {}
  Status Close() override { return c_->Close(); }
  awaitable<Result<UDPRead>> ReadFrom(asio::mutable_buffer buf) override {
    auto r = co_await c_->ReadFromUDP(relay::MutSpan(static_cast<uint8_t*>(buf.data()), buf.size()));
    if (!r) co_return Fail(r.error());
    // An IPv4 peer of a dual-stack socket is named in its plain IPv4 form.
    udp::endpoint from = r->from;
    if (from.address().is_v6() && from.address().to_v6().is_v4_mapped()) {
      from = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, from.address().to_v6()), from.port());
    }
    UDPRead out;
    out.n = r->n;
    out.from.text = relay::UDPAddrText(from);
    out.from.endpoint = from;
    co_return out;
  }
  awaitable<Result<std::size_t>> WriteTo(asio::const_buffer buf, const UDPAddr* addr) override {
    std::optional<udp::endpoint> to;
    if (addr) {
      if (!addr->endpoint) co_return Fail(Errorf("not a UDP address: {}", addr->text));
      to = addr->endpoint;
    }
    auto w = co_await c_->WriteMsgUDP(relay::ByteSpan(static_cast<const uint8_t*>(buf.data()), buf.size()), {}, to);
    if (!w) co_return Fail(w.error());
    co_return w->n;
  }
  bool IsClosed() const override { return c_->IsClosed(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }

 private:
  std::shared_ptr<relay::SystemUDPConn> c_;
};

class udpSessionConn : public UDPConn {
 public:
  explicit udpSessionConn(std::shared_ptr<relaysession::UdpSession> s) : s_(std::move(s)) {}
  Status Close() override { return s_->Close(); }
  awaitable<Result<UDPRead>> ReadFrom(asio::mutable_buffer buf) override {
    auto r = co_await s_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    UDPRead out;
    out.n = r->n;
    if (r->from) {
      out.from.text = r->from->String();
      out.from.session = r->from;
    }
    co_return out;
  }
  awaitable<Result<std::size_t>> WriteTo(asio::const_buffer buf, const UDPAddr* addr) override {
    // A dialled session has one peer and is written without an address.
    const relaysession::UdpSessionAddr* to = nullptr;
    if (addr && s_->IsListener()) {
      if (!addr->session) co_return Fail(Errorf("not a relay UDP session address: {}", addr->text));
      to = &*addr->session;
    }
    co_return co_await s_->WriteTo(buf, to);
  }
  bool IsClosed() const override { return s_->IsClosed(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }

 private:
  std::shared_ptr<relaysession::UdpSession> s_;
};

}  // namespace

Result<std::shared_ptr<UDPConn>> ListenSystemUDP(Executor ex, const std::string& address) {
  auto c = relay::SystemUDPConn::Listen(std::move(ex), address);
  if (!c) return Fail(c.error());
  return std::shared_ptr<UDPConn>(std::make_shared<systemUDPConn>(*c));
}

Result<std::shared_ptr<UDPConn>> DialSystemUDP(Executor ex, const std::string& address) {
  auto c = relay::SystemUDPConn::Dial(std::move(ex), address);
  if (!c) return Fail(c.error());
  return std::shared_ptr<UDPConn>(std::make_shared<systemUDPConn>(*c));
}

std::shared_ptr<UDPConn> AdaptUdpSession(std::shared_ptr<relaysession::UdpSession> s) {
  return std::make_shared<udpSessionConn>(std::move(s));
}

// ---- the UDP table ----

std::shared_ptr<UDPConn> udpTable::Get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second.conn;
}

void udpTable::Set(const std::string& key, std::shared_ptr<UDPConn> conn) {
  std::lock_guard lk(mu_);
  auto& e = m_[key];
  e.conn = std::move(conn);
  e.used = nowLocked();
}

void udpTable::Delete(const std::string& key, const UDPConn* conn) {
  std::lock_guard lk(mu_);
  auto it = m_.find(key);
  if (it != m_.end() && it->second.conn.get() == conn) m_.erase(it);
}

std::size_t udpTable::Sweep() {
  if (idle_.count() <= 0) return 0;
  std::lock_guard lk(mu_);
  auto now = nowLocked();
  return std::erase_if(m_, [&](const auto& kv) { return now - kv.second.used >= idle_; });
}

std::vector<std::shared_ptr<UDPConn>> udpTable::All() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<UDPConn>> out;
  for (auto& [k, e] : m_) out.push_back(e.conn);
  return out;
}

std::size_t udpTable::Size() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

// ---- the tunnel's UDP side ----

struct Tunnel::pendingDial {
  std::string key;
  UDPAddr from;
  std::vector<std::string> waiting;  // datagrams that came while the dial ran
  bool abandoned = false;            // the dial took too long; its connection is not wanted
};

Result<std::shared_ptr<UDPConn>> Tunnel::listenUDP(const Executor& ex) {
  if (fromVYX_) {
    if (!vsClient_) return Fail(Error::New("UDP is only supported in vesk mode"));
    return vsClient_->ListenUDP();
  }
  auto c = ListenSystemUDP(ex, from_);
  if (!c) return Fail(c.error());
  log::Printf("Tunnel is listening at UDP {}", from_);
  return c;
}

std::shared_ptr<UDPConn> Tunnel::getToUDPConn(const Executor& ex, const UDPAddr& from,
                                              const std::shared_ptr<UDPConn>& fromConn, asio::const_buffer datagram) {
  std::shared_ptr<pendingDial> start;
  {
    std::lock_guard lk(udpLock_);
    if (auto c = udpConnCache_->Get(from.text)) {
      if (!c->IsClosed()) return c;
      // A closed session must not swallow the source's datagrams for ever.
      udpConnCache_->Delete(from.text, c.get());
    }
    auto it = udpDialing_.find(from.text);
    if (it != udpDialing_.end()) {
      if (it->second->waiting.size() < kMaxWaitingDatagrams) {
        it->second->waiting.emplace_back(static_cast<const char*>(datagram.data()), datagram.size());
      }
      return nullptr;
    }
    start = std::make_shared<pendingDial>();
    start->key = from.text;
    start->from = from;
    start->waiting.emplace_back(static_cast<const char*>(datagram.data()), datagram.size());
    udpDialing_[from.text] = start;
  }
  tasks_->Spawn(ex, dialUDP(shared_from_this(), start, fromConn), "tunnel UDP dial");
  return nullptr;
}

awaitable<void> Tunnel::dialUDP(std::shared_ptr<Tunnel> self, std::shared_ptr<pendingDial> p,
                                std::shared_ptr<UDPConn> fromConn) {
  auto ex = co_await asio::this_coro::executor;
  auto giveUp = [self, p](const Error& err) {
    std::lock_guard lk(self->udpLock_);
    auto it = self->udpDialing_.find(p->key);
    if (it != self->udpDialing_.end() && it->second == p) self->udpDialing_.erase(it);
    if (p->abandoned) return false;
    p->abandoned = true;
    log::Printf("getToUDPConn err: {}", err.Message());
    return true;
  };

  // The dial runs in a task of its own; past its time-out the source is free to dial again and
  // a connection that still comes is closed.
  std::chrono::milliseconds bound = kDefaultUDPDialTimeout;
  if (self->config_->DialConfig && self->config_->DialConfig->DialTimeout > 0) {
    bound = std::chrono::milliseconds(self->config_->DialConfig->DialTimeout);
  }
  auto [timerCtx, stopTimer] = WithCancel(self->closeCtx_);
  self->tasks_->Spawn(ex, [](std::string to, Context ctx, std::chrono::milliseconds bound,
                             decltype(giveUp) giveUp) -> awaitable<void> {
    if (co_await SleepFor(bound, ctx)) giveUp(Errorf("dial udp {}: timed out after {}", to, FormatDuration(bound)));
  }(self->to_, timerCtx, bound, giveUp), "tunnel UDP dial bound");

  Result<std::shared_ptr<UDPConn>> c = Fail("not dialled");
  if (self->toVYX_) {
    c = co_await self->dialer_->DialUDPWithConfig(self->to_, self->config_->DialConfig.get());
  } else {
    c = DialSystemUDP(ex, self->to_);
  }
  stopTimer();
  if (!c) {
    giveUp(c.error());
    co_return;
  }
  auto conn = *c;

  // The waiting datagrams go first, in order; the connection is published once none waits, so a
  // datagram from the pump can't overtake them.
  for (;;) {
    std::vector<std::string> batch;
    {
      std::lock_guard lk(self->udpLock_);
      if (p->abandoned || self->IsClosed()) {
        conn->Close();
        co_return;
      }
      batch.swap(p->waiting);
      if (batch.empty()) {
        self->udpDialing_.erase(p->key);
        self->udpConnCache_->Set(p->key, conn);
        std::erase_if(self->udpOutgoing_, [](const std::weak_ptr<UDPConn>& w) { return w.expired(); });
        self->udpOutgoing_.push_back(conn);
        break;
      }
    }
    for (auto& d : batch) {
      auto w = co_await conn->WriteTo(asio::buffer(d), nullptr);
      if (!w) {
        log::Printf("toUDPConn.WriteTo err: {}", w.error().Message());
        {
          std::lock_guard lk(self->udpLock_);
          auto it = self->udpDialing_.find(p->key);
          if (it != self->udpDialing_.end() && it->second == p) self->udpDialing_.erase(it);
          p->abandoned = true;
        }
        conn->Close();
        co_return;
      }
    }
  }
  self->tasks_->Spawn(ex, udpReply(self, conn, p->from, std::move(fromConn)), "tunnel UDP reply");
}

awaitable<void> Tunnel::udpPipe(std::shared_ptr<Tunnel> self, std::shared_ptr<UDPConn> fromConn) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<char> buf(kUDPBufferSize);
  while (!self->IsClosed()) {
    auto r = co_await fromConn->ReadFrom(asio::buffer(buf));
    if (!r) {
      if (!self->IsClosed()) log::Printf("fromUDPConn.ReadFrom err: {}", r.error().Message());
      co_return;
    }
    auto datagram = asio::buffer(buf.data(), r->n);
    auto to = self->getToUDPConn(ex, r->from, fromConn, datagram);
    if (!to) continue;  // waits for its dial
    auto w = co_await to->WriteTo(datagram, nullptr);
    if (!w) {
      log::Printf("toUDPConn.WriteTo err: {}", w.error().Message());
      // The next datagram of this source dials a new connection.
      self->udpConnCache_->Delete(r->from.text, to.get());
      to->Close();
      continue;
    }
    self->udpConnCache_->Set(r->from.text, to);
  }
}

awaitable<void> Tunnel::udpReply(std::shared_ptr<Tunnel> self, std::shared_ptr<UDPConn> toConn, UDPAddr from,
                                 std::shared_ptr<UDPConn> fromConn) {
  std::vector<char> buf(kUDPBufferSize);
  while (!self->IsClosed()) {
    auto r = co_await toConn->ReadFrom(asio::buffer(buf));
    if (!r) {
      if (!self->IsClosed()) log::Printf("toUDPConn.ReadFrom err: {}", r.error().Message());
      self->udpConnCache_->Delete(from.text, toConn.get());
      toConn->Close();
      co_return;
    }
    self->udpConnCache_->Set(from.text, toConn);
    auto w = co_await fromConn->WriteTo(asio::buffer(buf.data(), r->n), &from);
    if (!w) {
      if (!self->IsClosed()) log::Printf("fromUDPConn.WriteTo err: {}", w.error().Message());
      // Without its reply task the entry would carry datagrams one way only.
      self->udpConnCache_->Delete(from.text, toConn.get());
      toConn->Close();
      co_return;
    }
  }
}

awaitable<void> Tunnel::udpSweep(std::shared_ptr<Tunnel> self) {
  auto every = self->udpConnCache_->Idle();
  while (co_await SleepFor(every, self->closeCtx_)) self->udpConnCache_->Sweep();
}

}  // namespace karvel::tunnel
