// The WebSocket connection to a node, against a small WebSocket server on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/eventually_test.h"
#include "base/runtime.h"
#include "client/ws_conn.h"

namespace karvel::client {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Accepts one WebSocket client, reads nothing for `pause`, then reads every frame until the end.
class StallingServer {
 public:
  explicit StallingServer(std::chrono::milliseconds pause)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, pause] {
      ErrorCode ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      fd_ = s.native_handle();
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.read_message_max(0);
      ws.accept(ec);
      if (ec) {
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(pause);
      beast::flat_buffer buf;
      for (;;) {
        ws.read(buf, ec);
        if (ec) break;
        buf.clear();
        frames_++;
      }
      fd_ = -1;
    });
  }
  ~StallingServer() {
    ErrorCode ec;
    acceptor_.close(ec);
    // Ends the reads even when the client never closes its end.
    if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Frames() const { return frames_.load(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> frames_{0};
  std::atomic<int> fd_{-1};
};

EnvLookup NoProxy() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

struct TwoWrites {
  Status slow, queued;
};

// A connection to the test server, straight (no proxy from the environment).
awaitable<Result<std::shared_ptr<WsConn>>> DialDirect(Strand strand, std::string addr) {
  WsConn::DialOptions opts;
  opts.addr = std::move(addr);
  opts.env = NoProxy();
  co_return co_await WsConn::Dial(strand, opts);
}

// A large write that stalls while the server reads nothing, and another queued right behind it
// with a time-out shorter than the stall (large too, so that it is still under way when a
// deadline taken at queueing would fire).
awaitable<TwoWrites> WriteBehindAStall(Strand strand, std::string addr) {
  auto conn = co_await DialDirect(strand, addr);
  if (!conn) co_return TwoWrites{Fail(conn.error()), Fail(conn.error())};
  auto slowDone = std::make_shared<Channel<Status>>(strand, 1);
  auto queuedDone = std::make_shared<Channel<Status>>(strand, 1);
  auto write = [](std::shared_ptr<WsConn> c, std::string data, WsConn::Clock::duration timeout,
                  std::shared_ptr<Channel<Status>> done) -> awaitable<void> {
    done->TrySend(co_await c->Write(WsConn::FrameKind::Binary, std::move(data), timeout));
  };
  // Far more than the socket buffers of both ends take.
  asio::co_spawn(strand, write(*conn, std::string(32 << 20, 'x'), 60s, slowDone), asio::detached);
  asio::co_spawn(strand, write(*conn, std::string(16 << 20, 'y'), 2s, queuedDone), asio::detached);
  auto slow = co_await slowDone->Receive();
  auto queued = co_await queuedDone->Receive();
  (*conn)->Close();
  co_return TwoWrites{std::move(*slow), std::move(*queued)};
}

TEST(WsConn, QueuedWriteGetsItsTimeOutFromItsTurn) {
  StallingServer server(4s);
  Runtime rt(2);
  auto strand = rt.MakeStrand();
  auto r = rt.RunBlocking(WriteBehindAStall(strand, server.Addr()));
  EXPECT_TRUE(r.slow.has_value()) << (r.slow ? "" : r.slow.error().Message());
  // It waited about 4 s for its turn, longer than its 2 s time-out, and still went out.
  EXPECT_TRUE(r.queued.has_value()) << (r.queued ? "" : r.queued.error().Message());
}

using Results = Channel<std::pair<int, Status>>;

awaitable<void> WriteInto(std::shared_ptr<WsConn> c, int index, std::string data, WsConn::Clock::duration timeout,
                          std::shared_ptr<Results> out) {
  out->TrySend({index, co_await c->Write(WsConn::FrameKind::Binary, std::move(data), timeout)});
}

struct QueueEnd {
  std::optional<Status> stalled;
  std::vector<Status> queued;  // awaited ones and those told through a callback
  bool callbacksOnStrand = true;
  std::optional<Status> later;  // written once all of them ended
};

constexpr int kQueuedEachWay = 8;

// A write stalls (the server reads nothing) with frames queued behind it, awaited and through
// callbacks, and then the connection ends: closed, or by the stalled write's own time-out.
awaitable<QueueEnd> EndWithFramesQueued(Strand strand, std::string addr, bool byClose) {
  auto conn = co_await DialDirect(strand, addr);
  QueueEnd out;
  if (!conn) {
    out.stalled = Fail(conn.error());
    co_return out;
  }
  auto c = *conn;
  auto results = std::make_shared<Results>(strand, 2 * kQueuedEachWay + 1);
  auto onStrand = std::make_shared<bool>(true);
  asio::co_spawn(strand, WriteInto(c, -1, std::string(32 << 20, 'x'), byClose ? 60s : 300ms, results),
                 asio::detached);
  for (int i = 0; i < kQueuedEachWay; i++) {
    asio::co_spawn(strand, WriteInto(c, i, "awaited", 60s, results), asio::detached);
    c->WriteThen(WsConn::FrameKind::Binary, "callback", 60s, [results, onStrand, strand, i](Status st) {
      *onStrand = *onStrand && strand.running_in_this_thread();
      results->TrySend({kQueuedEachWay + i, std::move(st)});
    });
  }
  // The spawned writers queue their frames first (they were posted before this).
  co_await asio::post(strand, asio::use_awaitable);
  if (byClose) c->Close();
  for (int n = 0; n < 2 * kQueuedEachWay + 1; n++) {
    auto r = co_await results->Receive();
    if (!r) break;
    if (r->first < 0) out.stalled = std::move(r->second);
    else out.queued.push_back(std::move(r->second));
  }
  out.callbacksOnStrand = *onStrand;
  out.later = co_await c->Write(WsConn::FrameKind::Binary, "later", 60s);
  c->Close();
  co_return out;
}

// However the connection ends under a stalled write, the frames queued behind it end with an
// error instead of waiting for ever, and so does a write queued afterwards.
TEST(WsConn, FramesQueuedBehindAWriteThatFailsEndWithAnError) {
  const std::string closed = "write: use of closed network connection";
  for (bool byClose : {true, false}) {
    SCOPED_TRACE(byClose ? "closed" : "the stalled write timed out");
    StallingServer server(3s);
    Runtime rt(2);
    auto r = rt.RunBlocking(EndWithFramesQueued(rt.MakeStrand(), server.Addr(), byClose));
    ASSERT_TRUE(r.stalled.has_value());
    ASSERT_FALSE(r.stalled->has_value());
    if (!byClose) {
      EXPECT_EQ(r.stalled->error().Message(), "write: i/o timeout");
      EXPECT_TRUE(r.stalled->error().Timeout());
    }
    ASSERT_EQ(r.queued.size(), 2u * kQueuedEachWay);
    for (const auto& st : r.queued) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), closed);
    }
    EXPECT_TRUE(r.callbacksOnStrand);
    ASSERT_TRUE(r.later.has_value());
    ASSERT_FALSE(r.later->has_value());
    EXPECT_EQ(r.later->error().Message(), closed);
  }
}

struct Cancelled {
  std::shared_ptr<WsConn> conn;
  std::vector<std::pair<int, Status>> order;  // results in the order they came
  std::optional<Status> last;
};

// A wait for a frame stuck behind a stalled write is cancelled; afterwards the stall clears.
awaitable<Cancelled> CancelAQueuedWrite(Strand strand, std::string addr) {
  auto conn = co_await DialDirect(strand, addr);
  Cancelled out;
  if (!conn) {
    out.last = Fail(conn.error());
    co_return out;
  }
  out.conn = *conn;
  auto results = std::make_shared<Results>(strand, 2);
  asio::cancellation_signal cancel;
  asio::co_spawn(strand, WriteInto(out.conn, 0, std::string(32 << 20, 'x'), 60s, results), asio::detached);
  asio::co_spawn(strand, WriteInto(out.conn, 1, "cancelled", 60s, results),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  co_await asio::post(strand, asio::use_awaitable);
  cancel.emit(asio::cancellation_type::all);
  for (int n = 0; n < 2; n++) {
    auto r = co_await results->Receive();
    if (r) out.order.push_back(std::move(*r));
  }
  out.last = co_await out.conn->Write(WsConn::FrameKind::Binary, "last", 60s);
  co_return out;
}

// The cancelled wait ends at once with its own error, while the stalled write still runs; its
// frame is not lost: it goes out in its turn, before the one written after it.
TEST(WsConn, ACancelledWaitEndsAtOnceAndItsFrameStillGoesOut) {
  StallingServer server(3s);
  Runtime rt(2);
  auto r = rt.RunBlocking(CancelAQueuedWrite(rt.MakeStrand(), server.Addr()));
  ASSERT_TRUE(r.conn);
  ASSERT_EQ(r.order.size(), 2u);
  EXPECT_EQ(r.order[0].first, 1);
  ASSERT_FALSE(r.order[0].second.has_value());
  EXPECT_EQ(r.order[0].second.error().Message(), "write: abandoned");
  EXPECT_TRUE(r.order[1].second.has_value()) << (r.order[1].second ? "" : r.order[1].second.error().Message());
  ASSERT_TRUE(r.last.has_value());
  EXPECT_TRUE(r.last->has_value()) << (*r.last ? "" : r.last->error().Message());
  EXPECT_TRUE(Eventually([&] { return server.Frames() == 3; }));
  r.conn->Close();
}

awaitable<std::shared_ptr<WsConn>> DialOnly(std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await DialDirect(*ex.target<Strand>(), addr);
  co_return conn ? *conn : nullptr;
}

awaitable<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Frames are still queued behind a stalled write, their waiters and callbacks holding the
// connection, when the context shuts down: the connection and everything queued on it go with
// the context instead of keeping each other alive.
TEST(WsConn, FramesQueuedWhenTheContextShutsDownAreFreed) {
  StallingServer server(3s);
  std::weak_ptr<WsConn> weak;
  {
    Runtime rt(2);
    auto strand = rt.MakeStrand();
    auto conn = rt.RunBlocking(asio::co_spawn(strand, DialOnly(server.Addr()), asio::use_awaitable));
    ASSERT_TRUE(conn);
    weak = conn;
    auto results = std::make_shared<Results>(strand, 8);
    asio::co_spawn(strand, WriteInto(conn, -1, std::string(32 << 20, 'x'), 60s, results), asio::detached);
    for (int i = 0; i < 3; i++) {
      asio::co_spawn(strand, WriteInto(conn, i, "queued", 60s, results), asio::detached);
      conn->WriteThen(WsConn::FrameKind::Binary, "queued", 60s, [conn](Status) {});
    }
    // The writers have queued their frames once this, posted after them, has run.
    rt.RunBlocking(asio::co_spawn(strand, Yield(), asio::use_awaitable));
    conn.reset();
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace karvel::client
