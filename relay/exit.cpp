/*
 * Runs the exit side of a reverse relay: it connects out to an entry node, asks for ports there
 * and passes what arrives to local TCP and UDP services. StartReverse drives a connect loop;
 * serveRelay exchanges metadata over a multiplexed session, opens the payment stream, then accepts
 * streams until the session ends. A stream is joined to a local socket by two pipes, while
 * datagrams pass through one dispatcher into a table of flows keyed by connection ID. Both paths
 * share two byte counters, which the payer task also gets. Coroutine members started as tasks hold
 * a shared_ptr to the exit.
 */
#include "relay/exit.h"

#include <algorithm>

#include "base/log.h"
#include "client/errors.h"
#include "relay/payment.h"
#include "relay/util/io.h"

namespace karvel::relay {

namespace {

using Clock = std::chrono::steady_clock;

// A plain count fits in an atomic, so lastUsed can be updated without flowsMu_. Limits compared
// with it must first be cast to the clock's own duration, as purgeFlows does.
int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// A connected UDP socket as a stream connection: one read is one datagram, one write sends one.
// It carries relay streams whose port is one of the service's UDP ports.
class UDPTargetConn : public Conn {
 public:
  explicit UDPTargetConn(std::shared_ptr<SystemUDPConn> s) : s_(std::move(s)) {}
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    auto r = co_await s_->ReadFromUDP(MutSpan(static_cast<uint8_t*>(buf.data()), buf.size()));
    if (!r) co_return Fail(r.error());
    co_return r->n;
  }
  awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override {
    // The socket is connected, so no destination address is given.
    auto w = co_await s_->WriteMsgUDP(ByteSpan(static_cast<const uint8_t*>(buf.data()), buf.size()), {}, std::nullopt);
    if (!w) co_return Fail(w.error());
    co_return w->n;
  }
  Status Close() override { return s_->Close(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }

 private:
  std::shared_ptr<SystemUDPConn> s_;
};

std::vector<uint32_t> AsVector(const google::protobuf::RepeatedField<uint32_t>& f) {
  return std::vector<uint32_t>(f.begin(), f.end());
}

}  // namespace

void VeskExit::Flow::Touch() { lastUsed.store(Ticks(Clock::now())); }

// Two services are in play: the caller's local one, whose ports are dialled on this side, and the
// facing one, which carries the configured reverse name and is what the endpoint is built with.
awaitable<Result<std::shared_ptr<VeskExit>>> NewVeskExit(std::vector<Service> services,
                                                         std::shared_ptr<client::Wallet> wallet,
                                                         std::shared_ptr<client::MultiClient> multiClient,
                                                         const ExitConfiguration* conf) {
  auto cfg = MergedExitConfig(conf);
  if (!cfg) co_return Fail(cfg.error());
  if (!cfg->Reverse) co_return Fail("only the reverse role is supported");
  if (services.size() != 1) co_return Fail("services should have length 1");
  const Service& local = services[0];

  Service facing;
  facing.Name = cfg->ReverseServiceName;
  facing.Encryption = local.Encryption;
  facing.UDPBufferSize = local.UDPBufferSize == 0 ? DefaultUDPBufferSize : local.UDPBufferSize;
  ServiceInfo info;
  info.MaxPrice = cfg->ReverseMaxPrice;
  info.IPFilter = cfg->ReverseIPFilter;
  info.VyxFilter = cfg->ReverseVyxFilter;
  pb::ServiceMetadata requested;
  for (auto p : local.TCP) requested.add_service_tcp(p);
  for (auto p : local.UDP) requested.add_service_udp(p);
  // The fees are parsed here just to reject malformed text early; the strings themselves go to the
  // payer later. An empty fee is skipped and stays empty.
  for (const auto* fee : {&cfg->ReverseTrickletFee, &cfg->MinReverseTrickletFee}) {
    if (fee->empty()) continue;
    if (auto f = chain::common::StringToFixed64(*fee); !f) co_return Fail(f.error());
  }

  CommonSettings st;
  st.SubscriptionPrefix = cfg->ReverseSubscriptionPrefix;
  st.IsServer = false;
  st.GeoDBPath = cfg->GeoDBPath;
  st.DownloadGeoDB = cfg->DownloadGeoDB;
  st.GetSubscribersBatchSize = cfg->GetSubscribersBatchSize;
  st.MeasureBandwidth = cfg->MeasureBandwidth;
  st.MeasureBandwidthTimeout = cfg->MeasureBandwidthTimeout;
  st.MeasureBandwidthWorkersTimeout = cfg->MeasureBandwidthWorkersTimeout;
  st.MeasurementBytesDownLink = cfg->MeasurementBytesDownLink;
  st.MeasureStoragePath = cfg->MeasureStoragePath;
  st.MaxPoolSize = cfg->MaxMeasureWorkerPoolSize;
  st.TcpDialContext = cfg->TcpDialContext;
  st.HttpDialContext = cfg->HttpDialContext;
  st.WsDialContext = cfg->WsDialContext;
  st.SortMeasuredNodes = cfg->SortMeasuredNodes;
  // The local service's port lists travel as the requested metadata, separate from the facing
  // service, which has no ports set.
  st.ReverseMetadata = requested;
  st.MinBalance = cfg->ReverseMinBalance;

  auto common = co_await NewCommon(facing, info, std::move(wallet), std::move(multiClient), cfg->SeedRPCServerAddr,
                                   cfg->DialTimeout, true, std::move(st));
  if (!common) co_return Fail(common.error());
  auto ex = co_await asio::this_coro::executor;
  // The config and services are moved last, after facing, info and st have taken what they need
  // from them. Background tasks will run on the executor of the coroutine that called this
  // function.
  co_return std::shared_ptr<VeskExit>(new VeskExit(std::move(*cfg), std::move(services), *common, ex));
}

VeskExit::VeskExit(ExitConfiguration config, std::vector<Service> services, std::shared_ptr<Common> common,
                   Executor ex)
    : config_(std::move(config)),
      services_(std::move(services)),
      common_(std::move(common)),
      ex_(ex),
      onNodeConnect_(std::make_unique<relay::OnNodeConnect>(ex)) {
  // Same default as for the facing service, so the socket buffers and the reader's buffer in
  // getServiceConn are not sized from a 0.
  for (auto& s : services_) {
    if (s.UDPBufferSize == 0) s.UDPBufferSize = DefaultUDPBufferSize;
  }
  std::tie(closeCtx_, cancelClose_) = WithCancel(Context::Background());
}

// A destructor cannot co_await, so it signals cancellation without waiting for the tasks. Close is
// the way to end them and wait.
VeskExit::~VeskExit() {
  cancelClose_();
  tasks_.Cancel();
}

bool VeskExit::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Empty until a first session has been set up. The value is replaced by the next session and is
// not cleared when one ends.
std::string VeskExit::GetReverseIP() const {
  std::lock_guard lk(mu_);
  return reverseIP_;
}
std::vector<uint32_t> VeskExit::GetReverseTCPPorts() const {
  std::lock_guard lk(mu_);
  return reverseTCP_;
}
std::vector<uint32_t> VeskExit::GetReverseUDPPorts() const {
  std::lock_guard lk(mu_);
  return reverseUDP_;
}

std::size_t VeskExit::NumFlows() const {
  std::lock_guard lk(flowsMu_);
  return flows_.size();
}

void VeskExit::SetFlowLimitsForTest(std::chrono::milliseconds idle, std::size_t maxFlows) {
  std::lock_guard lk(flowsMu_);
  flowIdle_ = idle;
  // At least 1, because getServiceConn evicts while the table size is >= the limit: with 0 that
  // would hold even for an empty table, and there would be no oldest flow to take.
  maxFlows_ = std::max<std::size_t>(maxFlows, 1);
}

Result<Service> VeskExit::getService(uint32_t index) const {
  if (index >= services_.size()) return Fail("Wrong serviceId: " + std::to_string(index));
  return services_[index];
}

// The wait for running sessions comes first, within the endpoint's linger setting, while the
// sockets are still open. The flag is then tested and set under one lock, so a single caller does
// the teardown; a later or concurrent one returns at once, possibly before that teardown is
// finished.
awaitable<void> VeskExit::Close() {
  co_await common_->WaitSessions();
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return;
    closed_ = true;
  }
  // Wakes the retry pauses, the dispatcher and the purger, which wait on this context, before the
  // sockets they work with go away.
  cancelClose_();
  relay::Close(common_->GetUDPConn());
  relay::Close(common_->GetTCPConn());
  CloseUDPConn();
  onNodeConnect_->close();
  // Marks the endpoint closed (the connect loop ends with "closed", the payer at its next poll),
  // closes the datagram queues and ends the relay UDP tasks.
  co_await common_->Close();
  co_await tasks_.CancelAndWait();
}

// The caller must hold flowsMu_. The key may be a reference to the map entry's own key, as in the
// eviction loop, so it must not be read after the erase.
void VeskExit::retireLocked(const std::string& key) {
  auto it = flows_.find(key);
  if (it == flows_.end()) return;
  // Set before the socket is closed, so the reader that the close wakes sees a wanted end and logs
  // no error.
  it->second->retired = true;
  relay::Close(it->second->conn);
  flows_.erase(it);
}

// Takes flowsMu_ itself, unlike retireLocked. It runs at the end of a served session as well as at
// Close, so flows do not carry over to the next relay connection.
void VeskExit::CloseUDPConn() {
  std::lock_guard lk(flowsMu_);
  for (auto& [key, flow] : flows_) {
    flow->retired = true;
    relay::Close(flow->conn);
  }
  flows_.clear();
}

// Returns when the loop gives up or the exit is closed, and closes the exit either way, so a new
// exit is needed to start again. The geolocation refresher has its own context and is stopped as
// soon as the loop ends.
awaitable<Status> VeskExit::StartReverse(bool reconnect) {
  auto [stopCtx, stop] = WithCancel(Context::Background());
  const auto& filter = common_->IPFilter();
  if (filter && !filter->GetProviders().empty()) {
    tasks_.Spawn(ex_, filter->StartUpdateDataFile(stopCtx), "relay exit geolocation refresher");
  }
  Status st = co_await reverseLoop(reconnect);
  stop();
  co_await Close();
  co_return st;
}

// Closing counts as success; running out of balance is returned as an error, since retrying would
// not help. Other connect failures and failed session setups are retried after a second, whatever
// reconnect says. That flag matters just after a session that was served: true connects again
// without a pause, false ends the loop.
awaitable<Status> VeskExit::reverseLoop(bool reconnect) {
  auto svc = getService(0);
  if (!svc) co_return Fail(svc.error());
  // The exchange makes sure that a single purger runs however often the loop is entered.
  if (!purgerStarted_.exchange(true)) tasks_.Spawn(ex_, purgeFlows(shared_from_this()), "relay exit flow purger");
  for (;;) {
    if (IsClosed()) co_return Status{};
    auto conn = co_await common_->CreateServerConn(true);
    if (!conn) {
      if (conn.error() == ErrClosed() || IsClosed()) co_return Status{};
      log::Printf("Couldn't connect to reverse entry: {}", conn.error());
      if (conn.error().Is(client::ErrInsufficientBalance)) co_return Fail(conn.error());
      // A false result means closeCtx_ ended the pause early, so the loop stops instead of
      // connecting again.
      if (!co_await SleepFor(std::chrono::seconds(1), closeCtx_)) co_return Status{};
      continue;
    }
    auto out = co_await serveRelay(*svc);
    if (out == Outcome::Closed || IsClosed()) co_return Status{};
    if (out == Outcome::Failed) {
      if (!co_await SleepFor(std::chrono::seconds(1), closeCtx_)) co_return Status{};
      continue;
    }
    if (!reconnect || closeCtx_.Done()) co_return Status{};
  }
}

// Serves one relay connection from handshake to end. Failed makes reverseLoop pause and reconnect,
// Served means the session was up and has ended, and Closed means Close came in during the setup.
awaitable<VeskExit::Outcome> VeskExit::serveRelay(const Service& svc) {
  auto self = shared_from_this();
  // The datagram path gets the same counters as the stream pipes, so the payer sees the sum of
  // both.
  if (auto udp = common_->GetUDPConn()) common_->startUDPReaderWriter(udp, std::nullopt, entryToExit_, exitToEntry_);
  if (!svc.UDP.empty()) {
    auto udp = co_await common_->GetServerUDPConn(false);
    if (!udp) {
      log::Println(udp.error().Message());
      co_return Outcome::Failed;
    }
    if (*udp) tasks_.Spawn(ex_, sendPingMsg(*udp, closeCtx_), "relay exit udp ping");
  }

  std::vector<uint32_t> wantTCP = svc.TCP, wantUDP = svc.UDP;
  // Ports are sent as 0 but the lists keep their length: {80, 443} becomes {0, 0}. The length
  // matters because streams name a port by its index, which streamTask looks up in the unchanged
  // local lists.
  if (config_.ReverseRandomPorts) {
    std::fill(wantTCP.begin(), wantTCP.end(), 0);
    std::fill(wantUDP.begin(), wantUDP.end(), 0);
  }
  const std::string raw = CreateRawMetadata(0, wantTCP, wantUDP, "", 0, 0, "", config_.BeneficiaryAddr);

  auto tcp = co_await common_->GetServerTCPConn(false);
  if (!tcp) {
    log::Println(tcp.error().Message());
    co_return Outcome::Failed;
  }
  auto made = mux::Session::Client(ex_, *tcp);
  if (!made) {
    log::Println(made.error().Message());
    co_return Outcome::Failed;
  }
  auto sess = *made;
  // A step that fails gives this session up; its connection is replaced at the next connect.
  auto fail = [&sess](std::string_view what, const Error& e) {
    log::Printf("{} {}", what, e);
    sess->Close();
    return Outcome::Failed;
  };

  // The exit speaks first: it sends its metadata length-prefixed on the first stream and reads the
  // entry's answer, which holds the ports granted, from the same stream. The size limit bounds
  // what the peer can make this side read.
  auto first = co_await sess->OpenStream();
  if (!first) co_return fail("Couldn't open stream to reverse entry:", first.error());
  if (auto w = co_await WriteVarBytes(**first, chain::common::AsBytes(raw)); !w) {
    co_return fail("Couldn't send metadata to reverse entry:", w.error());
  }
  auto answer = co_await ReadVarBytes(**first, MaxServiceMetadataSize);
  if (!answer) co_return fail("Couldn't read reverse metadata:", answer.error());
  auto md = ReadMetadata(std::string_view(reinterpret_cast<const char*>(answer->data()), answer->size()));
  if (!md) co_return fail("Couldn't unmarshal metadata:", md.error());

  std::string ip;
  if (auto hp = SplitHostPort((*tcp)->RemoteAddr()); hp) ip = hp->first;

  // The exit dials its own first public port at the entry and expects the entry to open a stream
  // for that connection. If none arrives before the deadline, the session is given up. The probe
  // runs as a task because this coroutine must accept at the same time.
  if (md->service_tcp_size() > 0) {
    tasks_.Spawn(ex_, reachabilityTest(self, JoinHostPort(ip, md->service_tcp(0))), "relay exit reachability test");
    sess->SetDeadline(Clock::now() + kReachabilityTimeout);
    auto test = co_await sess->AcceptStream();
    if (!test) co_return fail("Couldn't accept stream test conn from reverse entry:", test.error());
    (*test)->Close();
    // Without lifting the deadline, the later AcceptStream calls in handleSession would fail once
    // it passed.
    sess->SetDeadline(std::nullopt);
  }

  // Both callbacks hold the session by shared_ptr, so it stays alive for as long as either of them
  // is kept.
  PaymentSession ps{.openStream = [sess]() -> awaitable<Result<std::shared_ptr<Conn>>> {
                      auto s = co_await sess->OpenStream();
                      if (!s) co_return Fail(s.error());
                      co_return std::shared_ptr<Conn>(*s);
                    },
                    .closeSession = [sess] { sess->Close(); }};
  auto pay = co_await openPaymentStream(ps);
  if (!pay) co_return fail("Couldn't open payment stream:", pay.error());
  {
    // Stream and receiver change together under payMu_, so the payer cannot pair a new stream with
    // the previous session's receiver.
    std::lock_guard lk(payMu_);
    paymentStream_ = *pay;
    paymentReceiver_ = common_->GetPaymentReceiver();
  }

  {
    std::lock_guard lk(mu_);
    // Close may have run during the awaits above, and it does not know this session, so the
    // session is closed here. Checking and publishing under one lock keeps a closed exit from
    // announcing new ports.
    if (closed_) {
      sess->Close();
      co_return Outcome::Closed;
    }
    reverseIP_ = ip;
    reverseTCP_ = AsVector(md->service_tcp());
    reverseUDP_ = AsVector(md->service_udp());
  }
  // Fired after the address and ports are published, so whoever it wakes can read them through the
  // getters.
  onNodeConnect_->receive();

  // The read queue outlives the relay sockets, so one dispatcher serves every relay session.
  if (!svc.UDP.empty() && !dispatcherStarted_.exchange(true)) {
    dispatchersStarted_++;
    tasks_.Spawn(ex_, readUDP(self), "relay exit udp dispatcher");
  }
  // One payer serves the successive sessions: it asks the getter for the current stream and
  // receiver rather than being tied to one. The getter's copy of self also keeps alive the paid
  // counters that k points to.
  if (!payerStarted_.exchange(true)) {
    PaymentCounters k{.entryToExit = entryToExit_.get(),
                      .exitToEntry = exitToEntry_.get(),
                      .entryToExitPaid = &entryToExitPaid_,
                      .exitToEntryPaid = &exitToEntryPaid_};
    PaymentStreamGetter getter = [self]() -> awaitable<Result<PaymentTarget>> {
      PaymentTarget t;
      {
        std::lock_guard lk(self->payMu_);
        t = PaymentTarget{self->paymentStream_, self->paymentReceiver_};
      }
      co_return t;
    };
    tasks_.Spawn(ex_,
                 startPayment(*common_, k, config_.ReverseTrickletFee, config_.MinReverseTrickletFee,
                              config_.ReverseTrickletFeeRatio, std::move(getter), payerTiming_),
                 "relay exit payer");
  }

  // Returns when the session yields no more streams. Closing both relay sockets and the flows
  // afterwards leaves nothing of this connection for the next round to reuse.
  co_await handleSession(self, sess);

  relay::Close(*tcp);
  relay::Close(common_->GetUDPConn());
  CloseUDPConn();
  co_return Outcome::Served;
}

// The unnamed shared_ptr parameter, here and in the other tasks, lives in the coroutine frame and
// keeps the exit alive across suspensions. A failed dial is not reported here; serveRelay notices
// it when no test stream arrives.
awaitable<void> VeskExit::reachabilityTest(std::shared_ptr<VeskExit> /*self*/, std::string addr) {
  auto c = co_await TcpConn::Dial(addr, kReachabilityTimeout);
  if (!c) co_return;
  // Holds the connection open so that the entry has time to accept it and open its stream. Closing
  // the exit cuts the wait short.
  co_await SleepFor(kReachabilityTimeout, closeCtx_);
  relay::Close(*c);
}

awaitable<void> VeskExit::handleSession(std::shared_ptr<VeskExit> self, std::shared_ptr<mux::Session> sess) {
  for (;;) {
    auto s = co_await sess->AcceptStream();
    if (!s) {
      log::Printf("Couldn't accept stream: {}", s.error());
      sess->Close();
      co_return;
    }
    // Streams are handled in tasks of their own, so a slow local dial does not hold up the next
    // accept.
    tasks_.Spawn(ex_, streamTask(self, *s), "relay exit stream");
  }
}

awaitable<void> VeskExit::streamTask(std::shared_ptr<VeskExit> /*self*/, std::shared_ptr<mux::Stream> stream) {
  auto end = [&stream](const Error& e) {
    log::Println(e.Message());
    stream->Close();
  };
  auto md = co_await readStreamMetadata(*stream);
  if (!md) {
    end(Errorf("read stream metadata error: {}", md.error()));
    co_return;
  }
  if (md->is_payment()) {
    // An exit that does not sell takes no payments: what comes is read and dropped.
    while (co_await ReadVarBytes(*stream, MaxPaymentMsgSize)) {
    }
    stream->Close();
    co_return;
  }
  // The low byte alone selects the service, so an id of 256 counts as 0. An index past the list is
  // refused by getService.
  auto svc = getService(md->service_id() & 0xff);
  if (!svc) {
    end(svc.error());
    co_return;
  }
  const uint32_t port = md->port_id();
  bool isTCP = false;
  uint32_t target = 0;
  // Port ids run through the TCP list and on into the UDP list. With TCP {80, 443} and UDP {53},
  // id 1 gives TCP 443, id 2 gives UDP 2 - 2 = 0, which is 53, and id 3 is invalid. The
  // subtraction cannot wrap, since this point is passed only when port is at least the TCP size.
  if (port < svc->TCP.size()) {
    isTCP = true;
    target = svc->TCP[port];
  } else if (port - svc->TCP.size() < svc->UDP.size()) {
    target = svc->UDP[port - svc->TCP.size()];
  } else {
    end(Errorf("invalid portId: {}", port));
    co_return;
  }
  std::string host = "127.0.0.1";
  // A configured address for the local service's name replaces loopback; an empty one leaves it in
  // place.
  if (auto it = config_.Services.find(svc->Name); it != config_.Services.end() && !it->second.Address.empty()) {
    host = it->second.Address;
  }
  const std::string addr = JoinHostPort(host, static_cast<uint16_t>(target));
  std::shared_ptr<Conn> local;
  if (isTCP) {
    auto c = co_await TcpConn::Dial(addr, std::chrono::seconds(std::max<int32_t>(config_.DialTimeout, 0)));
    if (!c) {
      end(c.error());
      co_return;
    }
    local = *c;
  } else {
    auto u = SystemUDPConn::Dial(ex_, addr);
    if (!u) {
      end(u.error());
      co_return;
    }
    local = std::make_shared<UDPTargetConn>(*u);
  }
  std::shared_ptr<Conn> remote = stream;
  auto common = common_;
  // Each pipe holds what it counts into, so it never outlives its counter.
  auto run = [](std::shared_ptr<Common> c, std::shared_ptr<Conn> dst, std::shared_ptr<Conn> src,
                std::shared_ptr<std::atomic<uint64_t>> counter) -> awaitable<void> {
    // The lambda captures nothing on purpose: parameters are kept in the coroutine frame, while
    // captures would be lost with the lambda object when streamTask returns.
    co_await c->pipe(dst, src, counter.get());
  };
  // One pipe per direction, with its own counter. A pipe closes both ends when its source ends,
  // which also brings the opposite one to an end. streamTask returns right away and leaves the
  // connections to the pipes.
  tasks_.Spawn(ex_, run(common, local, remote, entryToExit_), "relay exit pipe in");
  tasks_.Spawn(ex_, run(common, remote, local, exitToEntry_), "relay exit pipe out");
}

// Finds the flow for a connection ID or opens one. The lock is held throughout, so lookup,
// eviction and insertion are one step and an ID cannot get two sockets.
Result<std::shared_ptr<VeskExit::Flow>> VeskExit::getServiceConn(std::array<uint8_t, 2> connID, uint8_t serviceIndex,
                                                                 uint8_t portIndex) {
  // The ID is read low byte first: {0x34, 0x12} becomes 0x1234, so the key is "4660".
  const std::string key = std::to_string(static_cast<uint16_t>(connID[0] | (connID[1] << 8)));
  std::lock_guard lk(flowsMu_);
  if (auto it = flows_.find(key); it != flows_.end()) {
    it->second->Touch();
    return it->second;
  }
  auto svc = getService(serviceIndex);
  if (!svc) {
    log::Println(svc.error().Message());
    return Fail(svc.error());
  }
  // This index counts within the UDP list alone, unlike a stream's port id, which counts past the
  // TCP ports first.
  if (portIndex >= svc->UDP.size()) return Fail(Errorf("UDP portID {} out of range", portIndex));
  const uint32_t port = svc->UDP[portIndex];
  auto sock = SystemUDPConn::Dial(ex_, JoinHostPort("127.0.0.1", static_cast<uint16_t>(port)));
  if (!sock) {
    log::Printf("Couldn't connect to local UDP port {} with error: {}", port, sock.error());
    return Fail(sock.error());
  }
  const int bufSize = services_[serviceIndex].UDPBufferSize;
  (*sock)->SetWriteBuffer(bufSize);
  (*sock)->SetReadBuffer(bufSize);

  // A full table gives the least recently used flow's socket up first.
  while (flows_.size() >= maxFlows_) {
    // Eviction goes by last use, not by age. It sits in a loop because SetFlowLimitsForTest can
    // lower the limit below the current size, and then several flows have to go.
    auto oldest = std::min_element(flows_.begin(), flows_.end(), [](const auto& a, const auto& b) {
      return a.second->lastUsed.load() < b.second->lastUsed.load();
    });
    retireLocked(oldest->first);
  }
  auto flow = std::make_shared<Flow>();
  flow->conn = *sock;
  flow->created = Clock::now();
  flow->Touch();
  flows_[key] = flow;
  // The reader gets the four header bytes of the datagram that opened the flow and puts them in
  // front of each reply, so the entry can match replies to the connection.
  tasks_.Spawn(ex_,
               flowReader(shared_from_this(), key, flow, {connID[0], connID[1], serviceIndex, portIndex},
                          static_cast<std::size_t>(bufSize)),
               "relay exit flow reader");
  return flow;
}

awaitable<void> VeskExit::flowReader(std::shared_ptr<VeskExit> /*self*/, std::string key, std::shared_ptr<Flow> flow,
                                     std::array<uint8_t, 4> prefix, std::size_t bufSize) {
  auto& out = common_->GetServerUDPWriteChan();
  // Payloads are read in behind room for the prefix, so a 100-byte reply becomes a datagram of
  // UDPPrefixSize + 100 bytes. What is sent is a copy, because the buffer is reused for the next
  // read.
  Bytes buf(UDPPrefixSize + bufSize);
  for (;;) {
    auto r = co_await flow->conn->ReadFromUDP(MutSpan(buf.data() + UDPPrefixSize, bufSize));
    if (!r) {
      if (!flow->retired) log::Printf("Couldn't receive data from service: {}", r.error());
      break;
    }
    flow->Touch();
    Bytes dg(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(UDPPrefixSize + r->n));
    std::copy(prefix.begin(), prefix.end(), dg.begin());
    // A failed send means that the write queue is closed, so there is nowhere left to deliver
    // replies.
    if (!co_await out.Send(std::move(dg))) break;
  }
  relay::Close(flow->conn);
  std::lock_guard lk(flowsMu_);
  // Only this flow's own entry: a newer socket may already serve the key.
  if (auto it = flows_.find(key); it != flows_.end() && it->second == flow) flows_.erase(it);
}

awaitable<void> VeskExit::readUDP(std::shared_ptr<VeskExit> /*self*/) {
  auto& in = common_->GetServerUDPReadChan();
  while (!IsClosed()) {
    // Waits for the close signal and the queue together; index 0 means the signal came first.
    // Without it an idle queue could hold the task past cancelClose_.
    auto r = co_await (closeCtx_.Wait() || in.Receive());
    if (r.index() == 0) co_return;
    auto& dg = std::get<1>(r);
    if (!dg) co_return;
    // Not a datagram of any flow: dropped, the flows go on.
    if (dg->size() < UDPPrefixSize) {
      log::Println("empty udp packet received");
      continue;
    }
    // Bytes 0 and 1 are the connection ID, 2 the service index and 3 the UDP port index. A
    // datagram that consists of the prefix alone passes the size check and is sent on as an empty
    // one.
    auto flow = getServiceConn({(*dg)[0], (*dg)[1]}, (*dg)[2], (*dg)[3]);
    if (!flow) {
      log::Printf("get service conn error: {}", flow.error());
      continue;
    }
    auto w = co_await (*flow)->conn->WriteMsgUDP(ByteSpan(dg->data() + UDPPrefixSize, dg->size() - UDPPrefixSize),
                                                 {}, std::nullopt);
    // A failed write is logged and the flow stays in the table; its reader or the purger removes
    // it.
    if (!w) log::Printf("Couldn't send data to service: {}", w.error());
  }
}

awaitable<void> VeskExit::purgeFlows(std::shared_ptr<VeskExit> /*self*/) {
  // A timeout of 0 or below turns the lifetime limit off, leaving the idle limit.
  const auto lifetime = std::chrono::seconds(std::max<int32_t>(config_.UDPTimeout, 0));
  while (co_await SleepFor(std::chrono::seconds(1), closeCtx_)) {
    const auto now = Clock::now();
    // Taken after the pause and released at the end of the pass, so the lock is not held across a
    // suspension.
    std::lock_guard lk(flowsMu_);
    std::vector<std::string> stale;
    for (const auto& [key, flow] : flows_) {
      // Lifetime counts from creation regardless of traffic: with a timeout of 60, a flow used at
      // second 59 is still retired by the first pass at or after second 60. The next datagram with
      // its ID then opens a new socket.
      const bool expired = lifetime.count() > 0 && now - flow->created >= lifetime;
      const bool idle = Ticks(now) - flow->lastUsed.load() >=
                        std::chrono::duration_cast<Clock::duration>(flowIdle_).count();
      if (expired || idle) stale.push_back(key);
    }
    // Retired in a second step because retireLocked erases from flows_, which would invalidate the
    // iterator of the loop above.
    for (const auto& key : stale) retireLocked(key);
  }
}

}  // namespace karvel::relay
