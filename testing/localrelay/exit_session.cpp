/*
 * Serves one exit: its first multiplexer stream asks for ports, public TCP and UDP sockets are
 * opened for them, and the traffic between those sockets and the exit is carried and counted. A
 * public TCP connection gets a stream of its own, while UDP datagrams travel over the relay's
 * shared socket, marked with a flow number. Run completes the service exchange before it starts
 * payments and accepts further streams, then ends with Kill and Finish. The tasks share ports,
 * sockets, flows and the payment checker under mu_, which is released before anything is awaited.
 */
#include "testing/localrelay/exit_session.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "relay/util/io.h"
#include "relay/wire.h"

namespace karvel::localrelay {

namespace {

using Clock = std::chrono::steady_clock;
using relay::mux::Stream;

constexpr std::size_t kCopyBuffer = 32768;  // one multiplexer frame
constexpr int kPortPairTries = 64;
constexpr auto kFirstStreamTimeout = std::chrono::seconds(10);

std::vector<uint32_t> Ports(const google::protobuf::RepeatedField<uint32_t>& f) {
  return std::vector<uint32_t>(f.begin(), f.end());
}

}  // namespace

ExitSession::ExitSession(Relay& relay, std::string connID, std::shared_ptr<relay::mux::Session> mux)
    : relay_(relay), connID_(std::move(connID)), mux_(std::move(mux)) {}

// Adds to the session's own counter, from which the cost is worked out, and to the relay's overall
// count.
void ExitSession::count(bool toExit, uint64_t n) {
  (toExit ? toExit_ : fromExit_) += n;
  relay_.carried(n);
}

// All traffic is booked in slot 0, with a single price passed along; the other 255 slots stay
// zero.
relay::SessionTotals ExitSession::totals() const {
  std::array<uint64_t, 256> in{}, out{};
  in[0] = toExit_.load();
  out[0] = fromExit_.load();
  return relay::SessionCost(in, out, {relay_.opts_.price});
}

// The counters are loaded one after another, so during traffic the record is not a snapshot of one
// instant. claimed keeps its default when no checker was made.
SessionRecord ExitSession::Record() const {
  SessionRecord r;
  r.connID = connID_;
  r.bytesEntryToExit = toExit_.load();
  r.bytesExitToEntry = fromExit_.load();
  r.cost = totals().cost;
  r.streams = streams_.load();
  r.datagramsToExit = datagramsToExit_.load();
  r.datagramsFromExit = datagramsFromExit_.load();
  r.paymentStream = paymentStream_.load();
  r.cutOff = cutOff_.load();
  r.ended = ended_.load();
  std::lock_guard lk(mu_);
  r.tcpPorts = tcpPorts_;
  r.udpPorts = udpPorts_;
  if (checker_) r.claimed = checker_->LastClaimed();
  return r;
}

// Until this has been called, readPublicUDP drops what it receives, having no address to send it
// to.
void ExitSession::SetExitUDP(const udp::endpoint& ep) {
  std::lock_guard lk(mu_);
  exitUDP_ = ep;
}

// killed_ is set under the same lock that openPorts and acceptPublic take to store sockets. Each
// of them therefore either stores its socket in time to be closed here, or sees the flag and
// closes it itself. Swapping pubConns_ out leaves a second call no connections to abort.
void ExitSession::Kill() {
  std::vector<std::shared_ptr<relay::SystemUDPConn>> udp;
  std::set<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    killed_ = true;
    // The listeners stay owned here (accept loops use them); closing wakes the loops.
    for (auto& l : tcp_) l->Close();
    udp = udp_;
    conns.swap(pubConns_);
  }
  mux_->Close();
  for (auto& u : udp) u->Close();
  for (auto& c : conns) c->Abort();
}

awaitable<void> ExitSession::Finish() {
  std::shared_ptr<relay::PaymentChecker> ch;
  {
    std::lock_guard lk(mu_);
    // Set in the same locked step that reads checker_. A claimer task still under way then sees
    // the flag and closes its claimer, instead of installing a checker that nobody would close.
    checkerClosed_ = true;
    ch = checker_;
  }
  if (!ch) co_return;
  // Closing again is harmless, and a second caller (Relay::Close after Run was cancelled here)
  // waits for the end as well.
  co_await ch->Close();
  // Its last submission.
  co_await ch->Claimer()->Wait();
}

awaitable<void> ExitSession::Run() {
  // Keeps the session alive until the coroutine ends, and is handed to the tasks started from it.
  auto self = shared_from_this();
  mux_->SetDeadline(Clock::now() + kFirstStreamTimeout);
  auto first = co_await mux_->AcceptStream();
  // The limit is for the first stream alone; later accepts may wait as long as the session lasts.
  mux_->SetDeadline(std::nullopt);
  if (!first) {
    log::Printf("local relay: no service exchange from exit: {}", first.error());
  } else if (auto st = co_await serviceExchange(**first); !st) {
    log::Printf("local relay: service exchange failed: {}", st.error());
    (*first)->Close();
  } else {
    (*first)->Close();
    {
      std::lock_guard lk(relay_.mu_);
      relay_.stats_.sessions++;
    }
    startPayments();
    for (;;) {
      auto s = co_await mux_->AcceptStream();
      // A failed accept is the normal end of the session, for instance once the checker's cut-off
      // callback has closed the multiplexer.
      if (!s) break;
      relay_.tasks_.Spawn(relay_.ex_, exitStream(self, *s), "local relay exit stream");
    }
  }
  // Needed after a failed exchange too, since public ports may already be open when writing the
  // answer fails.
  Kill();
  // Set before Finish, so a record can show the session as ended while the last claim is still
  // being submitted; done_ follows only after that.
  ended_ = true;
  co_await Finish();
  done_ = true;
}

// Sockets are gathered in local vectors and moved into the members only once all are open, so a
// failure midway leaves the session without ports. Positions matter: the index in the request
// later serves as the port id.
Status ExitSession::openPorts(const pb::ServiceMetadata& req) {
  const auto wantTCP = Ports(req.service_tcp());
  const auto wantUDP = Ports(req.service_udp());
  // The index has to fit the one-byte port id used for UDP flows.
  if (wantTCP.size() > 255 || wantUDP.size() > 255) return Fail("too many ports asked for");
  const auto& host = relay_.opts_.host;
  auto& ex = relay_.ex_;
  std::vector<std::unique_ptr<TcpListener>> tcp(wantTCP.size());
  std::vector<std::shared_ptr<relay::SystemUDPConn>> udp(wantUDP.size());

  auto listenTCP = [&](uint32_t port) -> Result<std::unique_ptr<TcpListener>> {
    // Checked before the cast to 16 bits, where 65536 would turn into 0 and mean any port.
    if (port > 65535) return Fail(Errorf("invalid port {}", port));
    auto ln = TcpListener::Listen(ex, JoinHostPort(host, static_cast<uint16_t>(port)));
    if (!ln && port != 0) {
      log::Printf("local relay: public TCP port {} not free ({}), taking any", port, ln.error());
      ln = TcpListener::Listen(ex, JoinHostPort(host, 0));
    }
    return ln;
  };
  auto listenUDP = [&](uint32_t port) -> Result<std::shared_ptr<relay::SystemUDPConn>> {
    if (port > 65535) return Fail(Errorf("invalid port {}", port));
    auto u = relay::SystemUDPConn::Listen(ex, JoinHostPort(host, static_cast<uint16_t>(port)));
    if (!u && port != 0) {
      log::Printf("local relay: public UDP port {} not free ({}), taking any", port, u.error());
      u = relay::SystemUDPConn::Listen(ex, JoinHostPort(host, 0));
    }
    return u;
  };

  for (std::size_t i = 0; i < std::max(wantTCP.size(), wantUDP.size()); ++i) {
    // Pairs go by position. With TCP 80, 443 and UDP 80, index 0 is a pair and index 1 is TCP
    // alone. Two zeros also count as a pair and get one common number.
    const bool pair = i < wantTCP.size() && i < wantUDP.size() && wantTCP[i] == wantUDP[i];
    if (pair) {
      // One number for both: a TCP port first, then the UDP port of that number.
      for (int t = 0; t < kPortPairTries && !udp[i]; ++t) {
        // Only the first try asks for the wanted number. If UDP can't have the number TCP got, the
        // listener is closed and the next try starts from any free port, up to 64 tries in all.
        auto ln = listenTCP(t == 0 ? wantTCP[i] : 0);
        if (!ln) return Fail(ln.error());
        auto u = relay::SystemUDPConn::Listen(ex, JoinHostPort(host, (*ln)->Port()));
        if (!u) {
          (*ln)->Close();
          continue;
        }
        tcp[i] = std::move(*ln);
        udp[i] = *u;
      }
      if (!udp[i]) return Fail("no port free for both TCP and UDP");
      continue;
    }
    if (i < wantTCP.size()) {
      auto ln = listenTCP(wantTCP[i]);
      if (!ln) return Fail(ln.error());
      tcp[i] = std::move(*ln);
    }
    if (i < wantUDP.size()) {
      auto u = listenUDP(wantUDP[i]);
      if (!u) return Fail(u.error());
      udp[i] = *u;
    }
  }

  std::lock_guard lk(mu_);
  // Kill may have run while the ports were being opened, when it found tcp_ and udp_ still empty,
  // so the new sockets must be closed here.
  if (killed_) {
    for (auto& l : tcp) l->Close();
    for (auto& u : udp) u->Close();
    return Fail("session closed");
  }
  // Records the numbers really bound, which may differ from those asked for; these go into the
  // answer.
  for (auto& l : tcp) tcpPorts_.push_back(l->Port());
  for (auto& u : udp) udpPorts_.push_back(u->LocalEndpoint().port());
  tcp_ = std::move(tcp);
  udp_ = std::move(udp);
  return Status{};
}

awaitable<Status> ExitSession::serviceExchange(Stream& first) {
  auto text = co_await relay::ReadVarBytes(first, relay::MaxServiceMetadataSize);
  if (!text) co_return Fail(text.error());
  auto req = relay::ReadMetadata(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!req) co_return Fail(req.error());
  if (auto st = openPorts(*req); !st) co_return st;

  auto self = shared_from_this();
  std::vector<uint32_t> tcpPorts, udpPorts;
  {
    std::lock_guard lk(mu_);
    tcpPorts = tcpPorts_;
    udpPorts = udpPorts_;
  }
  // The loops start before the answer is written, so a public connection can reach the exit before
  // it has learned its ports.
  for (std::size_t i = 0; i < tcpPorts.size(); ++i) {
    relay_.tasks_.Spawn(relay_.ex_, acceptPublic(self, i), "local relay public tcp");
  }
  for (std::size_t i = 0; i < udpPorts.size(); ++i) {
    relay_.tasks_.Spawn(relay_.ex_, readPublicUDP(self, i), "local relay public udp");
  }
  // The exit reads only the ports; its public IP is the address it dialled.
  auto answer = relay::CreateRawMetadata(0, tcpPorts, udpPorts, "", 0, 0, "", "");
  // Awaited here rather than handed back, because the span points into answer, which lives only as
  // long as this coroutine.
  co_return co_await relay::WriteVarBytes(
      first, relay::ByteSpan(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
}

awaitable<void> ExitSession::acceptPublic(std::shared_ptr<ExitSession> self, std::size_t index) {
  TcpListener* ln;
  {
    std::lock_guard lk(mu_);
    // The raw pointer stays valid because self keeps the session, and with it tcp_, alive during
    // the loop.
    ln = tcp_[index].get();
  }
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) {
      if (mux_->IsClosed()) co_return;
      {
        std::lock_guard lk(mu_);
        if (killed_) co_return;
      }
      // The pause keeps an accept that fails repeatedly, such as when file descriptors run out,
      // from spinning.
      co_await SleepFor(std::chrono::milliseconds(20));
      continue;
    }
    {
      std::lock_guard lk(mu_);
      // Tested under the lock that guards the insert: a connection added after Kill has emptied
      // the set would never be aborted.
      if (killed_) {
        (*c)->Close();
        co_return;
      }
      pubConns_.insert(*c);
    }
    relay_.tasks_.Spawn(relay_.ex_, forward(self, *c, static_cast<uint32_t>(index)), "local relay forward");
  }
}

awaitable<void> ExitSession::forward(std::shared_ptr<ExitSession> self, std::shared_ptr<Conn> pub, uint32_t portID) {
  auto opened = co_await mux_->OpenStream();
  if (!opened) {
    log::Printf("local relay: couldn't open stream to exit: {}", opened.error());
    forget(pub);
    co_return;
  }
  auto s = *opened;
  pb::StreamMetadata md;
  md.set_service_id(0);
  md.set_port_id(portID);
  // Must be the first thing on the stream, as it tells the exit which port the connection came in
  // on. The port is given as an index, not as a number.
  if (auto st = co_await relay::writeStreamMetadata(*s, md); !st) {
    s->Close();
    forget(pub);
    co_return;
  }
  streams_++;
  relay_.tasks_.Spawn(relay_.ex_, copyFromExit(self, s, pub), "local relay copy from exit");

  // Public connection to the exit; its end is passed on as a half-close.
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto r = co_await pub->Read(asio::buffer(buf));
    if (!r) {
      if (r.error().Is(ErrEOF())) {
        // After a successful half-close the stream and the public connection are left to
        // copyFromExit, which closes both when the exit is done.
        if (co_await s->CloseWrite()) co_return;  // the answer may still come
      }
      break;
    }
    auto w = co_await s->Write(asio::buffer(buf.data(), *r));
    if (!w) break;
    count(true, *w);
  }
  // The public connection isn't released here; copyFromExit does that once its own loop ends.
  s->Close();
}

awaitable<void> ExitSession::copyFromExit(std::shared_ptr<ExitSession> /*self*/, std::shared_ptr<Stream> s,
                                          std::shared_ptr<Conn> pub) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto r = co_await s->Read(asio::buffer(buf));
    if (!r) break;
    // Counted before the public write, so bytes that the public side no longer takes are still
    // counted.
    count(false, *r);
    auto w = co_await pub->Write(asio::buffer(buf.data(), *r));
    if (!w) break;
  }
  // The exit ended its side (or the session went): so does the public connection.
  s->Close();
  forget(pub);
}

void ExitSession::forget(const std::shared_ptr<Conn>& pub) {
  pub->Close();
  std::lock_guard lk(mu_);
  pubConns_.erase(pub);
}

// Finds or creates the flow number for a public peer on a port, and gives nullopt only once the
// session is killed. flows_ and flowIDs_ mirror each other, so an entry must be added to or
// removed from both together.
std::optional<uint16_t> ExitSession::flowFor(uint8_t port, const udp::endpoint& peer) {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  if (killed_) return std::nullopt;
  if (auto it = flowIDs_.find({port, peer}); it != flowIDs_.end()) {
    flows_[it->second].lastUsed = now;
    return it->second;
  }
  // At most 65535 flows leaves a non-zero 16-bit number free for the search below, which would
  // otherwise never end. A setting of 0 becomes 1.
  const auto maxFlows = std::clamp<std::size_t>(relay_.opts_.maxUDPFlows, 1, 65535);
  if (flows_.size() >= maxFlows) {
    // Forget the flows silent too long, or else the one silent longest.
    auto oldest = flows_.begin();
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (now - it->second.lastUsed > relay_.opts_.udpFlowIdle) {
        flowIDs_.erase({it->second.port, it->second.peer});
        it = flows_.erase(it);
        // The erased entry may have been the oldest so far, whose iterator is now invalid, so the
        // search restarts from a valid one.
        oldest = flows_.begin();
        continue;
      }
      if (oldest == flows_.end() || it->second.lastUsed < oldest->second.lastUsed) oldest = it;
      ++it;
    }
    // Skipped once dropping idle flows has made room, so a flow still in use goes only when that
    // wasn't enough.
    if (flows_.size() >= maxFlows && oldest != flows_.end()) {
      flowIDs_.erase({oldest->second.port, oldest->second.peer});
      flows_.erase(oldest);
    }
  }
  // Flow 0 is never used: its prefix on service 0, port 0 would read as a control datagram.
  while (nextFlow_ == 0 || flows_.contains(nextFlow_)) ++nextFlow_;
  // Counting onwards, instead of taking the lowest free number, keeps a late datagram for a
  // dropped flow from reaching a new peer until the numbers come round again.
  const uint16_t id = nextFlow_++;
  flows_[id] = Flow{port, peer, now};
  flowIDs_[{port, peer}] = id;
  return id;
}

awaitable<void> ExitSession::readPublicUDP(std::shared_ptr<ExitSession> /*self*/, std::size_t index) {
  std::shared_ptr<relay::SystemUDPConn> sock;
  {
    std::lock_guard lk(mu_);
    sock = udp_[index];
  }
  std::vector<uint8_t> buf(relay::MaxUDPBufferSize);
  const auto port = static_cast<uint8_t>(index);
  for (;;) {
    // The payload is read in behind room left for the prefix, which can then be written in front
    // without moving any data.
    auto r = co_await sock->ReadFromUDP(relay::MutSpan(buf).subspan(relay::UDPPrefixSize));
    if (!r) {
      if (sock->IsClosed()) co_return;
      continue;  // e.g. a port unreachable from an earlier send
    }
    auto flow = flowFor(port, r->from);
    if (!flow) co_return;
    std::optional<udp::endpoint> to;
    {
      std::lock_guard lk(mu_);
      to = exitUDP_;
    }
    if (!to) continue;  // the exit has not announced its UDP socket yet
    // port is the socket's index: flow 7 on the second UDP socket gets the prefix {7, 0, 1}.
    relay::PutDataPrefix(std::span<uint8_t, 4>(buf.data(), 4), relay::DataPrefix{*flow, 0, port});
    const std::size_t n = relay::UDPPrefixSize + r->n;
    auto w = co_await relay_.udp_->WriteMsgUDPEncrypted(relay::ByteSpan(buf.data(), n), {}, *to);
    if (!w) {
      // The socket belongs to the whole relay. If it is closed the loop ends; any other error
      // costs just this datagram.
      if (relay_.udp_->IsClosed()) co_return;
      continue;
    }
    datagramsToExit_++;
    count(true, n);
  }
}

awaitable<void> ExitSession::FromExit(relay::ByteSpan d) {
  datagramsFromExit_++;
  // Counted before parsing, prefix included, so datagrams dropped below are part of the total too.
  count(false, d.size());
  auto dg = relay::ParseDataDatagram(d);
  if (!dg) {
    log::Printf("local relay: datagram from exit dropped: {}", dg.error());
    co_return;
  }
  std::shared_ptr<relay::SystemUDPConn> sock;
  udp::endpoint peer;
  {
    std::lock_guard lk(mu_);
    // The exit can only answer a flow that a public peer opened, and only on the port it came in
    // on, so the peer gets its reply from the socket it wrote to.
    auto it = flows_.find(dg->prefix.conn_id);
    if (it == flows_.end() || dg->prefix.service_id != 0 || it->second.port != dg->prefix.port_id ||
        it->second.port >= udp_.size()) {
      co_return;  // no such flow (any more)
    }
    // Answers refresh the flow as well, so one that only receives doesn't count as idle.
    it->second.lastUsed = Clock::now();
    sock = udp_[it->second.port];
    peer = it->second.peer;
  }
  co_await sock->WriteMsgUDP(dg->payload, {}, peer);
}

void ExitSession::startPayments() {
  if (!relay_.wallet_) return;
  // Made here, in a task, since making a claimer waits.
  auto self = shared_from_this();
  // The session is passed as a parameter, which is copied into the coroutine frame; a capture
  // would vanish with the temporary lambda while the task still runs.
  relay_.tasks_.Spawn(
      relay_.ex_,
      [](std::shared_ptr<ExitSession> s) -> awaitable<void> {
        const auto& po = s->relay_.opts_.payments;
        auto claimer = co_await s->relay_.wallet_->NewTrickletClaimer(s->relay_.opts_.beneficiaryAddr,
                                                                       po.claimIntervalMs, po.claimLingerMs,
                                                                       po.minFlushAmount);
        if (!claimer) {
          log::Printf("local relay: couldn't make claimer: {}", claimer.error());
          co_return;
        }
        // The session owns the checker, so callbacks holding the session strongly would form a
        // cycle and neither would be freed.
        std::weak_ptr<ExitSession> weak = s;
        auto checker = std::make_shared<relay::PaymentChecker>(
            *claimer, [weak] { auto p = weak.lock(); return p ? p->totals() : relay::SessionTotals{}; },
            [weak] {
              if (auto p = weak.lock()) {
                // Set before the multiplexer closes, so the flag is already up when Run sees its
                // accept fail.
                p->cutOff_ = true;
                p->mux_->Close();
              }
            },
            po.timing);
        {
          std::lock_guard lk(s->mu_);
          // Finish has already gone by and will not close a checker installed now.
          if (s->checkerClosed_) {
            (*claimer)->Close();
            co_return;
          }
          s->checker_ = checker;
        }
        checker->Start(s->relay_.ex_, po.cutOff);
      }(self),
      "local relay claimer");
}

awaitable<void> ExitSession::exitStream(std::shared_ptr<ExitSession> /*self*/, std::shared_ptr<Stream> s) {
  auto md = co_await relay::readStreamMetadata(*s);
  if (!md) {
    s->Close();
    co_return;
  }
  if (!md->is_payment()) {
    log::Println("local relay: exit opened a stream that is no payment stream");
    s->Close();
    co_return;
  }
  paymentStream_ = true;
  // The claimer may still be in the making: wait for it a little.
  std::shared_ptr<relay::PaymentChecker> ch;
  // Waits at most 100 times 20 ms, about two seconds, and stops early once the checker exists or
  // Finish has begun. Without a wallet the loop is skipped, as no checker will come.
  for (int i = 0; i < 100 && relay_.wallet_; ++i) {
    {
      std::lock_guard lk(mu_);
      ch = checker_;
      if (ch || checkerClosed_) break;
    }
    co_await SleepFor(std::chrono::milliseconds(20));
  }
  if (ch) {
    auto st = co_await ch->handlePaymentStream(*s);
    if (!st) log::Printf("local relay: {}", st.error());
  } else {
    // With no checker, payment messages are read and thrown away until the stream ends, so they
    // don't pile up unread.
    while (co_await relay::ReadVarBytes(*s, relay::MaxPaymentMsgSize)) {
    }
  }
  s->Close();
}

}  // namespace karvel::localrelay
