#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "app/tunnel/tunnel.h"
#include "base/conn.h"
#include "base/runtime.h"
#include "client/multiclient.h"
#include "testing/link/link.h"
#include "testing/link/pattern.h"
#include "testing/link/transfer.h"

namespace karvel::tunnel {
namespace {

using namespace std::chrono_literals;
using testlink::Side;

// An application's TCP connection into the tunnel, whose other end is a session: the application
// uploads and half-closes, and must see a reset, never a clean end, when the session could not
// deliver the tail.
TEST(PipeTest, ALocalConnectionIsResetWhenTheSessionLostItsTail) {
  struct Case {
    const char* name;
    bool pathDown;
  };
  const Case cases[] = {{"every byte delivered", false}, {"the path is down for good", true}};
  for (const auto& c : cases) {
    Runtime rt(4);
    zeq::Config sc;
    sc.Linger = 200;
    sc.InitialRetransmissionTimeout = 200;
    sc.MaxRetransmissionTimeout = 500;  // gives up after 1.5 s of silence
    testlink::LinkOptions o;
    o.configA = sc;
    o.configB = sc;
    auto link = testlink::Link::Create(rt.GetExecutor(), o);
    ASSERT_TRUE(link);
    auto l = *link;
    ASSERT_TRUE(rt.RunBlocking(l->Connect()));

    auto listener = TcpListener::Listen(rt.GetExecutor(), "127.0.0.1:0");
    ASSERT_TRUE(listener);
    std::promise<std::shared_ptr<Conn>> accepted;
    asio::co_spawn(rt.GetExecutor(), (*listener)->Accept(),
                   [&](std::exception_ptr, Result<std::shared_ptr<Conn>> r) { accepted.set_value(r ? *r : nullptr); });
    asio::io_context io;
    tcp::socket app(io);
    app.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*listener)->Port()));
    timeval tv{20, 0};  // a read that never ends fails the test instead of hanging it
    ::setsockopt(app.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto local = accepted.get_future().get();
    ASSERT_TRUE(local);

    auto sessionConn = std::make_shared<client::SessionConn>(l->A());
    std::promise<void> piped;
    asio::co_spawn(rt.GetExecutor(), pipe(local, sessionConn), [&](std::exception_ptr) { piped.set_value(); });
    local.reset();
    sessionConn.reset();

    if (c.pathDown) l->SetBlackhole(Side::A, true);
    const size_t n = 30000;
    const std::string data = testlink::PatternData(5, n);
    asio::write(app, asio::buffer(data));
    app.shutdown(tcp::socket::shutdown_send);
    ErrorCode ec;
    char buf[64];
    size_t got = app.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(got, 0u) << c.name;
    if (c.pathDown) {
      EXPECT_EQ(ec, asio::error::connection_reset) << c.name << ": " << ec.message();
    } else {
      EXPECT_EQ(ec, asio::error::eof) << c.name << ": " << ec.message();
      EXPECT_TRUE(rt.RunBlocking(testlink::ReadPattern(l->B(), 5, n, 4096))) << c.name;
    }
    piped.get_future().get();
    rt.RunBlocking(l->Shutdown());
  }
}

// A destination that stops taking data mid-stream (a session that failed) is reset, not closed:
// a clean close would tell its far end that the stream is complete.
TEST(PipeTest, ADestinationThatFailsMidStreamIsReset) {
  struct Scripted : Conn {
    bool failWrites = false;
    std::atomic<bool> closed{false}, aborted{false};
    awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
      if (closed || aborted) co_return Fail(ErrEOF());
      if (failWrites) {  // the failing side has nothing to send back
        co_await SleepFor(50ms);
        co_return Fail(ErrEOF());
      }
      std::memset(buf.data(), 'x', buf.size());  // an endless source
      co_return buf.size();
    }
    awaitable<Result<std::size_t>> Write(asio::const_buffer buf) override {
      if (failWrites) co_return Fail("session closed");
      co_return buf.size();
    }
    Status Close() override {
      closed = true;
      return {};
    }
    Status Abort() override {
      aborted = true;
      return {};
    }
    std::string LocalAddr() const override { return "a"; }
    std::string RemoteAddr() const override { return "b"; }
  };
  Runtime rt(2);
  auto src = std::make_shared<Scripted>();
  auto dst = std::make_shared<Scripted>();
  dst->failWrites = true;
  rt.RunBlocking(pipe(src, dst));
  EXPECT_TRUE(dst->aborted) << "a destination that took only part of the stream was closed cleanly";
}

// The UDP table: no expiry with an idle time of 0; with 30 s, an entry unused for 30 s goes at the
// next sweep, use restarts its time, and an entry only leaves on Delete while it is still the same.
TEST(UDPTableTest, IdleExpiryAndDelete) {
  struct Nop : UDPConn {
    Status Close() override { return {}; }
    awaitable<Result<UDPRead>> ReadFrom(asio::mutable_buffer) override { co_return Fail("none"); }
    awaitable<Result<std::size_t>> WriteTo(asio::const_buffer b, const UDPAddr*) override { co_return b.size(); }
    bool IsClosed() const override { return false; }
    std::string LocalAddr() const override { return "nop"; }
  };
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  auto c1 = std::make_shared<Nop>(), c2 = std::make_shared<Nop>();
  for (int idle : {0, 30}) {
    SCOPED_TRACE(idle);
    udpTable t{std::chrono::seconds(idle)};
    t.SetClockForTest([&] { return now; });
    t.Set("a", c1);
    t.Set("b", c2);
    now += 20s;
    t.Set("b", c2);  // b used again
    now += 10s;      // a unused for 30 s, b for 10 s
    EXPECT_EQ(t.Sweep(), idle ? 1u : 0u);
    EXPECT_EQ(t.Get("a") == nullptr, idle != 0);
    EXPECT_EQ(t.Get("b"), c2);
    now += 24h;
    t.Sweep();
    EXPECT_EQ(t.Size(), idle ? 0u : 2u);
  }
  udpTable t{0s};
  t.Set("a", c2);
  t.Delete("a", c1.get());  // a stale connection's failure must not drop its successor
  EXPECT_EQ(t.Get("a"), c2);
  t.Delete("a", c2.get());
  EXPECT_EQ(t.Get("a"), nullptr);
}

}  // namespace
}  // namespace karvel::tunnel
