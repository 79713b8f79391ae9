/*
 * Carries user datagrams over an encrypted UDP socket, with a control connection per dialer that
 * vouches for its UDP address and signals the end. A dialer's DialUpSession opens both and
 * announces itself with SESSIONID datagrams. A listener gets its socket from setSocketListener and
 * control connections from handleUdpListenerTcp; handleMetaData registers a dialer once its
 * control connection is there. recvMsg queues user data in recvChan_ for ReadFrom, and monitor
 * redials a lost control connection. lock_ guards the shared maps, sockets and byte count, and is
 * released before connections are closed or awaited.
 */
#include "relaysession/udp_session.h"

#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "client/account.h"
#include "relaysession/client.h"
#include "relaysession/errors.h"
#include "relaysession/pb/session.pb.h"

namespace karvel::relaysession {

namespace {

constexpr std::size_t kControlReadSize = 1024;
// When the SESSIONID datagram leaves, counted from the set-up: any one of them may be lost, and
// the listener takes it only once the control connection has reached it.
constexpr std::chrono::milliseconds kAnnounceAt[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(100),
                                                     std::chrono::milliseconds(300), std::chrono::milliseconds(700),
                                                     std::chrono::milliseconds(1500),
                                                     std::chrono::milliseconds(3000)};

// A message is one SESSION byte followed by the serialized record. Receivers look at that byte
// first, which is how recvMsg tells control messages from USER data on the same socket.
std::string ControlMessage(pb::MsgType t, const std::string& data = {}) {
  pb::SessionData d;
  d.set_msgtype(t);
  if (!data.empty()) d.set_data(data);
  return std::string(1, static_cast<char>(pb::SESSION)) + d.SerializeAsString();
}

std::string EndpointText(const udp::endpoint& ep) { return relay::UDPAddrText(ep); }

}  // namespace

// Builds the same text as the keys of the session maps, so an address handed out by ReadFrom can
// be looked up again in WriteTo.
std::string UdpSessionAddr::String() const { return SessionKey(remoteVyxAddr, sessionID); }

UdpSession::UdpSession(std::shared_ptr<VeskSessionClient> client, bool listener)
    : ts_(std::move(client)), isListener_(listener), ex_(ts_->ex_) {
  // The queue holds at least one datagram, even when the setting is 0 or negative.
  recvChan_ = std::make_shared<Channel<std::pair<std::string, std::optional<UdpSessionAddr>>>>(
      ex_, static_cast<std::size_t>(std::max<int64_t>(ts_->GetConfig().MaxUdpDatagramBuffered, 1)));
  // Derived from the client's context, so closing the client also ends the waits of its sessions.
  auto [ctx, cancel] = WithCancel(ts_->closeCtx_);
  closeCtx_ = ctx;
  closeCancel_ = cancel;
}

// Releases the context even if Close was not called.
UdpSession::~UdpSession() { closeCancel_(); }

// Tells a session that has no socket yet (ErrNilConn) from one that has ended (ErrClosed). The
// shared pointer it returns keeps the socket object alive after the lock is gone, even if a
// reconnect replaces it meanwhile.
Result<std::shared_ptr<relay::EncryptUDPConn>> UdpSession::establishedConn() const {
  if (ts_->IsClosed()) return Fail(ErrClosed());
  std::shared_lock lk(lock_);
  if (closed_) return Fail(ErrClosed());
  if (!udpConn_) return Fail(ErrNilConn());
  if (udpConn_->IsClosed()) return Fail(ErrClosed());
  return udpConn_;
}

// Also true before the first socket is in place, since establishedConn fails then too.
bool UdpSession::IsClosed() const { return !establishedConn(); }

std::string UdpSession::LocalAddr() const {
  std::shared_lock lk(lock_);
  return udpConn_ ? udpConn_->LocalAddr() : "";
}

// A zero time removes the deadline. A ReadFrom already waiting holds the old context, so
// cancelling that one ends the read with a timeout; later reads use the new deadline.
void UdpSession::SetReadDeadline(Clock::time_point t) {
  CancelFunc old;
  {
    std::unique_lock lk(lock_);
    old = readCancel_;
    if (t == Clock::time_point{}) {
      std::tie(readCtx_, readCancel_) = WithCancel(closeCtx_);
    } else {
      std::tie(readCtx_, readCancel_) = WithDeadline(closeCtx_, t);
    }
  }
  // Called without the lock, so that whatever it wakes can take the lock at once.
  old();
}

std::size_t UdpSession::RegisteredDialers() const {
  std::shared_lock lk(lock_);
  return sessKeyToSessAddr_.size();
}

std::size_t UdpSession::ControlConns() const {
  std::shared_lock lk(lock_);
  return isListener_ ? tcpConns_.size() : (tcpConn_ ? 1 : 0);
}

// Closes the control connection and leaves the UDP socket open. The session thus does not count as
// closed, and monitor dials again unless ReconnectRetries is 0.
void UdpSession::CloseTcpForTest() {
  RelayConnPtr c;
  {
    std::shared_lock lk(lock_);
    c = tcpConn_;
  }
  log::Printf("Dialer {} is going to close TCP for testing\n", ts_->Address());
  if (c) c->Close();
}

awaitable<Result<UdpSession::Datagram>> UdpSession::ReadFrom(asio::mutable_buffer buf) {
  Context rctx;
  {
    std::shared_lock lk(lock_);
    if (!udpConn_) co_return Fail(ErrClosed());
    rctx = readCtx_;
  }
  // Waits for a datagram or the end of the read context, whichever comes first.
  auto r = co_await (recvChan_->Receive() || rctx.Wait());
  if (r.index() == 1) {
    // The read context is a child of closeCtx_ and ends with it, so its end alone does not tell a
    // close from a deadline; this check does.
    if (closeCtx_.Done()) co_return Fail(ErrClosed());
    co_return Fail(Error::New("i/o timeout", ErrorOpts{.timeout = true, .temporary = true}));
  }
  auto& v = std::get<0>(r);
  if (!v) co_return Fail(ErrClosed());
  // A datagram is handed over once: with a 40-byte buffer, a 100-byte datagram gives 40 bytes and
  // the other 60 are dropped.
  const std::size_t n = std::min(buf.size(), v->first.size());
  std::memcpy(buf.data(), v->first.data(), n);
  {
    std::unique_lock lk(lock_);
    // The full size comes off, not the n bytes copied, because recvMsg added the full size.
    recvSize_ -= static_cast<int64_t>(v->first.size());
  }
  co_return Datagram{n, std::move(v->second)};
}

awaitable<Result<std::size_t>> UdpSession::Read(asio::mutable_buffer buf) {
  auto r = co_await ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  co_return r->n;
}

// A listener has to name a registered dialer; a dialer's addr is ignored and the target stays
// empty, since its socket is connected to one peer.
awaitable<Result<std::size_t>> UdpSession::WriteTo(asio::const_buffer data, const UdpSessionAddr* addr) {
  std::optional<udp::endpoint> target;
  if (isListener_) {
    if (addr == nullptr) co_return Fail(ErrWrongAddr());
    std::shared_lock lk(lock_);
    auto it = sessKeyToSessAddr_.find(addr->String());
    if (it == sessKeyToSessAddr_.end()) co_return Fail(ErrWrongAddr());
    // The endpoint comes from the registration, not from the caller's copy, which may be out of
    // date after a reconnect.
    target = it->second.udpAddr;
    touchLocked(it->first);
  }
  auto c = establishedConn();
  if (!c) co_return Fail(c.error());
  // The first byte marks user data. It is left out of the count returned below: 10 bytes go out as
  // 11 and are reported as 10.
  std::string d(1 + data.size(), static_cast<char>(pb::USER));
  std::memcpy(d.data() + 1, data.data(), data.size());
  auto w = co_await (*c)->WriteMsgUDPEncrypted(
      relay::ByteSpan(reinterpret_cast<const uint8_t*>(d.data()), d.size()), {}, target);
  if (!w) co_return Fail(w.error());
  co_return w->n > 0 ? w->n - 1 : 0;
}

awaitable<Result<std::size_t>> UdpSession::Write(asio::const_buffer data) {
  if (isListener_) co_return Fail(ErrOnlyForDialer());
  co_return co_await WriteTo(data, nullptr);
}

awaitable<void> UdpSession::writeClose(RelayConnPtr conn, bool thenClose) {
  const std::string msg = ControlMessage(pb::CLOSE);
  // A peer that no longer reads must not hold up the close, so the write is given up after two
  // seconds.
  co_await (conn->Raw().Write(asio::buffer(msg)) || SleepFor(std::chrono::seconds(2)));
  if (thenClose) conn->Close();
}

// Sets closed_ and detaches the connections under the lock, then closes them outside it. A second
// call finds closed_ set and returns success without doing anything.
Status UdpSession::Close() {
  std::shared_ptr<relay::EncryptUDPConn> sock;
  std::vector<RelayConnPtr> controls;
  {
    std::unique_lock lk(lock_);
    if (closed_) return {};
    closed_ = true;
    sock = udpConn_;
    if (isListener_) {
      for (auto& [k, c] : tcpConns_) controls.push_back(c);
      tcpConns_.clear();
      lastActive_.clear();
      sessKeyToSessAddr_.clear();
      udpAddrToSessAddr_.clear();
    } else {
      if (tcpConn_) controls.push_back(tcpConn_);
      tcpConn_.reset();
      peer_.reset();
    }
  }
  // The peer learns of the end on the control connection, which closes once that is written.
  for (auto& c : controls) Spawn(ex_, writeClose(c, true), "udp session close");
  if (sock) sock->Close();
  // Ends the idle sweep, the announcements and waiting reads; a read woken here sees closeCtx_
  // done and returns ErrClosed.
  closeCancel_();
  recvChan_->Close();
  return {};
}

Status UdpSession::setSocketListener(std::shared_ptr<relay::EncryptUDPConn> c) {
  {
    std::unique_lock lk(lock_);
    udpConn_ = std::move(c);
  }
  // The sweep holds a reference to the session, so the session must already be owned by a
  // shared_ptr and lives on until closeCtx_ ends.
  tasks_.Spawn(ex_, sweepIdle(shared_from_this()), "udp session idle sweep");
  return {};
}

// The map itself stays unchanged and the time is atomic, so a shared lock is enough. An unknown
// key is left alone.
void UdpSession::touchLocked(const std::string& key) {
  if (auto it = lastActive_.find(key); it != lastActive_.end()) {
    it->second->store(ts_->now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

// Drops dialers without traffic for kRegistrationIdle, looking once per kIdleSweepInterval. The
// sleep returns false when closeCtx_ ends, which ends the loop.
awaitable<void> UdpSession::sweepIdle(std::shared_ptr<UdpSession> self) {
  // Converted to the clock's own ticks, the unit in which lastActive_ stores its times.
  const int64_t idle = std::chrono::duration_cast<Clock::duration>(kRegistrationIdle).count();
  while (co_await SleepFor(kIdleSweepInterval, self->closeCtx_)) {
    const int64_t now = self->ts_->now().time_since_epoch().count();
    // Connections are collected here under the lock and closed after it is released.
    std::vector<RelayConnPtr> controls;
    {
      std::unique_lock lk(self->lock_);
      if (self->closed_) co_return;
      for (auto it = self->lastActive_.begin(); it != self->lastActive_.end();) {
        if (now - it->second->load(std::memory_order_relaxed) < idle) {
          ++it;
          continue;
        }
        const std::string& key = it->first;
        log::Printf("UdpSession dialer {} idle for {}s, dropped", key, kRegistrationIdle.count());
        if (auto s = self->sessKeyToSessAddr_.find(key); s != self->sessKeyToSessAddr_.end()) {
          self->udpAddrToSessAddr_.erase(EndpointText(s->second.udpAddr));
          self->sessKeyToSessAddr_.erase(s);
        }
        if (auto c = self->tcpConns_.find(key); c != self->tcpConns_.end()) {
          controls.push_back(c->second);
          self->tcpConns_.erase(c);
        }
        // key refers to text inside this entry, so the entry is erased last, after the other maps
        // have been searched with it.
        it = self->lastActive_.erase(it);
      }
    }
    // Its watch task ends with the connection and finds the key gone.
    for (auto& c : controls) c->Close();
  }
}

// Opens the new socket and control connection completely before touching the current ones, so a
// failed attempt leaves the session as it was. monitor relies on this when it calls it again to
// reconnect.
awaitable<Status> UdpSession::DialUpSession(std::string sessionID, std::string remoteAddr, int64_t dialTimeoutMs) {
  if (ts_->IsClosed()) co_return Fail(ErrClosed());
  Context ctx = closeCtx_;
  CancelFunc cancel = [] {};
  // A timeout of 0 or less sets no limit of its own; closeCtx_ still ends the attempt.
  if (dialTimeoutMs > 0) std::tie(ctx, cancel) = WithTimeout(ctx, std::chrono::milliseconds(dialTimeoutMs));
  // Cancels the timeout context on whichever path the coroutine leaves.
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto addrs = co_await ts_->getPubAddrsFromRemote(ctx, remoteAddr, sessionID);
  if (!addrs) co_return Fail(addrs.error());
  // Only the listener's first exit forwards datagrams to its UDP socket.
  const auto& entries = *addrs->Addrs;
  // A usable entry further down does not help: a list with an absent first entry and a good second
  // one fails here.
  if (entries.empty() || !Usable(entries[0])) co_return Fail(ErrNoPubAddr());
  const PubAddr entry = *entries[0];
  auto sys = relay::SystemUDPConn::Dial(ex_, JoinHostPort(entry.IP, static_cast<uint16_t>(entry.Port)));
  if (!sys) {
    log::Printf("dial udp {}:{} err: {}", entry.IP, entry.Port, sys.error());
    co_return Fail(sys.error());
  }
  auto enc = relay::NewEncryptUDPConn(*sys);
  if (!enc) {
    (*sys)->Close();
    co_return Fail(enc.error());
  }
  auto tcp = co_await ts_->dialTcpConn(ctx, remoteAddr, sessionID, pb::UDP, 0, entry, dialTimeoutMs);
  if (!tcp) {
    (*enc)->Close();
    co_return Fail(tcp.error());
  }
  const udp::endpoint peerEp = *(*sys)->RemoteEndpoint();
  auto pk = client::ClientAddrToPubKey(remoteAddr);
  if (!pk) {
    (*enc)->Close();
    (*tcp)->Close();
    co_return Fail(pk.error());
  }
  auto key = ts_->getOrComputeSharedKey(*pk);
  if (!key) {
    (*enc)->Close();
    (*tcp)->Close();
    co_return Fail(key.error());
  }
  // The key is installed before the socket is published below, so no reader or writer gets hold of
  // the socket without it.
  if (auto s = (*enc)->AddCodec(peerEp, *key, ::pb::ENCRYPTION_XSALSA20_POLY1305, false); !s) {
    (*enc)->Close();
    (*tcp)->Close();
    co_return Fail(s.error());
  }
  std::shared_ptr<relay::EncryptUDPConn> oldSock;
  RelayConnPtr oldTcp;
  {
    std::unique_lock lk(lock_);
    // Close may have run during the waits above. Without this check the new connections would be
    // put into a session that has already closed its own, and would stay open.
    if (closed_) {
      lk.unlock();
      (*enc)->Close();
      (*tcp)->Close();
      co_return Fail(ErrClosed());
    }
    oldSock = udpConn_;
    oldTcp = tcpConn_;
    udpConn_ = *enc;
    tcpConn_ = *tcp;
    peer_ = UdpSessionAddr{sessionID, remoteAddr, peerEp};
  }
  // Receiving moves to the new socket: the old one is closed, which wakes the read on it.
  if (oldSock && oldSock != *enc) oldSock->Close();
  if (oldTcp && oldTcp != *tcp) oldTcp->Close();
  pb::SessionMetadata md;
  md.set_id(sessionID);
  md.set_sessiontype(pb::UDP);
  md.set_dialervyxaddr(ts_->Address());
  const std::string datagram = ControlMessage(pb::SESSIONID, md.SerializeAsString());
  // Runs in the background, so DialUpSession returns before the listener is known to have
  // registered this address.
  tasks_.Spawn(ex_, announce(shared_from_this(), *enc, datagram), "udp session announce");
  co_return Status{};
}

awaitable<void> UdpSession::announce(std::shared_ptr<UdpSession> self, std::shared_ptr<relay::EncryptUDPConn> c,
                                     std::string datagram) {
  auto start = Clock::now();
  for (auto at : kAnnounceAt) {
    // Times count from the start, not from the previous send: if the second send is done at 110
    // ms, the wait for the one at 300 ms is 190 ms.
    auto wait = start + at - Clock::now();
    if (wait.count() > 0 && !co_await SleepFor(wait, self->closeCtx_)) co_return;
    // A reconnect closes this socket and starts an announcement of its own, so the older one stops
    // here.
    if (c->IsClosed()) co_return;
    if (self->ts_->dropSessionIDForTest()) continue;
    // Goes out through the raw socket, unencrypted: the listener adds the key for this address
    // only after this datagram has registered it.
    auto w = co_await c->Raw()->WriteMsgUDP(relay::ByteSpan(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()),
                                            {}, std::nullopt);
    (void)w;  // the next one may pass; a socket that fails for good ends the session elsewhere
  }
}

// Takes the current socket afresh in each round, which is how receiving moves on after a
// reconnect. The session is held by reference count while the loop runs.
awaitable<void> UdpSession::recvMsg(std::shared_ptr<UdpSession> self) {
  std::vector<uint8_t> buf(relay::MaxUDPBufferSize);
  for (;;) {
    std::shared_ptr<relay::EncryptUDPConn> c;
    {
      std::shared_lock lk(self->lock_);
      if (self->closed_ || !self->udpConn_) co_return;
      c = self->udpConn_;
    }
    if (self->ts_->IsClosed()) co_return;
    auto r = co_await c->ReadFromUDPEncrypted(relay::MutSpan(buf.data(), buf.size()));
    if (!r) {
      if (c->IsClosed()) {
        // A reconnect put a new socket in place: read that one.
        std::shared_lock lk(self->lock_);
        // If the closed socket is still the current one, nobody has replaced it and receiving is
        // over.
        if (self->closed_ || self->udpConn_ == c) co_return;
        continue;
      }
      // A read deadline in the past fails every read at once: don't spin on it.
      if (!co_await SleepFor(std::chrono::milliseconds(10), self->closeCtx_)) co_return;
      continue;
    }
    // An empty datagram has no header byte, and the n - 1 below would wrap around.
    if (r->n == 0) continue;
    const std::string_view body(reinterpret_cast<const char*>(buf.data()) + 1, r->n - 1);
    const uint8_t header = buf[0];
    // Looked at before the encryption check, since a dialer's first SESSIONID arrives before its
    // key is set. A dialer ignores such datagrams and gets control messages on the control
    // connection.
    if (header == pb::SESSION) {
      if (self->isListener_) {
        if (auto s = self->handleMetaData(body, r->from); !s) {
          log::Printf("UdpSession.recvMsg handleMetaData error {}", s.error());
        }
      }
      continue;
    }
    if (header != pb::USER) {
      log::Println("UdpSession.recvMsg unknown format message");
      continue;
    }
    // User data counts only if it arrived encrypted.
    if (!r->encrypted) continue;
    std::optional<UdpSessionAddr> from;
    bool known = false;
    {
      std::shared_lock lk(self->lock_);
      if (self->isListener_) {
        if (auto it = self->udpAddrToSessAddr_.find(EndpointText(r->from)); it != self->udpAddrToSessAddr_.end()) {
          from = it->second;
          known = true;
          // Incoming data counts as activity, just as WriteTo does for outgoing data.
          self->touchLocked(it->second.String());
        }
      } else {
        if (!self->peer_) continue;
        known = EndpointText(self->peer_->udpAddr) == EndpointText(r->from);
      }
    }
    if (!known) {
      log::Printf("UdpSession.recvMsg addr {} is not in session, but got user data len {}", EndpointText(r->from), r->n);
      continue;
    }
    const int64_t limit = self->ts_->GetConfig().UDPRecvBufferSize;
    // Queueing and counting happen under one lock, so ReadFrom cannot subtract a datagram's size
    // before it has been added.
    std::unique_lock lk(self->lock_);
    // The sum must stay below the limit: with 1048576 allowed and 1048000 waiting, 575 bytes are
    // taken and 576 are dropped. A full queue drops the datagram too, and then nothing is counted.
    if (self->recvSize_ + static_cast<int64_t>(body.size()) < limit) {
      if (self->recvChan_->TrySend({std::string(body), std::move(from)})) {
        self->recvSize_ += static_cast<int64_t>(body.size());
      }
    }
  }
}

Status UdpSession::handleMetaData(std::string_view body, const udp::endpoint& from) {
  pb::SessionData d;
  if (!d.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Fail("proto: cannot parse invalid wire-format data");
  }
  if (d.msgtype() == pb::SESSIONID) {
    pb::SessionMetadata md;
    if (!md.ParseFromString(d.data())) return Fail("proto: cannot parse invalid wire-format data");
    // A refused address is dropped with a success status, so recvMsg logs no error for it.
    if (!ts_->shouldAcceptAddr(md.dialervyxaddr())) return {};
    const std::string key = SessionKey(md.dialervyxaddr(), md.id());
    bool added = false;
    {
      std::unique_lock lk(lock_);
      // The datagram itself proves nothing: the dialer's control connection, whose metadata
      // opened only under its address's key, must be up for the same session key.
      if (!tcpConns_.contains(key)) return {};
      // Announcements are repeated, so an existing registration is left as it is; a new address
      // takes hold only after the old one has been removed.
      if (!sessKeyToSessAddr_.contains(key)) {
        UdpSessionAddr a{md.id(), md.dialervyxaddr(), from};
        sessKeyToSessAddr_[key] = a;
        udpAddrToSessAddr_[EndpointText(from)] = a;
        touchLocked(key);
        added = true;
      }
    }
    // Runs for the first announcement alone. The key is derived from the dialer's address, and the
    // lock is not held meanwhile.
    if (added) {
      auto pk = client::ClientAddrToPubKey(md.dialervyxaddr());
      if (!pk) return {};
      auto key32 = ts_->getOrComputeSharedKey(*pk);
      if (!key32) return {};
      std::shared_ptr<relay::EncryptUDPConn> c;
      {
        std::shared_lock lk(lock_);
        c = udpConn_;
      }
      if (c) c->AddCodec(from, *key32, ::pb::ENCRYPTION_XSALSA20_POLY1305, false);
    }
    return {};
  }
  if (d.msgtype() == pb::CLOSE) {
    // Copied out so that the shared lock is released before handleConnClosed takes the same lock
    // exclusively.
    std::string key;
    {
      std::shared_lock lk(lock_);
      auto it = udpAddrToSessAddr_.find(EndpointText(from));
      if (it == udpAddrToSessAddr_.end()) return {};
      key = it->second.String();
    }
    handleConnClosed(key);
    return {};
  }
  return Fail(ErrWrongMsgFormat());
}

// On a listener this ends one dialer and leaves the session running; on a dialer it ends the whole
// session, including waiting reads.
void UdpSession::handleConnClosed(const std::string& key) {
  std::shared_ptr<relay::EncryptUDPConn> sock;
  RelayConnPtr control;
  {
    std::unique_lock lk(lock_);
    if (isListener_) {
      if (auto it = sessKeyToSessAddr_.find(key); it != sessKeyToSessAddr_.end()) {
        // The endpoint is needed to find the entry in the second map, so that one goes before the
        // entry that holds the endpoint.
        udpAddrToSessAddr_.erase(EndpointText(it->second.udpAddr));
        sessKeyToSessAddr_.erase(it);
      }
      if (auto it = tcpConns_.find(key); it != tcpConns_.end()) {
        control = it->second;
        tcpConns_.erase(it);
      }
      lastActive_.erase(key);
    } else {
      peer_.reset();
      sock = udpConn_;
      control = tcpConn_;
      closed_ = true;
    }
  }
  if (sock) sock->Close();
  if (control) control->Close();
  if (!isListener_) {
    closeCancel_();
    recvChan_->Close();
  }
}

// Watches a control connection until it ends, so the status returned is an error on every path. A
// CLOSE message also tears the registration or session down through handleConnClosed. A failed
// read just returns, which leaves a dialer open for monitor to reconnect and a listener's cleanup
// to its watch task.
awaitable<Status> UdpSession::handleTcpMsg(RelayConnPtr conn, std::string key) {
  std::vector<char> buf(kControlReadSize);
  for (;;) {
    if (isListener_) {
      std::shared_lock lk(lock_);
      if (closed_) co_return Fail(ErrClosed());
    } else if (auto c = establishedConn(); !c) {
      co_return Fail(c.error());
    }
    auto r = co_await conn->Raw().Read(asio::buffer(buf));
    if (!r) co_return Fail(r.error());
    if (*r == 0 || buf[0] != static_cast<char>(pb::SESSION)) continue;
    pb::SessionData d;
    if (!d.ParseFromArray(buf.data() + 1, static_cast<int>(*r - 1))) {
      log::Printf("UdpSession handleTcpMsg parseSessionData err {}", "proto: cannot parse invalid wire-format data");
      continue;
    }
    if (d.msgtype() == pb::CLOSE) break;
  }
  handleConnClosed(key);
  co_return Fail(ErrClosed());
}

void UdpSession::handleUdpListenerTcp(RelayConnPtr conn, std::string dialerAddr, std::string sessionID) {
  const std::string key = SessionKey(dialerAddr, sessionID);
  RelayConnPtr old;
  {
    std::unique_lock lk(lock_);
    if (closed_) {
      lk.unlock();
      conn->Close();
      return;
    }
    if (auto it = tcpConns_.find(key); it != tcpConns_.end()) {
      old = it->second;
      // A new control connection is a new set-up: its announcement registers the dialer's new
      // address, so the old one goes now, whichever of the two connections' ends is seen first.
      if (auto s = sessKeyToSessAddr_.find(key); s != sessKeyToSessAddr_.end()) {
        udpAddrToSessAddr_.erase(EndpointText(s->second.udpAddr));
        sessKeyToSessAddr_.erase(s);
      }
    }
    tcpConns_[key] = conn;
    // The idle time starts with the control connection, so a dialer that never announces its UDP
    // address is swept as well.
    lastActive_[key] = std::make_shared<std::atomic<int64_t>>(ts_->now().time_since_epoch().count());
  }
  if (old) old->Close();
  tasks_.Spawn(
      ex_,
      [](std::shared_ptr<UdpSession> self, RelayConnPtr conn, std::string key) -> awaitable<void> {
        co_await self->handleTcpMsg(conn, key);
        conn->Close();
        std::unique_lock lk(self->lock_);
        auto it = self->tcpConns_.find(key);
        // If the dialer has reconnected, the key now belongs to a newer connection. The old task
        // must then leave the maps alone, or it would remove the new registration.
        if (it == self->tcpConns_.end() || it->second != conn) co_return;
        // Without its control connection nothing vouches for the dialer's UDP address any more.
        self->tcpConns_.erase(it);
        self->lastActive_.erase(key);
        if (auto s = self->sessKeyToSessAddr_.find(key); s != self->sessKeyToSessAddr_.end()) {
          self->udpAddrToSessAddr_.erase(EndpointText(s->second.udpAddr));
          self->sessKeyToSessAddr_.erase(s);
        }
      }(shared_from_this(), conn, key),
      "udp control connection");
}

// Keeps a dialer connected: waits for the control connection to end, redials with the same session
// ID, then starts over with the new connection.
awaitable<void> UdpSession::monitor(std::shared_ptr<UdpSession> self, int64_t dialTimeoutMs) {
  for (;;) {
    RelayConnPtr c;
    std::optional<UdpSessionAddr> peer;
    {
      std::shared_lock lk(self->lock_);
      c = self->tcpConn_;
      peer = self->peer_;
    }
    if (!c || !peer) co_return;
    co_await self->handleTcpMsg(c, peer->String());
    // A CLOSE from the peer has closed the session by now, so it ends here; a connection that
    // merely broke leaves it open and goes on to the redial.
    if (self->ts_->IsClosed() || self->IsClosed()) co_return;
    // 0 means no reconnect, a negative number means no limit, and 3 allows up to three attempts.
    // The count starts again after each successful reconnect.
    const int64_t retries = self->ts_->GetConfig().ReconnectRetries;
    if (retries == 0) co_return;
    bool ok = false;
    for (int64_t a = 0; retries < 0 || a < retries; ++a) {
      auto r = co_await self->DialUpSession(peer->sessionID, peer->remoteVyxAddr, dialTimeoutMs);
      if (r) {
        ok = true;
        break;
      }
      // Other errors may pass and are tried again after the interval; a closed session is final.
      if (r.error() == ErrClosed()) co_return;
      if (!co_await SleepFor(std::chrono::milliseconds(self->ts_->GetConfig().ReconnectInterval), self->closeCtx_)) {
        co_return;
      }
    }
    if (!ok) co_return;
  }
}

}  // namespace karvel::relaysession
