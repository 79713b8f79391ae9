#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/runtime.h"
#include "relay/udp_conn.h"
#include "relaysession/client.h"
#include "relaysession/errors.h"
#include "relaysession/pb/session.pb.h"
#include "relaysession/udp_session.h"

namespace karvel::relaysession {
namespace {

using namespace std::chrono_literals;

std::string AddrOf(const client::Account& a, const std::string& id) {
  auto pk = a.PubKey();
  return id + "." + HexEncode(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
}

class Udp : public ::testing::Test {
 protected:
  void Start(Config lcfg = {}, Config dcfg = {}) {
    auto la = client::NewAccount({});
    auto da = client::NewAccount({});
    ASSERT_TRUE(la && da);
    laddr_ = AddrOf(*la, "listener");
    daddr_ = AddrOf(*da, "dialer");
    listener_ = *VeskSessionClient::New(rt_.GetExecutor(), *la, laddr_, &lcfg);
    ASSERT_TRUE(listener_->SetAcceptAddrs(std::nullopt));
    ASSERT_TRUE(listener_->ListenLocal());
    auto lu = listener_->ListenUDP();
    ASSERT_TRUE(lu) << lu.error().Message();
    lus_ = *lu;
    dialer_ = *VeskSessionClient::New(rt_.GetExecutor(), *da, daddr_, &dcfg);
    PubAddrs addrs;
    addrs.Addrs.emplace();
    for (auto& hp : listener_->ListenerAddrs()) {
      auto s = SplitHostPort(hp);
      addrs.Addrs->push_back(PubAddr{s->first, static_cast<uint32_t>(std::stoul(s->second)), "", ""});
    }
    dialer_->SetPubAddrSource([addrs](Context, std::string, std::string) -> awaitable<Result<PubAddrs>> {
      co_return addrs;
    });
  }
  void TearDown() override {
    if (dialer_) dialer_->Close();
    if (listener_) listener_->Close();
    std::this_thread::sleep_for(50ms);
  }
  std::shared_ptr<UdpSession> Dial() {
    auto d = rt_.RunBlocking(dialer_->DialUDP(laddr_));
    EXPECT_TRUE(d) << (d ? "" : d.error().Message());
    return d ? *d : nullptr;
  }
  // Sends from the dialer until the listener has one datagram; gives its sender.
  std::optional<UdpSessionAddr> Exchange(const std::shared_ptr<UdpSession>& d, const std::string& text) {
    return rt_.RunBlocking([](std::shared_ptr<UdpSession> d, std::shared_ptr<UdpSession> l,
                              std::string text) -> awaitable<std::optional<UdpSessionAddr>> {
      for (int i = 0; i < 100; ++i) {
        co_await d->Write(asio::buffer(text));
        l->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
        std::array<char, 2048> buf{};
        auto r = co_await l->ReadFrom(asio::buffer(buf));
        if (r) {
          l->SetReadDeadline({});
          if (std::string(buf.data(), r->n) != text) co_return std::nullopt;
          co_return r->from;
        }
      }
      co_return std::nullopt;
    }(d, lus_, text));
  }
  Result<std::string> ReadOne(const std::shared_ptr<UdpSession>& s, std::chrono::milliseconds d = 10s) {
    s->SetReadDeadline(std::chrono::steady_clock::now() + d);
    std::array<char, 70000> buf{};
    auto r = rt_.RunBlocking(s->Read(asio::buffer(buf)));
    s->SetReadDeadline({});
    if (!r) return Fail(r.error());
    return std::string(buf.data(), *r);
  }

  Runtime rt_{4};
  std::string laddr_, daddr_;
  std::shared_ptr<VeskSessionClient> listener_, dialer_;
  std::shared_ptr<UdpSession> lus_;
};

TEST_F(Udp, DatagramsBothWays) {
  Start();
  auto d = Dial();
  ASSERT_TRUE(d);
  auto from = Exchange(d, "hello");
  ASSERT_TRUE(from);
  EXPECT_EQ(from->remoteVyxAddr, daddr_);
  EXPECT_EQ(from->String().substr(0, daddr_.size() + 1), daddr_ + ":");
  EXPECT_EQ(lus_->RegisteredDialers(), 1u);
  auto w = rt_.RunBlocking(lus_->WriteTo(asio::buffer(std::string("world")), &*from));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 5u);
  auto got = ReadOne(d);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "world");
  // A large datagram passes whole.
  std::string big(60000, 'b');
  ASSERT_TRUE(rt_.RunBlocking(lus_->WriteTo(asio::buffer(big), &*from)));
  got = ReadOne(d);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  // The listener only writes to registered dialers, and only the dialer has Write.
  UdpSessionAddr stranger{"12345678", daddr_, from->udpAddr};
  EXPECT_EQ(rt_.RunBlocking(lus_->WriteTo(asio::buffer(std::string("x")), &stranger)).error(), ErrWrongAddr());
  EXPECT_EQ(rt_.RunBlocking(lus_->Write(asio::buffer(std::string("x")))).error(), ErrOnlyForDialer());
}

TEST_F(Udp, LostFirstSessionIDStillRegisters) {
  Start();
  dialer_->DropSessionIDsForTest(1);
  auto d = Dial();
  ASSERT_TRUE(d);
  EXPECT_TRUE(Exchange(d, "after a lost announcement"));
}

// A SESSIONID datagram alone proves nothing: without the dialer's control connection it is ignored.
TEST_F(Udp, ForgedSessionIDRegistersNothing) {
  Start();
  auto sock = relay::SystemUDPConn::Dial(rt_.GetExecutor(), listener_->ListenerAddrs()[0]);
  ASSERT_TRUE(sock);
  pb::SessionMetadata md;
  md.set_id("abcdefgh");
  md.set_sessiontype(pb::UDP);
  md.set_dialervyxaddr(daddr_);
  pb::SessionData sd;
  sd.set_msgtype(pb::SESSIONID);
  sd.set_data(md.SerializeAsString());
  std::string dg = std::string(1, '\x01') + sd.SerializeAsString();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rt_.RunBlocking(
        (*sock)->WriteMsgUDP(relay::ByteSpan(reinterpret_cast<const uint8_t*>(dg.data()), dg.size()), {}, std::nullopt)));
  }
  // A real dialer registers meanwhile; the forged one never does.
  auto d = Dial();
  ASSERT_TRUE(d);
  ASSERT_TRUE(Exchange(d, "real"));
  EXPECT_EQ(lus_->RegisteredDialers(), 1u);
  (*sock)->Close();
}

TEST_F(Udp, LostControlConnectionDropsRegistrationAndReconnects) {
  Config dcfg;
  dcfg.ReconnectRetries = -1;
  dcfg.ReconnectInterval = 50;
  Start({}, dcfg);
  auto d = Dial();
  ASSERT_TRUE(d);
  auto prev = Exchange(d, "one");
  ASSERT_TRUE(prev);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    d->CloseTcpForTest();
    // The dialer sets up again (new socket, new control connection, new announcement) and the
    // listener takes it as before, from the new socket's address.
    std::optional<UdpSessionAddr> from;
    EXPECT_TRUE(Eventually([&] {
      from = Exchange(d, "again");
      return from && from->udpAddr != prev->udpAddr && lus_->RegisteredDialers() == 1;
    }));
    ASSERT_TRUE(from);
    prev = from;
    ASSERT_TRUE(rt_.RunBlocking(lus_->WriteTo(asio::buffer(std::string("back")), &*from)));
    auto got = ReadOne(d);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "back");
  }
}

// A dialer silent for the idle bound is dropped with its control connection; one that keeps
// sending is not. Without reconnects it stays dropped; with them it sets up again, as after a lost
// control connection, and is registered from its new socket.
TEST_F(Udp, IdleRegistrationIsDropped) {
  for (int64_t retries : {0, -1}) {
    SCOPED_TRACE(retries);
    Config dcfg;
    dcfg.ReconnectRetries = retries;
    dcfg.ReconnectInterval = 50;
    Start({}, dcfg);
    // The client's tasks may outlive the test body: the clock keeps its own state.
    auto offset = std::make_shared<std::atomic<int64_t>>(0);
    listener_->SetClockForTest(
        [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); });
    auto d = Dial();
    ASSERT_TRUE(d);
    auto first = Exchange(d, "one");
    ASSERT_TRUE(first);
    const int64_t idle = UdpSession::kRegistrationIdle.count();
    // Activity within the bound keeps the registration, however long the session lasts (checked
    // once).
    for (int i = 1; retries == 0 && i <= 2; ++i) {
      *offset = i * (idle - 10);
      auto from = Exchange(d, "still here");
      ASSERT_TRUE(from);
      EXPECT_EQ(from->udpAddr, first->udpAddr);
      std::this_thread::sleep_for(1500ms);  // more than one sweep
      EXPECT_EQ(lus_->RegisteredDialers(), 1u);
      EXPECT_EQ(lus_->ControlConns(), 1u);
    }
    // Silence past the bound drops it.
    *offset += idle + 1;
    if (retries == 0) {
      EXPECT_TRUE(Eventually([&] { return lus_->RegisteredDialers() == 0 && lus_->ControlConns() == 0; }));
    } else {
      // Sending before the drop would count as activity: wait for the dialer's new socket first.
      const std::string oldLocal = d->LocalAddr();
      EXPECT_TRUE(Eventually([&] { return d->LocalAddr() != oldLocal; }));
      auto again = Exchange(d, "again");
      ASSERT_TRUE(again);
      EXPECT_NE(again->udpAddr, first->udpAddr);
      EXPECT_EQ(lus_->RegisteredDialers(), 1u);
      EXPECT_EQ(lus_->ControlConns(), 1u);
    }
    TearDown();
    dialer_.reset();
    listener_.reset();
  }
}

// Only exit 0 forwards datagrams to the listener's UDP socket: without a usable entry 0 there is
// no UDP session, even though the other entries would take a control connection.
TEST_F(Udp, DialerUsesOnlyTheEntryThatServesUdp) {
  Start();
  PubAddrs addrs;
  addrs.Addrs.emplace();
  for (auto& hp : listener_->ListenerAddrs()) {
    auto s = SplitHostPort(hp);
    addrs.Addrs->push_back(PubAddr{s->first, static_cast<uint32_t>(std::stoul(s->second)), "", ""});
  }
  (*addrs.Addrs)[0]->Port = 0;
  dialer_->SetPubAddrSource([addrs](Context, std::string, std::string) -> awaitable<Result<PubAddrs>> {
    co_return addrs;
  });
  auto d = rt_.RunBlocking(dialer_->DialUDP(laddr_));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), ErrNoPubAddr());
  EXPECT_EQ(lus_->ControlConns(), 0u);
}

// However the session ends (its own Close, the listener's CLOSE, its client's Close), a reader
// waiting on it wakes with the closed error, and writing fails the same way.
TEST_F(Udp, EveryEndWakesTheDialersReaders) {
  for (const char* how : {"session", "listener", "client"}) {
    SCOPED_TRACE(how);
    Start();
    auto d = Dial();
    ASSERT_TRUE(d);
    ASSERT_TRUE(Exchange(d, "hi"));
    auto reader = std::async(std::launch::async, [&] { return ReadOne(d, 30s); });
    std::this_thread::sleep_for(50ms);
    if (std::string_view(how) == "session") {
      ASSERT_TRUE(d->Close());
    } else if (std::string_view(how) == "listener") {
      ASSERT_TRUE(lus_->Close());
    } else {
      ASSERT_TRUE(dialer_->Close());
    }
    auto r = reader.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrClosed());
    EXPECT_EQ(rt_.RunBlocking(d->Write(asio::buffer(std::string("x")))).error(), ErrClosed());
    EXPECT_TRUE(d->IsClosed());
    TearDown();
    dialer_.reset();
    listener_.reset();
    lus_.reset();
  }
}

TEST_F(Udp, CloseEndsBothSidesAndWakesReaders) {
  Start();
  auto d = Dial();
  ASSERT_TRUE(d);
  ASSERT_TRUE(Exchange(d, "hi"));
  auto reader = std::async(std::launch::async, [&] { return ReadOne(d, 30s); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(d->Close());
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClosed());
  EXPECT_EQ(rt_.RunBlocking(d->Write(asio::buffer(std::string("x")))).error(), ErrClosed());
  EXPECT_TRUE(Eventually([&] { return lus_->RegisteredDialers() == 0 && lus_->ControlConns() == 0; }));
}

TEST_F(Udp, ReceiveQueueIsBoundedInCount) {
  Config lcfg;
  lcfg.MaxUdpDatagramBuffered = 4;
  Start(lcfg);
  auto d = Dial();
  ASSERT_TRUE(d);
  ASSERT_TRUE(Exchange(d, "first"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rt_.RunBlocking(d->Write(asio::buffer(std::string(1000, 'q')))));
  std::this_thread::sleep_for(300ms);
  int got = 0;
  while (ReadOne(lus_, 300ms)) ++got;
  EXPECT_EQ(got, 4);
}

TEST_F(Udp, ListenUDPNeedsListeners) {
  auto a = client::NewAccount({});
  auto c = *VeskSessionClient::New(rt_.GetExecutor(), *a, AddrOf(*a, "x"), nullptr);
  auto r = c->ListenUDP();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "please call Listen() to start TCP first");
  c->Close();
}

}  // namespace
}  // namespace karvel::relaysession
