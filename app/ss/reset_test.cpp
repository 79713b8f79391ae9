// A stream cut short on one side of the proxy must reach the other side as a reset: a clean end
// would pass a short download off as a complete one (HTTP/1.0 bodies end with the connection).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <string>
#include <thread>

#include "app/ss/ss.h"
#include "app/ss/ss_testing.h"
#include "base/runtime.h"
#include "base/task.h"

namespace karvel::ss {
namespace {

using testing::RunProxy;
using testing::TestIp;
using testing::TestLoopback;
using testing::TestPort;
using testing::WaitListening;

TEST(ResetTest, ATunnelEntryThatResetsMidStreamResetsTheSocksClient) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "the entry resets" : "the entry ends cleanly");
    // The tunnel entry the local half dials: it takes the target address, sends part of a body,
    // then goes away with a reset (a tunnel whose session lost data) or a clean end.
    asio::io_context io;
    tcp::acceptor entry(io, tcp::endpoint(TestIp(), 0));
    const uint16_t entryPort = entry.local_endpoint().port();
    std::thread entryThread([&] {
      tcp::socket s(io);
      entry.accept(s);
      char addr[7];  // dummy cipher: the address as it is, an IPv4 one here
      asio::read(s, asio::buffer(addr));
      asio::write(s, asio::buffer(std::string(5000, 'b')));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (reset) s.set_option(asio::socket_base::linger(true, 0));
      s.close();
    });

    Config cfg;
    cfg.Socks = TestLoopback(TestPort());
    cfg.Client = TestLoopback(entryPort);
    cfg.DefaultClient = cfg.Client;
    cfg.Cipher = "dummy";
    cfg.TCP = true;
    Runtime rt(2);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::promise<Status> done;
    auto result = done.get_future();
    const uint16_t socksPort = static_cast<uint16_t>(std::stoi(cfg.Socks.substr(cfg.Socks.rfind(':') + 1)));
    Spawn(rt.MakeStrand(), RunProxy(cfg, ctx, &done), "proxy");
    ASSERT_TRUE(WaitListening(socksPort));

    tcp::socket app(io);
    app.connect(tcp::endpoint(TestIp(), socksPort));
    timeval tv{20, 0};  // a read that never ends fails the test instead of hanging it
    ::setsockopt(app.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const uint8_t greet[] = {5, 1, 0};
    asio::write(app, asio::buffer(greet));
    uint8_t chosen[2];
    asio::read(app, asio::buffer(chosen));
    const uint8_t connect[] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    asio::write(app, asio::buffer(connect));
    uint8_t reply[10];
    asio::read(app, asio::buffer(reply));
    ASSERT_EQ(reply[1], 0);
    size_t got = 0;
    ErrorCode ec;
    char buf[4096];
    for (;;) {
      size_t n = app.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got += n;
    }
    EXPECT_EQ(got, 5000u);
    if (reset) {
      EXPECT_EQ(ec, asio::error::connection_reset) << "a stream cut short ended cleanly: " << ec.message();
    } else {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    }
    entryThread.join();
    cancel();
    EXPECT_FALSE(result.get());
  }
}

}  // namespace
}  // namespace karvel::ss
