// The WebSocket connection to a node, against a small WebSocket server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.read_message_max(0);
      ws.accept(ec);
      if (ec) return;
      std::this_thread::sleep_for(pause);
      beast::flat_buffer buf;
      for (;;) {
        ws.read(buf, ec);
        if (ec) break;
        buf.clear();
        frames_++;
      }
    });
  }
  ~StallingServer() {
    ErrorCode ec;
    acceptor_.close(ec);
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
};

EnvLookup NoProxy() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

struct TwoWrites {
  Status slow, queued;
};

// A large write that stalls while the server reads nothing, and another queued right behind it
// with a time-out shorter than the stall (large too, so that it is still under way when a
// deadline taken at queueing would fire).
awaitable<TwoWrites> WriteBehindAStall(Strand strand, std::string addr) {
  WsConn::DialOptions opts;
  opts.addr = addr;
  opts.env = NoProxy();
  auto conn = co_await WsConn::Dial(strand, opts);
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

}  // namespace
}  // namespace karvel::client
