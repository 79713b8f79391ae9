/*
 * Runs the session client end to end over loopback TCP, with a listener and a dialer that connect,
 * carry data, lose connections and close. One fixture starts both clients and hands the dialer an
 * address list that a test can edit before it dials. A second fixture builds on it, opening bare
 * TCP connections and writing frames by hand, so that the listener's answer to bad or repeated
 * introductions can be observed. Such an introduction has a fixed order: the plain address, the
 * sealed metadata, then a sealed handshake packet. The clients work on runtime threads, so tests
 * poll their counters with Eventually instead of reading them once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "client/errors.h"
#include "relaysession/client.h"
#include "relaysession/errors.h"
#include "relaysession/pb/session.pb.h"
#include "session/pb/packet.pb.h"
#include "testing/link/transfer.h"

namespace karvel::relaysession {
namespace {

using namespace std::chrono_literals;

// Turns both outcomes into text, so an unexpected success shows up as a readable mismatch and
// error() is called only on a failure.
template <typename T>
std::string ErrOf(const Result<T>& r) {
  return r ? "<no error>" : r.error().Message();
}

// The address ends in the hex form of the account's public key, so the two fields must come from
// the same MakePeer call.
struct Peer {
  client::Account account;
  std::string addr;
};

// The address is the id, a dot and the public key in hex. Tests that need a stranger rely on a
// second call with the same id giving a different key.
Peer MakePeer(const std::string& id) {
  auto a = client::NewAccount({});
  // ASSERT macros need a function returning void, so helpers that return a value use EXPECT.
  EXPECT_TRUE(a);
  auto pk = a->PubKey();
  return Peer{*a, id + "." + HexEncode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()))};
}

PubAddrs AddrsOf(const std::vector<std::string>& hostPorts) {
  PubAddrs out;
  // The list is optional: without this, no input would give an absent list instead of an empty
  // one.
  out.Addrs.emplace();
  for (auto& hp : hostPorts) {
    auto s = SplitHostPort(hp);
    EXPECT_TRUE(s);
    out.Addrs->push_back(PubAddr{s->first, static_cast<uint32_t>(std::stoul(s->second)), "", ""});
  }
  return out;
}

// A listener and a dialer on loopback; the listener's own local ports stand in for the relays'
// public ports, and the dialer learns them from an address source the test controls.
class Transport : public ::testing::Test {
 protected:
  // Must run first in a test, as both client pointers are null before it. The listener has to be
  // listening before its addresses are read and published for the dialer. A test may call it again
  // once it has torn down the previous pair.
  void Start(Config lcfg = {}, Config dcfg = {}) {
    lp_ = MakePeer("listener");
    dp_ = MakePeer("dialer");
    auto l = VeskSessionClient::New(rt_.GetExecutor(), lp_.account, lp_.addr, &lcfg);
    ASSERT_TRUE(l);
    listener_ = *l;
    ASSERT_TRUE(listener_->SetAcceptAddrs(std::nullopt));
    ASSERT_TRUE(listener_->ListenLocal());
    auto d = VeskSessionClient::New(rt_.GetExecutor(), dp_.account, dp_.addr, &dcfg);
    ASSERT_TRUE(d);
    dialer_ = *d;
    SetAddrs(AddrsOf(listener_->ListenerAddrs()));
    // The dialer's tasks may outlive the fixture: the source keeps its own state.
    dialer_->SetPubAddrSource([src = src_](Context, std::string, std::string) -> awaitable<Result<PubAddrs>> {
      // The source runs on runtime threads while the test edits the list on its own. The lock is
      // held across no suspension point, and the caller receives a copy of the list.
      std::lock_guard lk(src->mu);
      ++src->asked;
      co_return src->addrs;
    });
  }
  // The pointers may be null if Start failed or the test reset them. The pause gives tasks that
  // are still unwinding time to finish before the runtime is destroyed.
  void TearDown() override {
    if (dialer_) dialer_->Close();
    if (listener_) listener_->Close();
    std::this_thread::sleep_for(50ms);
  }
  // Changes only what the next query returns; a list the dialer has already fetched stays as it
  // was.
  void SetAddrs(PubAddrs a) {
    std::lock_guard lk(src_->mu);
    src_->addrs = std::move(a);
  }
  int Asked() {
    std::lock_guard lk(src_->mu);
    return src_->asked;
  }
  // Dials and accepts one session.
  std::pair<zeq::SessionPtr, zeq::SessionPtr> Connect() {
    // RunBlocking holds the calling thread, so the accept waits on a second thread while the dial
    // runs on this one.
    auto acc = std::async(std::launch::async, [this] { return rt_.RunBlocking(listener_->AcceptSession()); });
    auto d = rt_.RunBlocking(dialer_->DialSession(lp_.addr));
    EXPECT_TRUE(d) << (d ? "" : d.error().Message());
    auto a = acc.get();
    EXPECT_TRUE(a) << (a ? "" : a.error().Message());
    // Returns two sessions or two nulls, so callers test both before using either.
    if (!d || !a) return {};
    return {*d, *a};
  }
  ::testing::AssertionResult Transfer(zeq::SessionPtr a, zeq::SessionPtr b, std::size_t bytes) {
    testlink::TransferOptions o;
    o.timeout = 60s;
    return rt_.RunBlocking(testlink::CheckTransfer(a, b, bytes, o));
  }

  // Declared first and so destroyed last, after the clients that run on its executor.
  Runtime rt_{4};
  Peer lp_, dp_;
  std::shared_ptr<VeskSessionClient> listener_, dialer_;
  // The mutex guards both the list and the query counter. The fixture and the dialer's callback
  // share ownership.
  struct Source {
    std::mutex mu;
    PubAddrs addrs;
    int asked = 0;
  };
  std::shared_ptr<Source> src_ = std::make_shared<Source>();
};

// Sorted so that results can be compared with a fixed list, whatever order the session reports its
// connections in.
std::vector<std::string> IDsOf(const zeq::SessionPtr& s) {
  std::vector<std::string> ids;
  for (auto& c : s->Connections()) ids.push_back(c->LocalClientID());
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(Transport, DataIntactBothWaysOverFourConnections) {
  Start();
  auto [d, a] = Connect();
  ASSERT_TRUE(d && a);
  // Names are the indexes of the address entries as text, one for each of the listener's four
  // ports.
  EXPECT_EQ(IDsOf(d), (std::vector<std::string>{"0", "1", "2", "3"}));
  // The listener knows the dialer's address only from the introduction, so this checks that it
  // reaches the session unchanged.
  EXPECT_EQ(a->RemoteAddr()->String(), dp_.addr);
  EXPECT_TRUE(Transfer(d, a, 8 << 20));
  EXPECT_EQ(dialer_->SessionCount(), 1u);
  EXPECT_EQ(listener_->SessionCount(), 1u);
  // Each public address carries one live connection of the dialer.
  for (auto& hp : listener_->ListenerAddrs()) EXPECT_EQ(dialer_->AddrConnCount(lp_.addr, hp), 1) << hp;
  // The cache holds while every address has a live connection.
  EXPECT_TRUE(dialer_->getCachedPubAddrs(lp_.addr));
}

// The dialer reaches only some of the listener's indexes; the carriers still pair by name.
TEST_F(Transport, UnusableEntriesStillGiveWorkingSession) {
  // A gap at the front and one in the middle show that names follow the position in the list, not
  // the number of successful dials. With gap 2 the names are 0, 1 and 3, not 0, 1 and 2.
  for (int gap : {0, 2}) {
    SCOPED_TRACE(gap);
    Start();
    auto a0 = AddrsOf(listener_->ListenerAddrs());
    (*a0.Addrs)[gap]->Port = 0;
    SetAddrs(a0);
    auto [d, a] = Connect();
    ASSERT_TRUE(d && a);
    std::vector<std::string> want;
    for (int i = 0; i < 4; ++i) {
      if (i != gap) want.push_back(std::to_string(i));
    }
    EXPECT_EQ(IDsOf(d), want);
    EXPECT_EQ(IDsOf(a), want);
    EXPECT_TRUE(Transfer(d, a, 2 << 20));
    // The next round calls Start on the same fixture, so the old pair is closed and released here.
    // After the last round the fixture's own TearDown finds null pointers.
    TearDown();
    dialer_.reset();
    listener_.reset();
  }
}

TEST_F(Transport, UnreachableEntryIsSkipped) {
  Start();
  auto a0 = AddrsOf(listener_->ListenerAddrs());
  // Unlike an entry with port 0, this one looks usable and fails only when it is dialled.
  auto port = GetFreePort(0);
  ASSERT_TRUE(port);
  (*a0.Addrs)[2]->Port = *port;  // nobody listens there
  SetAddrs(a0);
  auto [d, a] = Connect();
  ASSERT_TRUE(d && a);
  EXPECT_EQ(IDsOf(d), (std::vector<std::string>{"0", "1", "3"}));
  EXPECT_TRUE(Transfer(d, a, 1 << 20));
}

TEST_F(Transport, KilledConnectionIsRedialledByIndex) {
  Config dcfg;
  // With this value the dialer replaces a lost connection; with the default config, as the next
  // test shows, it stays lost.
  dcfg.ReconnectRetries = -1;
  dcfg.ReconnectInterval = 50;
  Start({}, dcfg);
  auto [d, a] = Connect();
  ASSERT_TRUE(d && a);
  auto transfer = std::async(std::launch::async, [&, d = d, a = a] { return Transfer(d, a, 16 << 20); });
  // Lets the transfer get under way, so that the close is likely to hit data in flight.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(dialer_->CloseOneConn(d, "1"));
  EXPECT_TRUE(transfer.get());
  // Index 1 is back: the dialer asked for the addresses again and holds four connections.
  EXPECT_TRUE(Eventually([&] { return Asked() >= 2; }));
  EXPECT_TRUE(Eventually([&] {
    // Counts addresses that have a live connection, not connections, so two connections to one
    // address cannot hide a missing one.
    int n = 0;
    for (auto& hp : listener_->ListenerAddrs()) n += dialer_->AddrConnCount(lp_.addr, hp) > 0;
    return n == 4;
  }));
  EXPECT_TRUE(Transfer(d, a, 1 << 20));
}

TEST_F(Transport, WithoutRetriesLostConnectionStaysLostAndLastOneClosesSession) {
  Start();
  auto [d, a] = Connect();
  ASSERT_TRUE(d && a);
  ASSERT_TRUE(dialer_->CloseOneConn(d, "0"));
  EXPECT_TRUE(Eventually([&] { return dialer_->AddrConnCount(lp_.addr, listener_->ListenerAddrs()[0]) == 0; }));
  // Three connections remain, and the session must carry on over them without a redial.
  EXPECT_TRUE(Transfer(d, a, 1 << 20));
  for (const char* i : {"1", "2", "3"}) ASSERT_TRUE(dialer_->CloseOneConn(d, i));
  EXPECT_TRUE(Eventually([&] { return d->IsClosed() && dialer_->SessionCount() == 0; }))
      << d->IsClosed() << " " << dialer_->SessionCount() << " " << dialer_->ConnCount(SessionKey(lp_.addr, "x"));
  // Nobody closes the listener's session directly: it ends because its last connection does.
  EXPECT_TRUE(Eventually([&] { return a->IsClosed() && listener_->SessionCount() == 0; }));
  // Counts end at zero and the dropped address list is asked for again next time.
  for (auto& hp : listener_->ListenerAddrs()) EXPECT_EQ(dialer_->AddrConnCount(lp_.addr, hp), 0);
  EXPECT_FALSE(dialer_->getCachedPubAddrs(lp_.addr));
}

// Writes one frame on a raw TCP connection (the wire format, without the client's help).
void WriteFrame(Runtime& rt, const std::shared_ptr<TcpConn>& c, const std::string& body) {
  // The header is the body length in four bytes, lowest byte first: a body of 513 bytes (0x201)
  // gets 01 02 00 00.
  std::string f(4, '\0');
  const auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  f += body;
  auto w = rt.RunBlocking(c->Write(asio::buffer(f)));
  ASSERT_TRUE(w);
}

// True when the peer ends the connection (within a generous bound).
bool PeerCloses(Runtime& rt, const std::shared_ptr<TcpConn>& c) {
  // Each read races a 20 s timer. If the timer wins the answer is false, a failed read means true,
  // and received data is dropped before the next read starts with a new timer. The connection is a
  // parameter, not a capture, because parameters are copied into the coroutine's frame and outlive
  // the temporary lambda.
  return rt.RunBlocking([](std::shared_ptr<TcpConn> c) -> awaitable<bool> {
    std::array<char, 4096> buf{};
    for (;;) {
      auto r = co_await (c->Read(asio::buffer(buf)) || SleepFor(20s));
      if (r.index() == 1) co_return false;
      if (!std::get<0>(r)) co_return true;
    }
  }(c));
}

// Gives the unsealed body of the second frame; the caller seals it with encode for the listener's
// address.
std::string Metadata(const std::string& id, pb::SessionType t) {
  pb::SessionMetadata md;
  md.set_id(id);
  md.set_sessiontype(t);
  return md.SerializeAsString();
}

// Gives the unsealed first packet of a session. The window must be set: a handshake without one is
// refused, as a case further down shows.
std::string HandshakeFor(std::vector<std::string> ids) {
  zeq::pb::Packet p;
  p.set_handshake(true);
  for (auto& i : ids) p.add_client_ids(i);
  p.set_window_size(1 << 20);
  p.set_mtu(1024);
  return p.SerializeAsString();
}

// Here the fixture's dialer never dials. It only seals messages with the dialer's key, while the
// test decides which frames go out and when.
class RawConn : public Transport {
 protected:
  std::shared_ptr<TcpConn> Open(std::size_t index = 0) {
    auto c = rt_.RunBlocking(TcpConn::Dial(listener_->ListenerAddrs()[index], 5s));
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }
};

TEST_F(RawConn, ClosedSessionKeyIsRefusedForFiveMinutes) {
  Start();
  // The client's tasks may outlive the test body: the clock keeps its own state.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  listener_->SetClockForTest(
      [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); });
  // Kept the same for all three attempts, so that each one maps to the same session key.
  const std::string sid = "\x01\x02\x03\x04\x05\x06\x07\x08";
  const std::string key = SessionKey(dp_.addr, sid);
  // Sends the first two frames. The address goes unsealed because the listener needs the public
  // key in it to open the metadata that follows.
  auto intro = [&](const std::shared_ptr<TcpConn>& c) {
    WriteFrame(rt_, c, dp_.addr);
    auto m = dialer_->encode(Metadata(sid, pb::TCP), lp_.addr);
    ASSERT_TRUE(m);
    WriteFrame(rt_, c, *m);
  };
  {
    auto c = Open();
    intro(c);
    // The handshake brings the session into being. Closing its only connection then ends it and
    // puts its key among the closed ones.
    auto h = dialer_->encode(HandshakeFor({"0"}), lp_.addr);
    ASSERT_TRUE(h);
    WriteFrame(rt_, c, *h);
    ASSERT_TRUE(Eventually([&] { return listener_->SessionCount() == 1; }));
    c->Close();
    ASSERT_TRUE(Eventually([&] { return listener_->SessionCount() == 0; }));
  }
  EXPECT_TRUE(listener_->IsSessClosed(key));
  *offset = 299;
  {
    // At 299 s the key is still within the 300 s, so the introduction alone gets the connection
    // closed, before any handshake.
    auto c = Open(1);
    intro(c);
    EXPECT_TRUE(PeerCloses(rt_, c));
    EXPECT_EQ(listener_->SessionCount(), 0u);
  }
  *offset = 301;
  // At 301 s the key is free again, so the refused attempt at 299 s did not restart the period.
  EXPECT_FALSE(listener_->IsSessClosed(key));
  {
    auto c = Open(2);
    intro(c);
    auto h = dialer_->encode(HandshakeFor({"2"}), lp_.addr);
    ASSERT_TRUE(h);
    WriteFrame(rt_, c, *h);
    EXPECT_TRUE(Eventually([&] { return listener_->SessionCount() == 1; }));
    c->Close();
  }
}

// A connection that replaces another of the same index keeps its place when the old one ends.
TEST_F(RawConn, EndOfReplacedConnectionLeavesItsSuccessor) {
  Start();
  const std::string sid = "\x11\x12\x13\x14\x15\x16\x17\x18";
  const std::string key = SessionKey(dp_.addr, sid);
  auto intro = [&](const std::shared_ptr<TcpConn>& c) {
    WriteFrame(rt_, c, dp_.addr);
    auto m = dialer_->encode(Metadata(sid, pb::TCP), lp_.addr);
    ASSERT_TRUE(m);
    WriteFrame(rt_, c, *m);
  };
  auto first = Open(0);
  intro(first);
  auto h = dialer_->encode(HandshakeFor({"0"}), lp_.addr);
  ASSERT_TRUE(h);
  WriteFrame(rt_, first, *h);
  ASSERT_TRUE(Eventually([&] { return listener_->ConnCount(key) == 1; }));
  // Uses the same port and session key as the first. It sends no handshake, since it joins a
  // session that already exists.
  auto second = Open(0);
  intro(second);
  ASSERT_TRUE(Eventually([&] { return listener_->ConnCount(key) == 2; }));
  first->Close();
  ASSERT_TRUE(Eventually([&] { return listener_->ConnCount(key) == 1; }));
  // ConnCount counts live connections, while RegisteredConns counts places by index, so two
  // connections on index 0 gave 2 in the former. If the old connection cleared the place by index
  // alone, this would be 0 and the session would lose its successor.
  EXPECT_EQ(listener_->RegisteredConns(key), 1u);
  EXPECT_EQ(listener_->SessionCount(), 1u);
  second->Close();
  EXPECT_TRUE(Eventually([&] { return listener_->SessionCount() == 0 && listener_->ConnCount(key) == 0; }));
  EXPECT_TRUE(listener_->IsSessClosed(key));
}

TEST_F(RawConn, WrongKeyTamperingAndStrangersAreRefused) {
  Start();
  // The pattern is anchored and its dot escaped, so "dialer.<key>" passes and "stranger.<key>"
  // does not.
  ASSERT_TRUE(listener_->SetAcceptAddrs(client::StringArray({"^dialer\\."})));
  // Has the same id but another key, so the sealing is the only thing wrong in the case that uses
  // it.
  Peer other = MakePeer("dialer");
  auto third = VeskSessionClient::New(rt_.GetExecutor(), other.account, other.addr, nullptr);
  ASSERT_TRUE(third);
  const std::string sid = "abcdefgh";
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<TcpConn>&)> send;
  };
  std::vector<Case> cases = {
      {"address outside the patterns",
       [&](auto& c) {
         // Keeps the dialer's real key after the dot and changes only the id, so the pattern is
         // what refuses it.
         WriteFrame(rt_, c, "stranger." + dp_.addr.substr(dp_.addr.find('.') + 1));
       }},
      {"metadata sealed by another key",
       [&](auto& c) {
         WriteFrame(rt_, c, dp_.addr);
         // The frame before names the dialer, so the listener tries the key it shares with the
         // dialer, and a message sealed by the third client does not open.
         auto m = (*third)->encode(Metadata(sid, pb::TCP), lp_.addr);
         ASSERT_TRUE(m);
         WriteFrame(rt_, c, *m);
       }},
      {"address message too long", [&](auto& c) { WriteFrame(rt_, c, std::string(513, 'a')); }},
      {"tampered first packet",
       [&](auto& c) {
         WriteFrame(rt_, c, dp_.addr);
         auto m = dialer_->encode(Metadata(sid, pb::TCP), lp_.addr);
         ASSERT_TRUE(m);
         WriteFrame(rt_, c, *m);
         // Address and metadata are valid, so the connection gets as far as its first packet. One
         // flipped bit leaves the frame length right but makes opening it fail.
         auto h = dialer_->encode(HandshakeFor({"0"}), lp_.addr);
         ASSERT_TRUE(h);
         (*h)[30] ^= 1;
         WriteFrame(rt_, c, *h);
       }},
      {"handshake the session cannot take",
       [&](auto& c) {
         WriteFrame(rt_, c, dp_.addr);
         auto m = dialer_->encode(Metadata(sid, pb::TCP), lp_.addr);
         ASSERT_TRUE(m);
         WriteFrame(rt_, c, *m);
         // This packet opens, parses and is marked as a handshake. An unset window reads as 0, so
         // the refusal comes from setting up the session.
         zeq::pb::Packet p;
         p.set_handshake(true);
         p.add_client_ids("0");
         p.set_mtu(1024);  // no window
         auto h = dialer_->encode(p.SerializeAsString(), lp_.addr);
         ASSERT_TRUE(h);
         WriteFrame(rt_, c, *h);
       }},
      {"first packet no handshake",
       [&](auto& c) {
         WriteFrame(rt_, c, dp_.addr);
         auto m = dialer_->encode(Metadata(sid, pb::TCP), lp_.addr);
         ASSERT_TRUE(m);
         WriteFrame(rt_, c, *m);
         // Correctly sealed, but it carries data without the handshake flag, which cannot begin a
         // session.
         zeq::pb::Packet p;
         p.set_sequence_id(1);
         p.set_data("x");
         auto h = dialer_->encode(p.SerializeAsString(), lp_.addr);
         ASSERT_TRUE(h);
         WriteFrame(rt_, c, *h);
       }},
  };
  // The cases share one session id, so none may leave a trace. If a failed introduction marked the
  // key as closed, later cases would be refused for that instead of their own reason, and a failed
  // attempt could block the real dialer.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Open();
    tc.send(c);
    EXPECT_TRUE(PeerCloses(rt_, c));
    EXPECT_EQ(listener_->SessionCount(), 0u);
    EXPECT_EQ(listener_->RegisteredConns(SessionKey(dp_.addr, sid)), 0u);
    EXPECT_FALSE(listener_->IsSessClosed(SessionKey(dp_.addr, sid)));
  }
  (*third)->Close();
}

// A connection that never introduces itself is ended by Close as well.
TEST_F(RawConn, CloseEndsConnectionsInTheirIntroduction) {
  Start();
  auto c = Open();
  WriteFrame(rt_, c, dp_.addr);  // and nothing more
  // Gives the listener time to read the address and start waiting for metadata. No session owns
  // the connection yet, so Close has to find it some other way.
  std::this_thread::sleep_for(100ms);
  listener_->Close();
  EXPECT_TRUE(PeerCloses(rt_, c));
}

TEST_F(RawConn, SealingAndFrameLimits) {
  Start();
  // Both sides compute the same key; a third party cannot open the message.
  auto sealed = dialer_->encode("hello", lp_.addr);
  ASSERT_TRUE(sealed);
  // Sealing adds 40 bytes, so five bytes of text become 45.
  EXPECT_EQ(sealed->size(), 5u + 40u);
  auto opened = listener_->decode(*sealed, dp_.addr);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "hello");
  EXPECT_EQ(ErrOf(listener_->decode(sealed->substr(0, 24), dp_.addr)), "message too short");
  // These lengths pass the size check that 24 bytes fails, but are below the 40 bytes that sealing
  // adds, so no whole message can be in them.
  for (std::size_t n : {25u, 39u}) {
    EXPECT_EQ(ErrOf(listener_->decode(sealed->substr(0, n), dp_.addr)), "decrypt message failed");
  }
  auto tampered = *sealed;
  tampered.back() ^= 1;
  EXPECT_EQ(ErrOf(listener_->decode(tampered, dp_.addr)), "decrypt message failed");
  Peer other = MakePeer("other");
  auto third = VeskSessionClient::New(rt_.GetExecutor(), other.account, other.addr, nullptr);
  ASSERT_TRUE(third);
  // The third client combines its own private key with the dialer's public key, which gives a
  // different shared key from the listener's.
  auto stolen = (*third)->decode(*sealed, dp_.addr);
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error().Message(), "decrypt message failed");
  (*third)->Close();
  auto badKey = listener_->getOrComputeSharedKey(std::vector<uint8_t>(31, 1));
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().Message(), "public key length is 31, expecting 32");

  // Frames up to the limit pass, one byte more fails.
  auto l = TcpListener::Listen(rt_.GetExecutor(), "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::shared_ptr<TcpListener> lis(std::move(*l));
  auto acc = std::async(std::launch::async, [&] { return rt_.RunBlocking(lis->Accept()); });
  auto c = rt_.RunBlocking(TcpConn::Dial(lis->Addr(), 5s));
  ASSERT_TRUE(c);
  auto s = acc.get();
  ASSERT_TRUE(s);
  RelayConn w(rt_.GetExecutor(), *c), r(rt_.GetExecutor(), *s);
  // Both writes succeed because the limit is applied by the reader. They finish before any read
  // starts, which works as the few kilobytes fit in the socket buffers.
  ASSERT_TRUE(rt_.RunBlocking(w.WriteMessage(std::string(2324, 'x'), 5s)));
  ASSERT_TRUE(rt_.RunBlocking(w.WriteMessage(std::string(2325, 'y'), 5s)));
  auto m1 = rt_.RunBlocking(r.ReadMessage(2324));
  ASSERT_TRUE(m1);
  EXPECT_EQ(*m1, std::string(2324, 'x'));
  auto m2 = rt_.RunBlocking(r.ReadMessage(2324));
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error().Message(), "invalid message size 2325, should be no greater than 2324");
  lis->Close();
}

// Frames written at once from several threads leave joined in batches: each arrives whole, in
// the order its writer wrote it, and every writer learns the outcome of its own frames.
TEST_F(RawConn, ConcurrentFramesArriveWholeInOrderAndFailTogether) {
  auto l = TcpListener::Listen(rt_.GetExecutor(), "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::shared_ptr<TcpListener> lis(std::move(*l));
  auto acc = std::async(std::launch::async, [&] { return rt_.RunBlocking(lis->Accept()); });
  auto c = rt_.RunBlocking(TcpConn::Dial(lis->Addr(), 5s));
  ASSERT_TRUE(c);
  auto s = acc.get();
  ASSERT_TRUE(s);
  auto w = std::make_shared<RelayConn>(rt_.GetExecutor(), *c);
  RelayConn r(rt_.GetExecutor(), *s);

  constexpr int kWriters = 8, kFrames = 200;
  // The text names its writer and number, and the padding varies frame sizes: writer 2, frame 5
  // gives "2:5:" and 65 times 'c'. The longest padding is 96 * 13 = 1248 bytes, well within the
  // 4096 the reader allows.
  auto body = [](int writer, int n) {
    return fmt::format("{}:{}:", writer, n) + std::string(static_cast<std::size_t>(n % 97) * 13, 'a' + writer);
  };
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < kFrames; ++n) {
        auto b = body(i, n);
        // WriteFrame takes a buffer with room for the header in front, whereas WriteMessage takes
        // the bare body.
        std::string frame(RelayConn::kHeaderSize, '\0');
        frame += b;
        // Half the writers give a time-out, half wait as long as it takes.
        if (!rt_.RunBlocking(w->WriteFrame(std::move(frame), i % 2 ? 10s : 0s))) ++failed;
      }
    });
  }
  // Holds the number expected next from each writer. Frames of different writers may interleave
  // freely, but a lost, repeated or swapped frame of one writer breaks the comparison.
  std::vector<int> next(kWriters, 0);
  // Reads all 8 * 200 = 1600 frames while the writers still run; joining them first could block
  // once the socket buffers are full.
  for (int k = 0; k < kWriters * kFrames; ++k) {
    auto m = rt_.RunBlocking(r.ReadMessage(4096));
    ASSERT_TRUE(m) << m.error().Message();
    // stoi stops at the first colon, so "2:5:" gives writer 2.
    const int writer = std::stoi(*m);
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, kWriters);
    ASSERT_EQ(*m, body(writer, next[writer])) << "frame " << k;
    ++next[writer];
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);

  // Once the connection is closed no writer hears of success.
  w->Close();
  std::atomic<int> ok{0};
  std::vector<std::thread> late;
  for (int i = 0; i < kWriters; ++i) {
    late.emplace_back([&] {
      for (int n = 0; n < 10; ++n) {
        if (rt_.RunBlocking(w->WriteMessage("x", 5s))) ++ok;
      }
    });
  }
  for (auto& t : late) t.join();
  EXPECT_EQ(ok.load(), 0);
  lis->Close();
}

TEST_F(Transport, CloseEndsAcceptAndRefusesDials) {
  Start();
  auto acc = std::async(std::launch::async, [this] { return rt_.RunBlocking(listener_->AcceptSession()); });
  // Lets AcceptSession start waiting, so that Close has a pending call to end.
  std::this_thread::sleep_for(50ms);
  listener_->Close();
  auto r = acc.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), client::ErrClosed);
  // A second Close must succeed too; TearDown relies on it, as it closes both clients again.
  EXPECT_TRUE(listener_->Close());
  // Nothing accepts on the listener's ports any more.
  auto c = rt_.RunBlocking(TcpConn::Dial(listener_->ListenerAddrs()[0], 2s));
  // The connect may be refused outright or still go through; in the second case the connection
  // must be ended.
  if (c) {
    EXPECT_TRUE(PeerCloses(rt_, *c));
  }
  dialer_->Close();
  auto d = rt_.RunBlocking(dialer_->DialSession(lp_.addr));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), ErrClosed());
}

TEST_F(Transport, DialFailsWhenNoAddressAnswersOrListenerCloses) {
  Config dcfg;
  dcfg.VeskDialTimeout = 1000;
  Start({}, dcfg);
  PubAddrs none;
  // An entry with no host and port 0 counts as no address at all.
  none.Addrs = std::vector<std::optional<PubAddr>>{PubAddr{"", 0, "", ""}};
  SetAddrs(none);
  auto r = rt_.RunBlocking(dialer_->DialSession(lp_.addr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrNoPubAddr());
  PubAddrs closed;
  // The address source can also report the session as closed, which gives a different error.
  // Seeing it also shows that the unusable list from the dial before was not reused.
  closed.SessionClosed = true;
  SetAddrs(closed);
  r = rt_.RunBlocking(dialer_->DialSession(lp_.addr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClosed());

  // Relays that take the connections but never answer the handshake: the dial fails and leaves
  // no session and no open connection behind.
  std::vector<std::shared_ptr<TcpListener>> mute;
  std::vector<std::string> muteAddrs;
  // Keeps the accepted connections open, so that the dialer meets silence and not a closed
  // connection. Shared ownership lets the accept loops outlast the test body.
  auto held = std::make_shared<std::vector<std::shared_ptr<Conn>>>();
  auto heldMu = std::make_shared<std::mutex>();
  for (int i = 0; i < 2; ++i) {
    auto l = TcpListener::Listen(rt_.GetExecutor(), "127.0.0.1:0");
    ASSERT_TRUE(l);
    mute.emplace_back(std::move(*l));
    muteAddrs.push_back(mute.back()->Addr());
    // State is passed as parameters so that it lives in the coroutine's frame. The lock is taken
    // after the accept resumes and released before the next one suspends.
    Spawn(rt_.GetExecutor(), [](std::shared_ptr<TcpListener> l, auto held, auto mu) -> awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        std::lock_guard lk(*mu);
        held->push_back(*c);
      }
    }(mute.back(), held, heldMu));
  }
  SetAddrs(AddrsOf(muteAddrs));
  client::DialConfig dc;
  dc.DialTimeout = 1500;
  // The TCP connects succeed, so what fails the dial is the missing handshake answer within the
  // time-out.
  r = rt_.RunBlocking(dialer_->DialWithConfig(lp_.addr, &dc));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Eventually([&] { return dialer_->SessionCount() == 0; }));
  EXPECT_TRUE(Eventually([&] {
    return dialer_->AddrConnCount(lp_.addr, muteAddrs[0]) == 0 && dialer_->AddrConnCount(lp_.addr, muteAddrs[1]) == 0;
  }));
  // Closing the listeners makes the pending accepts fail, which ends their loops; the held
  // connections are closed after that.
  for (auto& l : mute) l->Close();
  std::lock_guard lk(*heldMu);
  for (auto& c : *held) c->Close();
}

}  // namespace
}  // namespace karvel::relaysession
