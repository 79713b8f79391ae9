// A recorded connection or datagram sent to the remote half again is refused: the target sees the
// original once and never the copy. The recordings are sealed with salts of the test's choosing,
// which this process did not generate, so the remote half in this process takes the originals.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "app/ss/cipher.h"
#include "app/ss/packet.h"
#include "app/ss/ss.h"
#include "app/ss/ss_testing.h"
#include "app/ss/stream.h"
#include "base/runtime.h"
#include "base/task.h"

namespace karvel::ss {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::LogCapture;
using testing::RunProxy;
using testing::TestIp;
using testing::TestLoopback;
using testing::TestPort;
using testing::WaitListening;

template <typename Socket>
void ReceiveTimeout(Socket& s) {
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Bytes AddrOf(const asio::ip::address_v4& ip, uint16_t port) {
  auto b = ip.to_bytes();
  return {1, b[0], b[1], b[2], b[3], static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
}

Bytes Cat(Bytes a, std::string_view s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

// A stream that opens with plain, sealed under a salt made of one repeated byte.
Bytes RecordStream(const std::shared_ptr<const AeadCipher>& c, uint8_t salt_byte, const Bytes& plain) {
  StreamSealer sealer(c, Bytes(c->SaltSize(), salt_byte));
  auto area = sealer.Areas()[0];
  std::memcpy(area.data(), plain.data(), plain.size());
  auto out = sealer.Seal(plain.size());
  return Bytes(out.begin(), out.end());
}

Bytes RecordPacket(const std::shared_ptr<const AeadCipher>& c, uint8_t salt_byte, const Bytes& plain) {
  BloomRing unused(SaltFilterConfig{.capacity = 0});
  PacketCrypter crypter(c, unused);
  Bytes buf(PacketConn::kHeadroom + plain.size() + PacketConn::kTailroom);
  std::memcpy(buf.data() + PacketConn::kHeadroom, plain.data(), plain.size());
  auto p = crypter.Seal(buf, PacketConn::kHeadroom, plain.size(), Bytes(c->SaltSize(), salt_byte));
  return Bytes(p->begin(), p->end());
}

TEST(ReplayTest, RemoteHalfRefusesRecordedConnectionsAndDatagrams) {
  Runtime rt(2);
  asio::io_context io;
  const auto host = asio::ip::make_address_v4("127.0.0.1");
  tcp::acceptor target(io, tcp::endpoint(host, 0));
  udp::socket utarget(io, udp::endpoint(host, 0));
  ReceiveTimeout(utarget);
  const uint16_t tport = target.local_endpoint().port();
  const uint16_t uport = utarget.local_endpoint().port();
  const uint16_t port = TestPort();

  Config cfg;
  cfg.Server = TestLoopback(port);
  cfg.Cipher = "aes-256-gcm";
  cfg.Password = "replay";
  cfg.TCP = true;
  cfg.UDP = true;
  cfg.UDPTimeout = std::chrono::seconds(60);
  cfg.Verbose = true;
  LogCapture logs;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<Status> done;
  auto result = done.get_future();
  Spawn(rt.MakeStrand(), RunProxy(cfg, ctx, &done), "proxy");
  ASSERT_TRUE(WaitListening(port));
  ASSERT_TRUE(logs.WaitFor("listening UDP on " + cfg.Server));
  auto c = *AeadCipher::Make(cfg.Cipher, cfg.Password);

  // TCP: the original, its copy, then a new connection. The target's next connection after the
  // copy was refused is the new one, so the copy was never forwarded.
  const Bytes original = RecordStream(c, 0x41, Cat(AddrOf(host, tport), "first"));
  const Bytes fresh = RecordStream(c, 0x42, Cat(AddrOf(host, tport), "third"));
  auto forward = [&](const Bytes& wire) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(TestIp(), port));
    asio::write(s, asio::buffer(wire));
    return s;
  };
  auto accepted = [&] {
    tcp::socket in(io);
    target.accept(in);
    ReceiveTimeout(in);
    std::string got(5, '\0');
    ErrorCode ec;
    asio::read(in, asio::buffer(got), ec);
    return got;
  };
  auto first = forward(original);
  EXPECT_EQ(accepted(), "first");
  auto copy = forward(original);
  EXPECT_TRUE(logs.WaitFor("failed to get target address: repeated salt detected")) << logs.All();
  auto third = forward(fresh);
  EXPECT_EQ(accepted(), "third");

  // UDP the same way.
  udp::socket client(io, udp::endpoint(host, 0));
  const udp::endpoint to(TestIp(), port);
  const Bytes datagram = RecordPacket(c, 0x51, Cat(AddrOf(host, uport), "one"));
  const Bytes later = RecordPacket(c, 0x52, Cat(AddrOf(host, uport), "two"));
  auto received = [&] {
    std::string got(16, '\0');
    udp::endpoint from;
    ErrorCode ec;
    size_t n = utarget.receive_from(asio::buffer(got), from, 0, ec);
    got.resize(ec ? 0 : n);
    return got;
  };
  client.send_to(asio::buffer(datagram), to);
  EXPECT_EQ(received(), "one");
  client.send_to(asio::buffer(datagram), to);
  EXPECT_TRUE(logs.WaitFor("UDP remote read error: repeated salt detected")) << logs.All();
  client.send_to(asio::buffer(later), to);
  EXPECT_EQ(received(), "two");

  cancel();
  EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace karvel::ss
