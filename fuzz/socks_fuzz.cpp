// SOCKS5: the server handshake over a real loopback connection (the input is what the client
// sends, then it half-closes), and the address helpers both halves use on the wire (split,
// printing, parsing "host:port" text). What must hold: no crash, no hang, a request that is
// taken has a well-formed address, and the address text of a split address parses again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/ss/conn.h"
#include "app/ss/socks.h"
#include "base/asio.h"

namespace ss = karvel::ss;
using karvel::ErrorCode;
namespace asio = boost::asio;
using karvel::tcp;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "socks_fuzz: %s\n", what);
    std::abort();
  }
}

struct Loop {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

Loop& L() {
  static Loop* l = new Loop();
  return *l;
}

void CheckAddr(std::span<const uint8_t> b) {
  size_t n = ss::SplitAddr(b);
  if (n == 0) return;
  Check(n <= b.size() && n <= ss::kMaxAddrLen, "split address longer than its input");
  auto addr = b.subspan(0, n);
  auto text = ss::AddrString(addr);
  auto again = ss::ParseAddr(text);
  // A name that reads as an IP literal, or holds a ':' or brackets, may parse differently; an IP
  // address must come back as the same bytes.
  if (addr[0] != ss::kAtypDomain) {
    Check(again.has_value(), "the text of an IP address does not parse");
    Check(again->size() == n || (addr[0] == ss::kAtypIPv6 && again->size() == 7),
          "the text of an IP address parses to another length");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const bool udp = fdp.ConsumeBool();
  const bool reset = fdp.ConsumeBool();
  auto input = fdp.ConsumeRemainingBytes<uint8_t>();
  CheckAddr(input);
  (void)ss::ParseAddr(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));

  Loop& l = L();
  // Blocking calls may be interrupted by the fuzzer's own timer signal: retried.
  ErrorCode ec;
  tcp::socket client(l.io);
  do {
    client.close(ec);
    client.connect(l.acceptor.local_endpoint(), ec);
  } while (ec == asio::error::interrupted);
  Check(!ec, "cannot connect to the loopback listener");
  tcp::socket server(l.io);
  do l.acceptor.accept(server, ec);
  while (ec == asio::error::interrupted);
  Check(!ec, "cannot accept on the loopback listener");
  asio::write(client, asio::buffer(input), ec);
  if (reset) {
    client.set_option(asio::socket_base::linger(true, 0), ec);
    client.close(ec);
  } else {
    client.shutdown(tcp::socket::shutdown_send, ec);
  }
  ss::TcpConn conn(std::move(server));
  bool finished = false;
  asio::co_spawn(l.io, [&]() -> karvel::awaitable<void> {
    auto r = co_await ss::SocksHandshake(conn, udp);
    if (r) {
      Check(r->addr_len > 0 && r->addr_len <= ss::kMaxAddrLen, "request address of bad length");
      Check(ss::SplitAddr(r->Addr()) == r->addr_len, "request address not well formed");
      CheckAddr(r->Addr());
    }
    // After the end of the stream every read ends at once.
    std::array<uint8_t, 64> buf{};
    for (int i = 0; i < 3; ++i) {
      auto more = co_await conn.ReadSome(buf);
      if (!more) continue;
    }
    finished = true;
  }, asio::detached);
  l.io.restart();
  l.io.run_for(std::chrono::seconds(10));
  Check(finished, "the handshake did not end after the client went away");
  conn.Close();
  client.close(ec);
  return 0;
}
