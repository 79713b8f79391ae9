// Proxy settings from the environment and the HTTP CONNECT dialer, against a small proxy on
// loopback that forwards every tunnel to one fixed backend.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "base/runtime.h"
#include "base/task.h"
#include "client/proxy_dial.h"
#include "client/ws_conn.h"
#include "testing/localnode/local_node.h"

namespace karvel::client {
namespace {

using namespace std::chrono_literals;

// The map is captured by copy, so the lookup can outlive the argument it was built from. A name
// missing from the map gives nullopt, and names are compared exactly, so HTTP_PROXY and http_proxy
// are separate entries.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Some rows mark where NO_PROXY stops matching. notexample.com ends in example.com, but not at a
// dot, so it still goes to p:1. An entry of .example.com doesn't cover the bare example.com, and
// an entry with port 99 doesn't cover port 1.
TEST(ProxyFromEnvironment, Table) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string target;
    std::string wantHost;  // empty: no proxy
    std::string wantPort;
  };
  const std::vector<Case> cases = {
      {"unset", {}, "node.example:30002", "", ""},
      {"upper case", {{"HTTP_PROXY", "proxy.lan:3128"}}, "node.example:30002", "proxy.lan", "3128"},
      {"lower case", {{"http_proxy", "http://p2:8080"}}, "node.example:30002", "p2", "8080"},
      {"default port", {{"HTTP_PROXY", "http://p3"}}, "node.example:1", "p3", "80"},
      {"loopback name", {{"HTTP_PROXY", "p:1"}}, "localhost:30002", "", ""},
      {"loopback v4", {{"HTTP_PROXY", "p:1"}}, "127.0.0.5:30002", "", ""},
      {"loopback v6", {{"HTTP_PROXY", "p:1"}}, "[::1]:30002", "", ""},
      {"no_proxy domain", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "a.example.com:1", "", ""},
      {"no_proxy exact", {{"HTTP_PROXY", "p:1"}, {"no_proxy", "x.org, example.com"}}, "example.com:1", "", ""},
      {"no_proxy suffix only", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "notexample.com:1", "p", "1"},
      {"no_proxy dot", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, "example.com:1", "p", "1"},
      {"no_proxy cidr", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "10.2.3.4:30002", "", ""},
      {"no_proxy port", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com:99"}}, "example.com:1", "p", "1"},
      {"no_proxy star", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "example.com:1", "", ""},
      {"cgi", {{"HTTP_PROXY", "p:1"}, {"REQUEST_METHOD", "GET"}}, "example.com:1", "", ""},
  };
  for (const auto& tc : cases) {
    // The result has two layers: the outer one fails on a bad setting, the inner one is empty when
    // the target is to be dialled directly. An outer failure stops the table at that row, while a
    // wrong host or port lets later rows run.
    auto r = ProxyForWebSocket(tc.target, Env(tc.env));
    ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error().Message();
    if (tc.wantHost.empty()) {
      EXPECT_FALSE(r->has_value()) << tc.name;
    } else {
      ASSERT_TRUE(r->has_value()) << tc.name;
      EXPECT_EQ((*r)->host, tc.wantHost) << tc.name;
      EXPECT_EQ((*r)->port, tc.wantPort) << tc.name;
    }
  }
  // An unsupported proxy scheme has to be an error, not a silent fall back to a direct connection.
  auto socks = ProxyForWebSocket("example.com:1", Env({{"HTTP_PROXY", "socks5://p:1080"}}));
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().Message(), "proxy: unknown scheme: socks5");
  // Escapes have to be decoded after the URL is split. Decoding first would give u@x:p:w@h, with
  // extra separators where user, password and host are cut apart.
  auto user = ParseProxyURL("http://u%40x:p%3Aw@h:8080");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->user, "u@x");
  EXPECT_EQ(user->password, "p:w");
  EXPECT_TRUE(user->hasUserInfo);
}

// A CONNECT proxy on loopback: answers with status, records each request header, and, on 200,
// joins the client to backend.
class TestProxy {
 public:
  // Port 0 lets the system choose, and the acceptor is already listening when the constructor
  // returns, so Addr can be given to a client at once.
  TestProxy(Runtime& rt, std::string backend, std::string status = "200 Connection established",
            bool answer = true)
      : strand_(rt.MakeStrand()), acceptor_(strand_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        backend_(std::move(backend)), status_(std::move(status)), answer_(answer) {
    Spawn(strand_, Accept(this), "test proxy");
  }
  // The close is posted to the strand because Accept uses the acceptor there. The handler refers
  // to this object and to a promise on the stack, so the destructor waits for it; a runtime thread
  // must be free to run it.
  ~TestProxy() {
    std::promise<void> done;
    asio::post(strand_, [this, &done] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      done.set_value();
    });
    done.get_future().wait();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Copies one direction until a read or write fails. The shared pointers keep both sockets open
  // while either direction still runs, and shutting down only the sending side passes on the end
  // of data without cutting the opposite direction.
  static awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto b = asio::buffer(buf);
      auto [ec, n] = co_await from->async_read_some(b, use_tuple);
      if (ec) break;
      auto out = asio::buffer(buf.data(), n);
      auto [wec, wn] = co_await asio::async_write(*to, out, use_tuple);
      (void)wn;
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  static awaitable<void> Serve(TestProxy* self, std::shared_ptr<tcp::socket> client) {
    std::string head;
    // Reading byte by byte stops exactly after the blank line. A larger read could swallow the
    // first bytes of the tunnel, which belong to the backend.
    while (!head.ends_with("\r\n\r\n")) {
      char c;
      auto b = asio::buffer(&c, 1);
      auto [ec, n] = co_await asio::async_read(*client, b, use_tuple);
      if (ec || n != 1) co_return;
      head.push_back(c);
    }
    {
      // Recorded before the answer is written, so a client that has seen a reply will find its
      // header in Requests.
      std::lock_guard lk(self->mu_);
      self->requests_.push_back(head);
    }
    if (!self->answer_) {
      // Never answers; holds the connection until the client gives up.
      std::array<char, 1> one;
      auto b = asio::buffer(one);
      co_await client->async_read_some(b, use_tuple);
      co_return;
    }
    std::string resp = "HTTP/1.1 " + self->status_ + "\r\n\r\n";
    auto rb = asio::buffer(resp);
    co_await asio::async_write(*client, rb, use_tuple);
    // After a refusal, returning drops the last reference to the client socket, which closes it.
    if (!self->status_.starts_with("200")) co_return;
    auto upstream = std::make_shared<tcp::socket>(self->strand_);
    // The backend must be a numeric address with a port, since make_address resolves no names.
    auto colon = self->backend_.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(self->backend_.substr(0, colon)),
                     static_cast<uint16_t>(std::stoi(self->backend_.substr(colon + 1))));
    auto [cec] = co_await upstream->async_connect(ep, use_tuple);
    if (cec) co_return;
    // Both directions must run at once, so one gets its own task and the other stays in this
    // coroutine.
    Spawn(self->strand_, Pipe(client, upstream), "pipe up");
    co_await Pipe(upstream, client);
  }

  static awaitable<void> Accept(TestProxy* self) {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(self->strand_);
      auto [ec] = co_await self->acceptor_.async_accept(*s, use_tuple);
      if (ec) break;
      Spawn(self->strand_, Serve(self, s), "proxy conn");
    }
  }

  Strand strand_;
  tcp::acceptor acceptor_;
  std::string backend_;
  std::string status_;
  bool answer_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class ProxyDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ov = localnode::LocalOverlay::Start(rt_.GetExecutor(), 1);
    ASSERT_TRUE(ov);
    overlay_ = std::move(*ov);
  }
  void TearDown() override { overlay_->Close(); }
  // Declared before overlay_, so the runtime is destroyed after the overlay that runs on it.
  Runtime rt_{2};
  std::unique_ptr<localnode::LocalOverlay> overlay_;
};

// Sends nothing after dialling: the node speaks first, so one received frame proves that the
// tunnel and the WebSocket handshake both work.
awaitable<Result<std::string>> DialAndReadChallenge(Strand strand, WsConn::DialOptions opts) {
  auto conn = co_await WsConn::Dial(strand, std::move(opts));
  if (!conn) co_return Fail(conn.error());
  auto frame = co_await (*conn)->Read();
  (*conn)->Close();
  if (!frame) co_return Fail(frame.error());
  co_return frame->data;
}

// Calls the dialer directly, without the environment lookup, and reduces a successful connection
// to a word. The deadline turns a hang into a failure.
awaitable<Result<std::string>> ConnectVia(Strand strand, ProxyURL u, std::string target) {
  auto r = co_await DialHTTPConnect(strand, u, target, std::chrono::steady_clock::now() + 10s);
  if (!r) co_return Fail(r.error());
  co_return std::string("connected");
}

TEST_F(ProxyDialTest, WebSocketThroughTheProxyFromTheEnvironment) {
  TestProxy proxy(rt_, overlay_->node(0).Addr());
  WsConn::DialOptions opts;
  // A name that only the proxy knows how to reach.
  opts.addr = "node.invalid:30002";
  // Names under .invalid never resolve, so the dial can succeed only if the name is handed to the
  // proxy unresolved. The user info in the URL must reappear in the Proxy-Authorization header
  // checked below.
  opts.env = Env({{"HTTP_PROXY", "http://user:pw@" + proxy.Addr()}});
  opts.handshakeTimeout = 10s;
  auto strand = rt_.MakeStrand();
  auto r = rt_.RunBlocking(asio::co_spawn(strand, DialAndReadChallenge(strand, opts), asio::use_awaitable));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_NE(r->find("authChallenge"), std::string::npos);
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("CONNECT node.invalid:30002 HTTP/1.1\r\n"));
  EXPECT_NE(reqs[0].find("Host: node.invalid:30002\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);
}

TEST_F(ProxyDialTest, ProxyRefusalAndSilence) {
  auto strand = rt_.MakeStrand();
  {
    TestProxy proxy(rt_, overlay_->node(0).Addr(), "407 Proxy Authentication Required");
    ProxyURL u;
    u.scheme = "http";
    u.host = "127.0.0.1";
    u.port = proxy.Addr().substr(proxy.Addr().rfind(':') + 1);
    auto r = rt_.RunBlocking(asio::co_spawn(strand, ConnectVia(strand, u, "node.invalid:1"), asio::use_awaitable));
    ASSERT_FALSE(r);
    // The error carries the reason phrase without the number: "407 Proxy Authentication Required"
    // loses its "407 ".
    EXPECT_EQ(r.error().Message(), "Proxy Authentication Required");
    // The ProxyURL has no user info, so no credentials may be sent.
    EXPECT_EQ(proxy.Requests().at(0).find("Proxy-Authorization"), std::string::npos);
  }
  {
    // This proxy accepts the connection and reads the request but stays silent, so the 300 ms
    // handshake limit has to cover the wait for the CONNECT answer too.
    TestProxy proxy(rt_, overlay_->node(0).Addr(), "", false);
    WsConn::DialOptions opts;
    opts.addr = "node.invalid:30002";
    opts.env = Env({{"HTTP_PROXY", proxy.Addr()}});
    opts.handshakeTimeout = 300ms;
    auto r = rt_.RunBlocking(asio::co_spawn(strand, DialAndReadChallenge(strand, opts), asio::use_awaitable));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  }
}

}  // namespace
}  // namespace karvel::client
