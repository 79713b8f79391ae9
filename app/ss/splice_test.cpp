// The "dummy" relay's splice path on real loopback sockets: the bytes arrive intact with the end
// of the stream, and without a pipe to be had it leaves the bytes for the buffered copy.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

#include "app/ss/conn.h"
#include "app/ss/splice.h"
#include "app/ss/ss_testing.h"
#include "base/runtime.h"

namespace karvel::ss {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 167 + (i >> 11));
  return b;
}

awaitable<void> SendAndEnd(tcp::socket& s, const Bytes& data) {
  co_await asio::async_write(s, asio::buffer(data), use_tuple);
  ErrorCode ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<Bytes> ReadToEnd(tcp::socket& s) {
  Bytes out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) co_return out;
  }
}

struct Spliced {
  bool spliced = false;
  bool ok = false;
  Bytes got;
};

// writer -> [a1 | b1] -splice-> [a2 | b2] -> reader
awaitable<Spliced> SpliceThrough(Bytes data) {
  auto [a1, b1] = co_await testing::TcpPair();
  auto [a2, b2] = co_await testing::TcpPair();
  TcpConn src(std::move(b1)), dst(std::move(a2));
  auto copy = [&]() -> awaitable<std::optional<Status>> {
    auto r = co_await SpliceCopy(src, dst);
    dst.Close();
    co_return r;
  };
  auto all = SendAndEnd(a1, data) && copy() && ReadToEnd(b2);
  auto [r, got] = co_await std::move(all);
  co_return Spliced{r.has_value(), r.has_value() && r->has_value(), std::move(got)};
}

TEST(SpliceTest, CarriesTheBytesIntactToTheEnd) {
  Runtime rt(2);
  for (size_t n : {size_t{1}, size_t{100000}, size_t{9} << 20}) {
    auto data = Pattern(n);
    auto out = rt.RunBlocking(SpliceThrough(data));
    EXPECT_TRUE(out.spliced) << n;
    EXPECT_TRUE(out.ok) << n;
    EXPECT_TRUE(out.got == data) << n << " bytes sent, " << out.got.size() << " came";
  }
}

// With no descriptor left for a pipe, nothing is read: the buffered copy then gets every byte.
awaitable<std::pair<bool, Bytes>> NoPipe(Bytes data) {
  auto [a1, b1] = co_await testing::TcpPair();
  co_await SendAndEnd(a1, data);
  TcpConn src(std::move(b1)), dst(tcp::socket(co_await asio::this_coro::executor));
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit none = old;
  none.rlim_cur = 0;
  setrlimit(RLIMIT_NOFILE, &none);
  auto r = co_await SpliceCopy(src, dst);
  setrlimit(RLIMIT_NOFILE, &old);
  Bytes got(data.size());
  auto st = co_await src.ReadFull(got);
  co_return std::make_pair(!r.has_value() && st.has_value(), got);
}

TEST(SpliceTest, WithoutAPipeLeavesTheBytesForTheBufferedCopy) {
  Runtime rt(2);
  auto data = Pattern(50000);
  auto [fell_back, got] = rt.RunBlocking(NoPipe(data));
  EXPECT_TRUE(fell_back);
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace karvel::ss
