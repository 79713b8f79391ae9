// The reverse exit against a small relay stand-in on loopback: the relay handshake in the
// accepting role, the multiplexer's server side, the service exchange with real public TCP ports
// whose connections arrive as streams, the payment stream, and raw datagrams both ways on the
// relay UDP socket. The exit's multi-client and wallet come from a local world; the stand-in is
// preset as the exit's relay, so no discovery runs.
#include "base/eventually_test.h"
#include "relay/exit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "base/log.h"
#include "client/errors.h"
#include "relay/localworld_test.h"
#include "relay/testutil_test.h"

namespace karvel::relay {
namespace {

using namespace std::chrono_literals;
using testutil::EchoTCP;
using testutil::EchoUDP;
using testutil::LocalWorld;

// Log lines, for the messages the exit reports.
struct LogTap {
  // Log lines can arrive from the runtime's threads while the test thread searches in Has, so both
  // sides take this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink captures this object by pointer, so the destructor has to remove it before the
  // members go.
  LogTap() {
    log::SetSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~LogTap() { log::SetSink(nullptr); }
  // Matches a substring of any line logged since construction. Lines are never dropped, so a hit
  // may come from any earlier step of the test.
  bool Has(std::string_view text) {
    std::lock_guard lk(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// ---- the relay stand-in ----

class StandIn : public std::enable_shared_from_this<StandIn> {
 public:
  static std::shared_ptr<StandIn> Start(Executor ex, std::string host) {
    auto acct = chain::vault::NewAccount();
    EXPECT_TRUE(acct);
    auto s = std::shared_ptr<StandIn>(new StandIn(ex, host, *acct));
    auto ln = TcpListener::Listen(ex, JoinHostPort(host, 0));
    EXPECT_TRUE(ln);
    s->listener_ = std::move(*ln);
    auto sock = SystemUDPConn::Listen(ex, JoinHostPort(host, 0));
    EXPECT_TRUE(sock);
    // The port is read from the plain socket here, before the encrypting wrapper takes it over.
    s->udpPort_ = (*sock)->LocalEndpoint().port();
    s->udp_ = *NewEncryptUDPConn(*sock);
    // From here on SendToExit and RecvFromExit work: they only touch the queues of common_, and
    // these tasks carry the datagrams to and from the socket.
    s->common_->startUDPReaderWriter(s->udp_);
    s->tasks_.Spawn(ex, s->acceptLoop(s));
    return s;
  }

  // Needs the listener and UDP port that Start sets up. The address is the hex form of the public
  // key of common_, the same endpoint that later performs the handshake in serve.
  std::shared_ptr<Node> AsNode() const {
    auto md = std::make_shared<pb::ServiceMetadata>();
    md->set_ip(host_);
    md->set_tcp_port(listener_->Port());
    md->set_udp_port(udpPort_);
    md->set_price("0");
    auto n = std::make_shared<Node>();
    n->Metadata = md;
    n->Address = chain::common::HexEncode(common_->PublicKey());
    return n;
  }

  // Public TCP connections are forwarded as streams unless this is off.
  std::atomic<bool> forward{true};
  // Written by the serving tasks and polled by the test thread. A session counts once its
  // handshake is done, even if the service exchange after it fails, so retries of the exit show up
  // here.
  std::atomic<int> sessions{0}, paymentStreams{0};

  // Returns a copy, since serve appends from another thread. There is one entry per completed
  // service request, over all sessions.
  std::vector<pb::ServiceMetadata> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<uint32_t> PublicTCP() {
    std::lock_guard lk(mu_);
    return publicTCP_;
  }
  std::vector<uint32_t> PublicUDP() {
    std::lock_guard lk(mu_);
    return publicUDP_;
  }

  // A stream to the exit, as the relay opens one for an inbound connection.
  awaitable<std::shared_ptr<mux::Stream>> OpenStream(uint32_t portID) {
    std::shared_ptr<mux::Session> s;
    {
      // The pointer is copied out so that the mutex is not held across the co_await calls below,
      // during which serve or DropSession may need it.
      std::lock_guard lk(mu_);
      s = current_;
    }
    if (!s) throw std::runtime_error("no relay session");
    auto st = co_await s->OpenStream();
    if (!st) throw std::runtime_error(st.error().Message());
    // The metadata has to be the first thing on the stream: the exit reads it to pick the local
    // port before it joins the stream to a connection. Failures throw, so a caller that gets a
    // result has a stream ready for payload.
    pb::StreamMetadata md;
    md.set_port_id(portID);
    if (auto w = co_await writeStreamMetadata(**st, md); !w) throw std::runtime_error(w.error().Message());
    co_return *st;
  }

  // Ends the current relay session, as a relay that goes away does.
  void DropSession() {
    std::shared_ptr<mux::Session> s;
    std::vector<std::shared_ptr<TcpListener>> pubs;
    {
      std::lock_guard lk(mu_);
      // Moving the pointer out leaves current_ null, so OpenStream reports "no relay session"
      // until serve installs the next one, and a repeated call finds nothing to close.
      s = std::move(current_);
      pubs.swap(publics_);
    }
    // Closing happens outside the lock. The main listener and the relay UDP socket stay open,
    // which is what lets the exit connect to the same node again.
    for (auto& p : pubs) p->Close();
    if (s) s->Close();
  }

  // Raw datagrams on the relay UDP socket, to and from the exit.
  awaitable<void> SendToExit(Bytes dg) { co_await common_->GetServerUDPWriteChan().Send(std::move(dg)); }
  // Gives the whole datagram including its 4-byte flow prefix, or nullopt when the limit passes
  // first. Index 1 of the result means that the timer won.
  awaitable<std::optional<Bytes>> RecvFromExit(std::chrono::milliseconds limit = 10s) {
    auto r = co_await (common_->GetServerUDPReadChan().Receive() || SleepFor(limit));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(r);
  }

  awaitable<void> Close() {
    // The order matters: no new connections first, then the end of the current session, so that
    // the loops in serve and publicAccept run out. The tasks use common_, so it is closed only
    // after all of them have been waited for.
    listener_->Close();
    DropSession();
    udp_->Close();
    co_await tasks_.CancelAndWait();
    co_await common_->Close();
  }

 private:
  StandIn(Executor ex, std::string host, chain::vault::Account acct)
      : ex_(ex), host_(std::move(host)), common_(std::make_unique<Common>(ex, acct, pb::ENCRYPTION_NONE, true)) {}

  awaitable<void> acceptLoop(std::shared_ptr<StandIn> self) {
    for (;;) {
      auto c = co_await listener_->Accept();
      if (!c) co_return;
      tasks_.Spawn(ex_, serve(self, *c));
    }
  }

  // One relay session from handshake to end: the first stream carries the service request and its
  // answer, every later stream from the exit goes to exitStream. An error before the answer just
  // ends the task.
  awaitable<void> serve(std::shared_ptr<StandIn> self, std::shared_ptr<Conn> raw) {
    auto w = co_await common_->wrapConn(raw, std::nullopt);
    // Measurement connections stop here, before the counter below, so sessions counts relay
    // sessions only.
    if (!w || w->peer.is_measurement()) {
      raw->Close();
      co_return;
    }
    auto sess = *mux::Session::Server(ex_, w->conn);
    sessions++;
    auto first = co_await sess->AcceptStream();
    if (!first) co_return;
    auto req = co_await ReadVarBytes(**first, MaxServiceMetadataSize);
    if (!req) co_return;
    auto md = ReadMetadata(std::string_view(reinterpret_cast<const char*>(req->data()), req->size()));
    if (!md) co_return;
    std::vector<uint32_t> tcpPorts, udpPorts;
    std::vector<std::shared_ptr<TcpListener>> pubs;
    // Only the number of requested ports matters, not their values: each gets a listener on a port
    // the system chooses. Its index i becomes the port id on the forwarded streams, so the first
    // TCP port is id 0.
    for (int i = 0; i < md->service_tcp_size(); ++i) {
      auto ln = TcpListener::Listen(ex_, JoinHostPort(host_, 0));
      if (!ln) co_return;
      tcpPorts.push_back((*ln)->Port());
      pubs.push_back(std::shared_ptr<TcpListener>(std::move(*ln)));
      tasks_.Spawn(ex_, publicAccept(self, pubs.back(), static_cast<uint32_t>(i), sess));
    }
    // Datagrams are exchanged on the relay socket directly; these only name the ports.
    for (int i = 0; i < md->service_udp_size(); ++i) udpPorts.push_back(41000 + static_cast<uint32_t>(i));
    {
      // Published before the answer is written: the exit can finish connecting only after that
      // answer, so a test that has seen the connect notification finds the request, the ports and
      // the session in place. The port lists are replaced for each session, while requests_ grows.
      std::lock_guard lk(mu_);
      requests_.push_back(*md);
      publicTCP_ = tcpPorts;
      publicUDP_ = udpPorts;
      current_ = sess;
      for (auto& p : pubs) publics_.push_back(p);
    }
    auto answer = CreateRawMetadata(0, tcpPorts, udpPorts, "", 0, 0, "", "");
    if (!co_await WriteVarBytes(**first, chain::common::AsBytes(answer))) co_return;
    for (;;) {
      // Accepting fails once the session is closed by either side, and that is the normal way out
      // of this loop.
      auto s = co_await sess->AcceptStream();
      if (!s) break;
      tasks_.Spawn(ex_, exitStream(self, *s));
    }
    // Needed when the exit ends the session, since DropSession has not closed the public listeners
    // then.
    for (auto& p : pubs) p->Close();
  }

  awaitable<void> exitStream(std::shared_ptr<StandIn> /*self*/, std::shared_ptr<mux::Stream> s) {
    auto md = co_await readStreamMetadata(*s);
    if (md && md->is_payment()) {
      paymentStreams++;
      // Payment messages are read and discarded until the stream ends, so the stream stays open
      // for as long as the exit uses it. Streams of another kind are closed at once.
      while (co_await ReadVarBytes(*s, MaxPaymentMsgSize)) {
      }
    }
    s->Close();
  }

  // Plays the public side of one TCP port: every accepted connection becomes a new stream labelled
  // with portID. Failing to open or label a stream costs only that connection; the loop ends when
  // the listener is closed.
  awaitable<void> publicAccept(std::shared_ptr<StandIn> self, std::shared_ptr<TcpListener> ln, uint32_t portID,
                               std::shared_ptr<mux::Session> sess) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      if (!forward) continue;  // held, never forwarded
      auto st = co_await sess->OpenStream();
      if (!st) {
        (*c)->Close();
        continue;
      }
      // Sent before the copy tasks start, or client bytes could reach the exit ahead of the
      // metadata and be parsed as such.
      pb::StreamMetadata md;
      md.set_port_id(portID);
      if (!co_await writeStreamMetadata(**st, md)) {
        (*c)->Close();
        continue;
      }
      // One task per direction, both holding the same pair of connections.
      tasks_.Spawn(ex_, copy(self, *st, *c));
      tasks_.Spawn(ex_, copy(self, *c, *st));
    }
  }

  static awaitable<void> copy(std::shared_ptr<StandIn> /*self*/, std::shared_ptr<Conn> dst, std::shared_ptr<Conn> src) {
    // Whichever direction ends first closes both connections, which makes the opposite copy end as
    // well. A half-closed connection is therefore not kept open.
    co_await copyBuffer(*dst, *src, nullptr);
    dst->Close();
    src->Close();
  }

  Executor ex_;
  std::string host_;
  std::unique_ptr<Common> common_;
  std::unique_ptr<TcpListener> listener_;
  std::shared_ptr<EncryptUDPConn> udp_;
  uint16_t udpPort_ = 0;
  // Guards the request list, the port lists, the current session and the public listeners, which
  // serving tasks write and the test thread reads.
  std::mutex mu_;
  std::vector<pb::ServiceMetadata> requests_;
  std::vector<uint32_t> publicTCP_, publicUDP_;
  std::shared_ptr<mux::Session> current_;
  std::vector<std::shared_ptr<TcpListener>> publics_;
  TaskGroup tasks_;
};

// Builds the 4-byte prefix with the low byte of the flow id first: flow 0x0302, service 0, port 0
// gives 02 03 00 00, followed by the payload.
Bytes Datagram(uint16_t flow, uint8_t service, uint8_t port, std::string_view payload) {
  Bytes b{static_cast<uint8_t>(flow & 0xff), static_cast<uint8_t>(flow >> 8), service, port};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// With from = 4 this skips the flow prefix. from must not exceed the size, because the subtraction
// is unsigned.
std::string Text(const Bytes& b, std::size_t from = 0) {
  return std::string(reinterpret_cast<const char*>(b.data()) + from, b.size() - from);
}

// Does a single read of at most 256 bytes, which may be less than the peer sent. Timeouts and
// errors come back as text in angle brackets, so a test can compare one string for every outcome.
awaitable<std::string> ReadSome(Conn& c) {
  std::array<uint8_t, 256> buf{};
  auto r = co_await (c.Read(asio::buffer(buf)) || SleepFor(10s));
  if (r.index() == 1) co_return "<timeout>";
  auto& n = std::get<0>(r);
  if (!n) co_return "<" + n.error().Message() + ">";
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

// msg is taken by value because the write buffer points into it while the coroutine is suspended.
awaitable<std::string> RoundTrip(Conn& c, std::string msg) {
  auto w = co_await c.Write(asio::buffer(msg));
  if (!w) co_return "<" + w.error().Message() + ">";
  co_return co_await ReadSome(c);
}

// ---- the rig: local world, stand-in relay, local services and one exit ----

struct Rig {
  // Declared first and so destroyed last: the sockets, the relay and the exit below run on its
  // runtime.
  LocalWorld w;
  std::shared_ptr<StandIn> relay;
  std::shared_ptr<TcpListener> tcpService;
  std::shared_ptr<SystemUDPConn> udpService;
  std::shared_ptr<VeskExit> exit;
  std::promise<Status> done;
  // Must follow done, whose future it takes during member initialization.
  std::future<Status> result = done.get_future();
  // True while the result of StartReverse is still to be collected; Finish waits for the future
  // only then.
  bool started = false;

  // Most settings the rig depends on are overwritten in cfg, while a price limit given by the
  // caller is kept. The local services come up before the exit because their ports go into its
  // Service.
  explicit Rig(ExitConfiguration cfg = {}, bool withUDP = true, bool withTCP = true) {
    relay = StandIn::Start(w.rt.GetExecutor(), "127.0.0.7");
    tcpService = std::shared_ptr<TcpListener>(*TcpListener::Listen(w.rt.GetExecutor(), "127.0.0.1:0"));
    udpService = *SystemUDPConn::Listen(w.rt.GetExecutor(), "127.0.0.1:0");
    Spawn(w.rt.GetExecutor(), EchoTCP(tcpService));
    Spawn(w.rt.GetExecutor(), EchoUDP(udpService));
    Service svc{.Name = "session"};
    if (withTCP) svc.TCP = {tcpService->Port()};
    if (withUDP) svc.UDP = {udpService->LocalEndpoint().port()};
    cfg.Reverse = true;
    cfg.ReverseRandomPorts = true;
    if (cfg.ReverseMaxPrice.empty()) cfg.ReverseMaxPrice = "1";
    cfg.DialTimeout = 5;
    cfg.SeedRPCServerAddr = w.net->SeedURLs();
    auto e = w.rt.RunBlocking(NewVeskExit({svc}, testutil::NewWallet(w.net->SeedURLs()), nullptr, &cfg));
    EXPECT_TRUE(e) << e.error().Message();
    exit = *e;
    exit->Endpoint().SetRemoteNode(relay->AsNode());
  }

  // Call once per rig: the promise can be fulfilled only once. With reconnect on, the loop goes on
  // after a lost session, so the result normally arrives after Close.
  void Start() {
    started = true;
    asio::co_spawn(w.rt.MakeStrand(), exit->StartReverse(true),
                   [this](std::exception_ptr ep, Status st) {
                     // An exception becomes a failed Status, otherwise it would be lost and the
                     // test would see a plain result.
                     if (ep) st = Fail("StartReverse threw");
                     done.set_value(std::move(st));
                   });
  }

  // Waits up to 20 seconds for a connect notification; false means a timeout or that the notifier
  // itself returned false.
  bool NextConnect() {
    return w.rt.RunBlocking([](VeskExit& e) -> awaitable<bool> {
      auto r = co_await (e.GetOnNodeConnect().Next() || SleepFor(20s));
      co_return r.index() == 0 && std::get<0>(r);
    }(*exit));
  }

  Status Finish() {
    // Closing comes first, since the reconnecting loop would otherwise keep running through the
    // whole wait below.
    w.rt.RunBlocking(exit->Close());
    if (!started) return {};
    if (result.wait_for(20s) != std::future_status::ready) return Fail("StartReverse did not return");
    // Cleared before get, which may be called on a future only once. The destructor calls Finish
    // again and then returns early.
    started = false;
    return result.get();
  }

  ~Rig() {
    // The exit is shut down before the relay, so it does not start reconnecting to a relay that is
    // going away.
    if (exit) Finish();
    w.rt.RunBlocking(relay->Close());
    tcpService->Close();
    udpService->Close();
  }
};

// ---- tests ----

TEST(RelayExit, ServiceExchangePublicPortsAndStreamsByPortId) {
  // Declared before the rig so that it outlives it: lines logged while the rig shuts down still
  // reach a live sink.
  LogTap tap;
  Rig r;
  r.Start();
  ASSERT_TRUE(r.NextConnect());
  // Random ports: one zero per local port; the public ports are exactly the relay's answer.
  auto reqs = r.relay->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(std::vector<uint32_t>(reqs[0].service_tcp().begin(), reqs[0].service_tcp().end()),
            std::vector<uint32_t>{0});
  EXPECT_EQ(std::vector<uint32_t>(reqs[0].service_udp().begin(), reqs[0].service_udp().end()),
            std::vector<uint32_t>{0});
  EXPECT_EQ(r.exit->GetReverseTCPPorts(), r.relay->PublicTCP());
  EXPECT_EQ(r.exit->GetReverseUDPPorts(), r.relay->PublicUDP());
  EXPECT_EQ(r.exit->GetReverseIP(), "127.0.0.7");
  EXPECT_TRUE(Eventually([&] { return r.relay->paymentStreams.load() == 1; }));

  // A connection to the public port reaches the local TCP service.
  auto viaPublic = r.w.rt.RunBlocking([](uint32_t port) -> awaitable<std::string> {
    auto c = co_await TcpConn::Dial(JoinHostPort("127.0.0.7", static_cast<uint16_t>(port)), 5s);
    if (!c) co_return "<" + c.error().Message() + ">";
    auto got = co_await RoundTrip(**c, "hello");
    (*c)->Close();
    co_return got;
  }(r.relay->PublicTCP().at(0)));
  EXPECT_EQ(viaPublic, "hello");

  // port_id: TCP ports first, then UDP ports; beyond both only that stream ends.
  struct Case {
    // The service has one TCP and one UDP port, so id 0 is the TCP echo (abc), id 1 the UDP echo
    // (re:abc) and id 2 lies past the end. Asking for id 0 again at the end shows that the session
    // survived the bad id.
    uint32_t port;
    std::string want;
  } cases[] = {{0, "abc"}, {1, "re:abc"}, {2, "<EOF>"}, {0, "abc"}};
  for (const auto& c : cases) {
    auto got = r.w.rt.RunBlocking([](StandIn& relay, uint32_t port) -> awaitable<std::string> {
      auto s = co_await relay.OpenStream(port);
      auto g = co_await RoundTrip(*s, "abc");
      s->Close();
      co_return g;
    }(*r.relay, c.port));
    // Here "<EOF>" stands for any bracketed text from RoundTrip; the exact error is not compared.
    if (c.want == "<EOF>") {
      EXPECT_TRUE(got.starts_with("<")) << "port " << c.port << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << "port " << c.port;
    }
  }
  EXPECT_TRUE(tap.Has("invalid portId: 2"));
  EXPECT_EQ(r.relay->sessions.load(), 1);
  EXPECT_TRUE(r.Finish());
}

TEST(RelayExit, DatagramFlowsGetTheirOwnSocketsAndAShortDatagramIsDropped) {
  LogTap tap;
  Rig r;
  r.Start();
  ASSERT_TRUE(r.NextConnect());
  auto answers = r.w.rt.RunBlocking([](StandIn& relay) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Sent one at a time, each answer awaited before the next datagram, so the order of the
    // answers is fixed. The 3-byte datagram is too short for a prefix and gets no answer, so it is
    // not waited for.
    for (auto dg : {Datagram(1, 0, 0, "a"), Datagram(0x0302, 0, 0, "b"), Datagram(1, 0, 0, "c"), Bytes{1, 0, 0},
                    Datagram(0x0302, 0, 0, "d")}) {
      co_await relay.SendToExit(dg);
      if (dg.size() < 4) continue;
      auto a = co_await relay.RecvFromExit();
      out.push_back(a ? testutil::ToHex(ByteSpan(a->data(), 4)) + " " + Text(*a, 4) : "<none>");
    }
    co_return out;
  }(*r.relay));
  // Each answer carries its own flow's prefix; a flow's later datagrams reuse its socket.
  EXPECT_EQ(answers, (std::vector<std::string>{"01000000 re:a", "02030000 re:b", "01000000 re:c", "02030000 re:d"}));
  // Five datagrams but two flow ids, 1 and 0x0302, hence two sockets.
  EXPECT_EQ(r.exit->NumFlows(), 2u);
  EXPECT_TRUE(tap.Has("empty udp packet received"));
  EXPECT_FALSE(r.exit->IsClosed());
  EXPECT_GT(r.exit->BytesEntryToExit(), 0u);
  EXPECT_GT(r.exit->BytesExitToEntry(), 0u);

  // A port index beyond the service's UDP ports opens nothing.
  r.w.rt.RunBlocking(r.relay->SendToExit(Datagram(9, 0, 5, "x")));
  // The only UDP port has index 0, so 5 is refused. The log is polled because the dispatcher
  // handles the datagram after SendToExit has returned.
  EXPECT_TRUE(Eventually([&] { return tap.Has("get service conn error: UDP portID 5 out of range"); }));
  EXPECT_EQ(r.exit->NumFlows(), 2u);
  EXPECT_TRUE(r.Finish());
}

TEST(RelayExit, FlowSocketsAreCappedAndClosedWhenIdle) {
  Rig r;
  // Set before Start so the limits hold from the first flow on. The idle time has to be long
  // enough for all three exchanges and the count after them to finish before a flow expires.
  r.exit->SetFlowLimitsForTest(1500ms, 2);
  r.Start();
  ASSERT_TRUE(r.NextConnect());
  auto answered = r.w.rt.RunBlocking([](StandIn& relay) -> awaitable<int> {
    int n = 0;
    // Awaiting each answer makes the order of use certain: when flow 3 arrives at the limit of 2,
    // flow 1 is the least recently used.
    for (uint16_t flow : {1, 2, 3}) {
      co_await relay.SendToExit(Datagram(flow, 0, 0, "x"));
      if (co_await relay.RecvFromExit()) ++n;
    }
    co_return n;
  }(*r.relay));
  EXPECT_EQ(answered, 3);
  // The third flow evicted the least recently used one.
  EXPECT_EQ(r.exit->NumFlows(), 2u);
  // Idle flows are closed.
  EXPECT_TRUE(Eventually([&] { return r.exit->NumFlows() == 0; }));
  EXPECT_TRUE(r.Finish());
}

TEST(RelayExit, ARelaySessionEndClosesFlowSocketsAndTheNextSessionReusesTheDispatcher) {
  Rig r;
  r.Start();
  ASSERT_TRUE(r.NextConnect());
  auto first = r.w.rt.RunBlocking([](StandIn& relay) -> awaitable<std::optional<Bytes>> {
    co_await relay.SendToExit(Datagram(7, 0, 0, "one"));
    co_return co_await relay.RecvFromExit();
  }(*r.relay));
  ASSERT_TRUE(first);
  EXPECT_EQ(r.exit->NumFlows(), 1u);

  r.relay->DropSession();
  // The exit connects again; the session before it left no socket behind.
  ASSERT_TRUE(r.NextConnect());
  // Was 1 before the drop. The same flow id 7 is used again below and needs a new socket.
  EXPECT_EQ(r.exit->NumFlows(), 0u);
  EXPECT_EQ(r.relay->sessions.load(), 2);
  auto second = r.w.rt.RunBlocking([](StandIn& relay) -> awaitable<std::optional<Bytes>> {
    co_await relay.SendToExit(Datagram(7, 0, 0, "two"));
    co_return co_await relay.RecvFromExit();
  }(*r.relay));
  ASSERT_TRUE(second);
  EXPECT_EQ(Text(*second, 4), "re:two");
  // Two sessions, one dispatcher: the endpoint's read queue outlives a session, and a second
  // dispatcher would take datagrams from the first.
  EXPECT_EQ(r.exit->DispatchersStarted(), 1);
  // Every relay session gets its own payment stream.
  EXPECT_TRUE(Eventually([&] { return r.relay->paymentStreams.load() == 2; }));
  EXPECT_TRUE(r.Finish());
}

TEST(RelayExit, AnAnswerWithoutTCPPortsSkipsTheReachabilityTest) {
  LogTap tap;
  Rig r({}, true, false);
  r.relay->forward = false;  // a test connection would never arrive
  r.Start();
  ASSERT_TRUE(r.NextConnect());
  EXPECT_TRUE(r.exit->GetReverseTCPPorts().empty());
  EXPECT_EQ(r.exit->GetReverseUDPPorts().size(), 1u);
  EXPECT_FALSE(tap.Has("Couldn't accept stream test conn from reverse entry:"));
  // A failed reachability test would have made the exit give up this relay and connect again,
  // raising the count.
  EXPECT_EQ(r.relay->sessions.load(), 1);
  auto a = r.w.rt.RunBlocking([](StandIn& relay) -> awaitable<std::optional<Bytes>> {
    co_await relay.SendToExit(Datagram(3, 0, 0, "udp only"));
    co_return co_await relay.RecvFromExit();
  }(*r.relay));
  ASSERT_TRUE(a);
  EXPECT_EQ(Text(*a, 4), "re:udp only");
  EXPECT_TRUE(r.Finish());
}

TEST(RelayExit, CloseWithUnlimitedLingerWaitsForTheLastPipe) {
  Rig r;
  r.Start();
  ASSERT_TRUE(r.NextConnect());
  // A negative linger means waiting without a limit, so only the end of the pipes can let Close
  // finish.
  r.exit->Endpoint().SetLinger(-1ms);
  auto client = r.w.rt.RunBlocking([](uint32_t port) -> awaitable<std::shared_ptr<Conn>> {
    auto c = co_await TcpConn::Dial(JoinHostPort("127.0.0.7", static_cast<uint16_t>(port)), 5s);
    if (!c) throw std::runtime_error(c.error().Message());
    // A full round trip proves that both pipes are running before Close is called; the connection
    // is then left open on purpose.
    EXPECT_EQ(co_await RoundTrip(**c, "hold"), "hold");
    co_return *c;
  }(r.relay->PublicTCP().at(0)));
  // One connection counts as two active sessions, one pipe for each direction.
  ASSERT_TRUE(Eventually([&] { return r.exit->Endpoint().GetNumActiveSessions() == 2; }));

  std::atomic<bool> closed{false};
  // Close blocks until the pipes end, so it runs on its own thread. Until the join only EXPECT
  // checks are used: an ASSERT would return early and destroy a joinable thread, which terminates
  // the program.
  std::thread closer([&] {
    r.w.rt.RunBlocking(r.exit->Close());
    closed = true;
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(closed.load());
  // The exit does not count as closed while it lingers, only after the pipes are done.
  EXPECT_FALSE(r.exit->IsClosed());
  client->Close();
  EXPECT_TRUE(Eventually([&] { return closed.load(); }));
  closer.join();
  EXPECT_TRUE(r.exit->IsClosed());
  EXPECT_EQ(r.exit->Endpoint().GetNumActiveSessions(), 0);
  // A second Close does nothing further, and the loop has ended quietly.
  r.w.rt.RunBlocking(r.exit->Close());
  EXPECT_TRUE(r.Finish());
}

TEST(RelayExit, StartReverseAfterCloseAndBelowTheMinimumBalance) {
  {
    Rig r;
    // Closed before it was ever started: StartReverse must then return promptly and without an
    // error.
    r.w.rt.RunBlocking(r.exit->Close());
    r.Start();
    ASSERT_EQ(r.result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(r.result.get());
    // The result has been taken from the future, so the destructor must not ask for it again.
    r.started = false;
  }
  {
    // The rig puts no balance on its new wallet, so a minimum of 1 is not met.
    Rig r(ExitConfiguration{.ReverseMaxPrice = "1", .ReverseMinBalance = "1"});
    r.Start();
    ASSERT_EQ(r.result.wait_for(20s), std::future_status::ready);
    auto st = r.result.get();
    r.started = false;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(client::ErrInsufficientBalance)) << st.error().Message();
    EXPECT_TRUE(r.exit->IsClosed());
    EXPECT_EQ(r.relay->sessions.load(), 0);
  }
}

TEST(RelayExit, ARelayThatDoesNotForwardTheTestConnectionIsGivenUp) {
  LogTap tap;
  Rig r;
  // Switched off before Start so that the first reachability test already fails.
  r.relay->forward = false;
  r.Start();
  EXPECT_TRUE(Eventually([&] { return tap.Has("Couldn't accept stream test conn from reverse entry:"); }));
  // A new attempt follows.
  EXPECT_TRUE(Eventually([&] { return r.relay->sessions.load() >= 2; }));
  // From now on test connections are forwarded, so one of the exit's further attempts can complete
  // and signal the connect.
  r.relay->forward = true;
  EXPECT_TRUE(r.NextConnect());
  EXPECT_TRUE(r.Finish());
}

}  // namespace
}  // namespace karvel::relay
