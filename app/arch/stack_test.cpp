// The bridge without a TUN device: raw IPv4 packets written into a packet socket pair stand in
// for the device, so the catch-all stack, the glue and the SOCKS5 handlers are tested in-process,
// without root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "app/arch/test_servers.h"
#include "app/arch/tun_bridge.h"
#include "base/runtime.h"

namespace karvel::arch {
namespace {

// Gives the address in host byte order, as the packet builders expect. Text that does not parse
// gives 0.
uint32_t Ip(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return ntohl(a.s_addr);
}

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in and the
// result is inverted. For ff ff 00 02 the sum 0x10001 folds to 2 and gives 0xfffd. sum lets a
// caller add a pseudo header first.
uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Packet fields are big-endian, so bytes are placed one by one whatever the host's order.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = v >> 8;
  p[1] = v & 0xff;
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v & 0xffff);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) { return (uint32_t(Get16(p)) << 16) | Get16(p + 2); }

// An IPv4 packet around a transport header and payload, checksums filled in.
std::vector<uint8_t> Ipv4(uint8_t proto, uint32_t src, uint32_t dst, std::vector<uint8_t> l4) {
  std::vector<uint8_t> p(20 + l4.size());
  // Version 4 with a header of five 32-bit words, which is 20 bytes and no options.
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = proto;
  Put32(&p[12], src);
  Put32(&p[16], dst);
  // The checksum field is still zero here, as the sum requires, and the other fields must be
  // filled in before it.
  Put16(&p[10], Checksum(p.data(), 20));
  // Pseudo header sum for the transport checksum.
  uint32_t sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + proto +
                 static_cast<uint32_t>(l4.size());
  // The checksum sits at byte 16 of a TCP header and byte 6 of a UDP header.
  size_t ck = proto == 6 ? 16 : 6;
  // The field is part of the summed bytes, so it is cleared first.
  Put16(&l4[ck], 0);
  uint16_t c = Checksum(l4.data(), l4.size(), sum);
  // In UDP over IPv4 a zero field means that no checksum was sent, so a computed zero goes out as
  // 0xffff.
  if (proto == 17 && c == 0) c = 0xffff;
  Put16(&l4[ck], c);
  std::copy(l4.begin(), l4.end(), p.begin() + 20);
  return p;
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// Address and port in host byte order; Put32 and Put16 turn them round when a packet is built.
struct Endpoint4 {
  uint32_t ip;
  uint16_t port;
};

std::vector<uint8_t> Tcp(Endpoint4 s, Endpoint4 d, uint32_t seq, uint32_t ack, uint8_t flags,
                         const std::string& data = {}) {
  std::vector<uint8_t> t(20 + data.size());
  Put16(&t[0], s.port);
  Put16(&t[2], d.port);
  Put32(&t[4], seq);
  Put32(&t[8], ack);
  // The header length in 32-bit words goes in the high four bits: five words, 20 bytes, no
  // options.
  t[12] = 5 << 4;
  t[13] = flags;
  // The largest window without scaling, so the stack can have at most 65535 bytes unacknowledged
  // and a longer answer depends on our acknowledgements.
  Put16(&t[14], 65535);
  std::copy(data.begin(), data.end(), t.begin() + 20);
  return Ipv4(6, s.ip, d.ip, std::move(t));
}

std::vector<uint8_t> Udp(Endpoint4 s, Endpoint4 d, const std::string& data) {
  std::vector<uint8_t> u(8 + data.size());
  Put16(&u[0], s.port);
  Put16(&u[2], d.port);
  // UDP's length counts its own 8 header bytes as well as the data.
  Put16(&u[4], static_cast<uint16_t>(u.size()));
  std::copy(data.begin(), data.end(), u.begin() + 8);
  return Ipv4(17, s.ip, d.ip, std::move(u));
}

// Bad checksums are recorded here instead of making Parse fail, so a test can tell a broken packet
// from a missing one.
struct Packet {
  uint8_t proto = 0;
  Endpoint4 src{}, dst{};
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  std::string data;
  bool checksums_ok = false;
};

// Gives nullopt for a packet that is not IPv4 or whose lengths do not agree; Next passes over
// those.
std::optional<Packet> Parse(const std::vector<uint8_t>& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  size_t ihl = (p[0] & 0xf) * 4;
  size_t total = Get16(&p[2]);
  if (total > p.size() || total < ihl) return std::nullopt;
  Packet out;
  out.proto = p[9];
  out.src.ip = Get32(&p[12]);
  out.dst.ip = Get32(&p[16]);
  const uint8_t* l4 = p.data() + ihl;
  size_t l4len = total - ihl;
  uint32_t sum = (out.src.ip >> 16) + (out.src.ip & 0xffff) + (out.dst.ip >> 16) +
                 (out.dst.ip & 0xffff) + out.proto + static_cast<uint32_t>(l4len);
  // Summing a block together with its own correct checksum gives zero, so the fields need not be
  // cleared.
  out.checksums_ok = Checksum(p.data(), ihl) == 0 && Checksum(l4, l4len, sum) == 0;
  out.src.port = Get16(l4);
  out.dst.port = Get16(l4 + 2);
  if (out.proto == 6) {
    out.seq = Get32(l4 + 4);
    out.ack = Get32(l4 + 8);
    // Skips TCP options: a header with one four-byte option has 6 in the high bits, so data starts
    // at 24.
    size_t off = (l4[12] >> 4) * 4;
    out.flags = l4[13];
    out.data.assign(reinterpret_cast<const char*>(l4 + off), l4len - off);
  } else if (out.proto == 17) {
    out.data.assign(reinterpret_cast<const char*>(l4 + 8), l4len - 8);
  }
  return out;
}

class StackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one write is one packet, as on a TUN device.
    // Non-blocking mode lets Next read until the queue is empty and then poll.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    rt_ = std::make_unique<Runtime>(4);
    http_ = std::make_unique<testing::HttpServer>(rt_->GetExecutor(), std::string(body_));
    echo_ = std::make_unique<testing::UdpEcho>(rt_->GetExecutor());
    // The proxy sends each CONNECT to the HTTP server and each datagram to the echo server, so the
    // tests may use destinations that do not exist.
    socks_ = std::make_unique<testing::SocksServer>(rt_->GetExecutor(), http_->Endpoint(),
                                                    echo_->Endpoint());
    auto b = StartTunBridgeOn(rt_->GetExecutor(), std::make_unique<TunDevice>(sv[0], "pair0"),
                              socks_->Endpoint());
    // A failed assertion leaves SetUp, but TearDown may still run, which is why it checks bridge_
    // and peer_.
    ASSERT_TRUE(b) << b.error().Message();
    bridge_ = std::move(*b);
  }
  void TearDown() override {
    // The bridge stops before the servers it talks to, and the runtime goes last because all of
    // them run on its executor.
    if (bridge_) bridge_->Close();
    bridge_.reset();
    socks_.reset();
    echo_.reset();
    http_.reset();
    rt_.reset();
    if (peer_ >= 0) close(peer_);
  }

  void Send(const std::vector<uint8_t>& p) {
    ASSERT_EQ(write(peer_, p.data(), p.size()), static_cast<ssize_t>(p.size()));
  }
  // The next packet the stack sends, matching pred; nullopt after 20 s of nothing matching.
  std::optional<Packet> Next(const std::function<bool(const Packet&)>& pred) {
    // Only polls that time out are counted, 400 of 50 ms each, so a steady flow of other packets
    // does not use up the wait.
    for (int waited = 0; waited < 400;) {
      std::vector<uint8_t> buf(65536);
      ssize_t n = read(peer_, buf.data(), buf.size());
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        auto p = Parse(buf);
        // A packet that does not match is dropped and will not be seen by a later call, so tests
        // must wait for packets in the order they come.
        if (p && pred(*p)) return p;
        continue;
      }
      pollfd pf{peer_, POLLIN, 0};
      if (poll(&pf, 1, 50) == 0) ++waited;
    }
    return std::nullopt;
  }

  // 200003 bytes, several times the 65535-byte window, so the transfer has to go through flow
  // control. The last three bytes show that the tail arrived.
  const std::string body_ = std::string(200000, 'x') + "end";
  int peer_ = -1;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<testing::HttpServer> http_;
  std::unique_ptr<testing::UdpEcho> echo_;
  std::unique_ptr<testing::SocksServer> socks_;
  std::unique_ptr<TunBridge> bridge_;
};

// A whole TCP exchange by hand: handshake, request, the answer acknowledged segment by segment,
// and both closes. Gives the answer's bytes.
// With fin_first, the stack's peer finishes sending right after its request (a half-close) and
// still gets the whole answer.
std::string TcpExchange(Endpoint4 me, Endpoint4 dst,
                        std::function<void(const std::vector<uint8_t>&)> send,
                        std::function<std::optional<Packet>(std::function<bool(const Packet&)>)> next,
                        bool fin_first = false) {
  // Matches both addresses and both ports, so late packets of an earlier connection are ignored.
  auto from_dst = [me, dst](const Packet& p) {
    return p.proto == 6 && p.src.ip == dst.ip && p.src.port == dst.port && p.dst.ip == me.ip &&
           p.dst.port == me.port;
  };
  uint32_t seq = 1000;
  send(Tcp(me, dst, seq, 0, kSyn));
  auto synack = next(from_dst);
  EXPECT_TRUE(synack);
  if (!synack) return {};
  EXPECT_EQ(synack->flags & (kSyn | kAck), kSyn | kAck);
  EXPECT_EQ(synack->ack, seq + 1);
  EXPECT_TRUE(synack->checksums_ok);
  // A SYN takes one sequence number, so our data starts at 1001. The same holds for the stack's
  // SYN, hence the + 1 in rcv.
  ++seq;
  uint32_t rcv = synack->seq + 1;
  send(Tcp(me, dst, seq, rcv, kAck));
  const std::string req = "GET / HTTP/1.0\r\n\r\n";
  send(Tcp(me, dst, seq, rcv, kAck | kPsh, req));
  seq += static_cast<uint32_t>(req.size());
  if (fin_first) {
    // The request is 18 bytes, so this FIN has sequence number 1019 and what follows it 1020.
    send(Tcp(me, dst, seq, rcv, kFin | kAck));
    ++seq;
  }

  std::string got;
  bool fin = false;
  while (!fin) {
    auto p = next(from_dst);
    EXPECT_TRUE(p) << "no segment after " << got.size() << " bytes";
    if (!p) return got;
    EXPECT_TRUE(p->checksums_ok);
    EXPECT_EQ(p->flags & kRst, 0);
    if (p->flags & kRst) return got;
    if (p->seq == rcv) {  // in order; anything else is a retransmission of what we have
      got += p->data;
      rcv += static_cast<uint32_t>(p->data.size());
      // A FIN can come with the last data and takes the number after it, so it is counted once the
      // data has been added.
      if (p->flags & kFin) {
        ++rcv;
        fin = true;
      }
    }
    // Sent even for a segment that was not in order: it repeats rcv and so tells the stack what is
    // still awaited.
    send(Tcp(me, dst, seq, rcv, kAck));
  }
  // With fin_first our FIN went out earlier, and the acknowledgement in the loop above completes
  // the close.
  if (!fin_first) {
    send(Tcp(me, dst, seq, rcv, kFin | kAck));
    ++seq;
    // Segments that came before our FIN was acknowledged have a lower ack and are passed over.
    auto last = next([&](const Packet& p) { return from_dst(p) && p.ack == seq; });
    EXPECT_TRUE(last);
  }
  return got;
}

TEST_F(StackPair, TcpToAnyDestinationBecomesSocksConnect) {
  auto send = [this](const std::vector<uint8_t>& p) { Send(p); };
  auto next = [this](std::function<bool(const Packet&)> pred) { return Next(pred); };
  const std::string want_head = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* dst_ip;
    uint16_t dst_port;
    bool fin_first;
  } cases[] = {{"203.0.113.9", 443, false},
               {"198.51.100.77", 8080, false},
               {"10.0.86.1", 22, false},
               {"203.0.113.9", 443, true}};
  // Each case takes a new source port, so the repeated destination still makes a new connection.
  uint16_t my_port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{} fin_first={}", c.dst_ip, c.dst_port, c.fin_first));
    Endpoint4 me{Ip("10.0.86.2"), my_port++};
    Endpoint4 dst{Ip(c.dst_ip), c.dst_port};
    std::string got = TcpExchange(me, dst, send, next, c.fin_first);
    ASSERT_GE(got.size(), want_head.size());
    EXPECT_EQ(got.substr(0, want_head.size()), want_head);
    // The header block ends with four bytes, so what remains after them must be the whole body.
    EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, body_.size());
    EXPECT_EQ(got.substr(got.size() - 3), "end");
    auto connects = socks_->Connects();
    ASSERT_FALSE(connects.empty());
    // The proxy records the address it was asked for, which shows that the original destination
    // survived although the HTTP server answered.
    EXPECT_EQ(connects.back(), fmt::format("{}:{}", c.dst_ip, c.dst_port));
  }
  // The relay finishes on its own strand some time after the last packet, so the count is polled
  // for up to 20 s.
  for (int i = 0; i < 400 && bridge_->Tcp().Active() != 0; ++i) usleep(50000);
  EXPECT_EQ(bridge_->Tcp().Active(), 0u);
}

TEST_F(StackPair, ProxyRefusingGivesReset) {
  // A proxy that cannot reach the target answers CONNECT with a failure: the stack side is reset.
  tcp::endpoint target = http_->Endpoint();
  http_.reset();  // nothing listens at the target any more, once its acceptor is closed
  // The server's destructor only queues the close of its acceptor, so the target is probed until a
  // connect fails. Without this the proxy might still get through.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 400) << "target still accepts";
    asio::io_context io;
    tcp::socket probe(io);
    ErrorCode ec;
    probe.connect(target, ec);
    if (ec) break;
    usleep(50000);
  }
  Endpoint4 me{Ip("10.0.86.2"), 41000};
  Endpoint4 dst{Ip("203.0.113.10"), 80};
  auto from_dst = [me, dst](const Packet& p) {
    return p.proto == 6 && p.src.ip == dst.ip && p.src.port == dst.port && p.dst.port == me.port;
  };
  Send(Tcp(me, dst, 5000, 0, kSyn));
  // The stack answers the SYN itself, without waiting for the proxy, so a refusal can only show as
  // a reset after the SYN-ACK.
  auto synack = Next(from_dst);
  ASSERT_TRUE(synack);
  Send(Tcp(me, dst, 5001, synack->seq + 1, kAck));
  auto rst = Next([&](const Packet& p) { return from_dst(p) && (p.flags & kRst); });
  EXPECT_TRUE(rst);
}

TEST_F(StackPair, UdpRepliesComeFromTheOriginalDestination) {
  Endpoint4 me{Ip("10.0.86.2"), 5000};
  struct Case {
    const char* dst_ip;
    uint16_t dst_port;
    std::string data;
  } cases[] = {{"198.51.100.3", 53, "question"}, {"203.0.113.200", 123, std::string(1400, 'u')},
               {"198.51.100.3", 54, "other port"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst_port);
    Endpoint4 dst{Ip(c.dst_ip), c.dst_port};
    Send(Udp(me, dst, c.data));
    // The source is not part of the match, so a reply from the wrong address fails a check below
    // instead of running into the timeout.
    auto reply = Next([&](const Packet& p) { return p.proto == 17 && p.dst.port == me.port; });
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->checksums_ok);
    EXPECT_EQ(reply->src.ip, dst.ip);
    EXPECT_EQ(reply->src.port, dst.port);
    EXPECT_EQ(reply->dst.ip, me.ip);
    EXPECT_EQ(reply->data, c.data);
  }
  // One association per flow (source and destination pair).
  EXPECT_EQ(bridge_->Udp().Associations(), 3u);
  EXPECT_EQ(socks_->Associations(), 3u);
}

}  // namespace
}  // namespace karvel::arch
