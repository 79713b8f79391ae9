#pragma once
// Shared pieces of the relay tests: a runtime, loopback TCP pairs and byte helpers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/conn.h"
#include "base/format.h"
#include "base/runtime.h"
#include "chain/common/bytes.h"

// ASSERT_* cannot return from a coroutine: this records the failure and ends the test's coroutine.
#define CO_ASSERT(cond)                                        \
  do {                                                         \
    if (!(cond)) {                                             \
      ADD_FAILURE() << "CO_ASSERT failed: " #cond;             \
      throw std::runtime_error("CO_ASSERT failed: " #cond);    \
    }                                                          \
  } while (0)

namespace karvel::relay::testutil {

using chain::common::Bytes;

inline Bytes Hex(std::string_view h) {
  auto s = HexDecode(h);
  EXPECT_TRUE(s.has_value()) << h;
  return s ? Bytes(s->begin(), s->end()) : Bytes{};
}

inline std::string ToHex(chain::common::ByteSpan b) { return chain::common::HexEncode(b); }

// Two ends of one loopback TCP connection.
struct TcpPair {
  std::shared_ptr<Conn> dialer;
  std::shared_ptr<Conn> acceptor;
};

inline awaitable<TcpPair> MakeTcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
  if (!ln) throw std::runtime_error(ln.error().Message());
  auto [d, a] = co_await (TcpConn::Dial((*ln)->Addr(), std::chrono::seconds(10)) && (*ln)->Accept());
  if (!d) throw std::runtime_error(d.error().Message());
  if (!a) throw std::runtime_error(a.error().Message());
  co_return TcpPair{*d, *a};
}

// Writes raw bytes on one end, as a misbehaving peer would.
inline awaitable<void> WriteRaw(Conn& c, const Bytes& b) {
  auto r = co_await c.Write(asio::buffer(b));
  if (!r) throw std::runtime_error(r.error().Message());
}

}  // namespace karvel::relay::testutil
