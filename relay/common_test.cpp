#include "relay/common.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/eventually_test.h"
#include "base/log.h"
#include "chain/crypto/extra25519.h"
#include "chain/crypto/hash.h"
#include "relay/stream/encrypted_stream.h"
#include "relay/testutil_test.h"
#include "relay/util/io.h"

namespace karvel::relay {
namespace {

using testutil::Bytes;
using testutil::Hex;

chain::vault::Account NewAcct() { return *chain::vault::NewAccount(); }
Bytes Pub(const chain::vault::Account& a) { return Bytes(a.PublicKey.begin(), a.PublicKey.end()); }

struct Ends {
  Result<Common::Wrapped> dialed = Fail("not run");
  Result<Common::Wrapped> accepted = Fail("not run");
  testutil::TcpPair tcp;
};

// The dialing role (an exit) and the accepting role (a relay) against each other over loopback.
awaitable<Ends> Handshake(Common& exit, Common& relay, Bytes expected, const pb::ConnectionMetadata* md = nullptr) {
  Ends e;
  e.tcp = co_await testutil::MakeTcpPair();
  auto [d, a] = co_await (exit.wrapConn(e.tcp.dialer, expected, md) && relay.wrapConn(e.tcp.acceptor, std::nullopt));
  e.dialed = std::move(d);
  e.accepted = std::move(a);
  co_return e;
}

const pb::EncryptionAlgo kAlgos[] = {pb::ENCRYPTION_NONE, pb::ENCRYPTION_XSALSA20_POLY1305, pb::ENCRYPTION_AES_GCM};

TEST(RelayHandshake, BothRolesOverLoopbackTCP) {
  Runtime rt(4);
  auto exitAcct = NewAcct(), relayAcct = NewAcct();
  for (auto algo : kAlgos) {
    Common exit(rt.GetExecutor(), exitAcct, algo, false);
    Common relay(rt.GetExecutor(), relayAcct, pb::ENCRYPTION_NONE, true);  // follows the dialer's choice
    rt.RunBlocking([&]() -> awaitable<void> {
      auto e = co_await Handshake(exit, relay, Pub(relayAcct));
      CO_ASSERT(e.dialed);
      CO_ASSERT(e.accepted);
      const auto& answer = e.dialed->peer;
      const auto& hello = e.accepted->peer;
      EXPECT_EQ(answer.nonce().size(), 32u);
      EXPECT_EQ(hello.nonce(), answer.nonce());  // the accepting role reports its own nonce
      EXPECT_EQ(hello.public_key(), chain::common::ToString(Pub(exitAcct)));
      EXPECT_EQ(hello.encryption_algo(), algo);
      auto nonce = chain::common::AsBytes(answer.nonce());
      auto kd = exit.EncryptKey(ConnID(Pub(relayAcct), nonce));
      auto ka = relay.EncryptKey(ConnID(Pub(exitAcct), nonce));
      CO_ASSERT(kd && ka);
      EXPECT_EQ(*kd, *ka);
      if (algo == pb::ENCRYPTION_NONE) {
        EXPECT_EQ(*kd, Key32{});
        EXPECT_EQ(e.dialed->conn, e.tcp.dialer);  // the same connection object
        EXPECT_EQ(e.accepted->conn, e.tcp.acceptor);
        EXPECT_EQ(exit.SharedKeyCount(), 0u);
        EXPECT_EQ(relay.SharedKeyCount(), 0u);
      } else {
        // SHA-256(nonce || shared key), the shared key being X25519 of the converted keys.
        auto shared = *exit.getOrComputeSharedKey(Pub(relayAcct));
        Bytes material(nonce.begin(), nonce.end());
        material.insert(material.end(), shared.begin(), shared.end());
        EXPECT_EQ(*kd, chain::crypto::Sha256(material));
        EXPECT_EQ(*relay.getOrComputeSharedKey(Pub(exitAcct)), shared);
        EXPECT_NE(std::dynamic_pointer_cast<stream::EncryptedStream>(e.dialed->conn), nullptr);
        EXPECT_NE(std::dynamic_pointer_cast<stream::EncryptedStream>(e.accepted->conn), nullptr);
      }
      // Data flows both ways on the returned connections.
      for (auto [from, to] : {std::pair{e.dialed->conn, e.accepted->conn}, std::pair{e.accepted->conn, e.dialed->conn}}) {
        co_await from->Write(asio::buffer("relay!", 6));
        uint8_t buf[6];
        auto s = co_await util::ReadFull(*to, buf);
        EXPECT_TRUE(s);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "relay!");
      }

      // A relay that answers with another key.
      auto other = NewAcct();
      auto bad = co_await Handshake(exit, relay, Pub(other));
      CO_ASSERT(!bad.dialed);
      EXPECT_EQ(bad.dialed.error().Message(), "public key mismatch");
    }());
  }
}

TEST(RelayHandshake, MeasurementFieldsReachTheRelay) {
  Runtime rt(2);
  auto exitAcct = NewAcct(), relayAcct = NewAcct();
  Common exit(rt.GetExecutor(), exitAcct, pb::ENCRYPTION_NONE, false);
  Common relay(rt.GetExecutor(), relayAcct, pb::ENCRYPTION_NONE, true);
  pb::ConnectionMetadata md;
  md.set_is_measurement(true);
  md.set_measurement_bytes_downlink(65536);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto e = co_await Handshake(exit, relay, Pub(relayAcct), &md);
    CO_ASSERT(e.accepted);
    EXPECT_TRUE(e.accepted->peer.is_measurement());
    EXPECT_EQ(e.accepted->peer.measurement_bytes_downlink(), 65536u);
  }());
}

// What a misbehaving peer sends during the handshake, and the error each role reports.
TEST(RelayHandshake, HostilePeers) {
  Runtime rt(2);
  auto me = NewAcct();
  // A 32-byte value that is not the encoding of a curve point.
  Bytes notAPoint(32, 0);
  for (int i = 2;; ++i) {
    notAPoint[0] = uint8_t(i);
    std::array<uint8_t, 32> in{}, out{};
    std::copy(notAPoint.begin(), notAPoint.end(), in.begin());
    if (!chain::crypto::PublicKeyToCurve25519(out, in)) break;
  }
  Bytes neutral(32, 0);  // the neutral point: a low-order key whose shared key would be zero
  neutral[0] = 1;
  auto frame = [](const pb::ConnectionMetadata& m) {
    Bytes body = EncodeMessage(m);
    Bytes f(4);
    EncodeFrameLength(std::span<uint8_t, 4>(f.data(), 4), uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  auto answer = [&](const Bytes& key) {
    pb::ConnectionMetadata m;
    m.set_public_key(chain::common::ToString(key));
    m.set_nonce(std::string(32, 'n'));
    return frame(m);
  };
  auto hello = [&](size_t keyLen, pb::EncryptionAlgo algo) {
    pb::ConnectionMetadata m;
    m.set_public_key(std::string(keyLen, 'k'));
    m.set_encryption_algo(algo);
    return frame(m);
  };
  Bytes over(4 + 1025, 0);
  EncodeFrameLength(std::span<uint8_t, 4>(over.data(), 4), 1025);
  Bytes goodKey = Pub(NewAcct());
  struct Case {
    const char* what;
    bool dialing;
    pb::EncryptionAlgo algo;
    Bytes expected;  // dialing role: the key it expects
    Bytes sent;      // what the peer writes
    std::string err;
  };
  Case cases[] = {
      {"31-byte key from a dialer", false, pb::ENCRYPTION_NONE, {}, hello(31, pb::ENCRYPTION_NONE), "invalid pubkey size 31"},
      {"unknown algorithm asked", false, pb::ENCRYPTION_NONE, {}, Bytes{}, "unsupported encryption algo 7"},
      {"oversized hello", false, pb::ENCRYPTION_NONE, {}, over, "msg size 1025 is larger than 1024 bytes"},
      {"hello that is not a message", false, pb::ENCRYPTION_NONE, {}, Hex("01000000ff"),
       "proto: cannot parse invalid wire-format data"},
      {"truncated answer", true, pb::ENCRYPTION_NONE, goodKey, Hex("2200000012"), "unexpected EOF"},
      {"relay key not on the curve", true, pb::ENCRYPTION_XSALSA20_POLY1305, notAPoint, answer(notAPoint),
       "invalid public key"},
      {"low-order relay key", true, pb::ENCRYPTION_AES_GCM, neutral, answer(neutral), "invalid public key"},
  };
  // A dialer asking for an algorithm the accepting role does not know.
  {
    Common odd(rt.GetExecutor(), NewAcct(), pb::ENCRYPTION_NONE, false);
    pb::ConnectionMetadata m;
    m.set_public_key(chain::common::ToString(goodKey));
    m.set_encryption_algo(static_cast<pb::EncryptionAlgo>(7));
    cases[1].sent = frame(m);
  }
  for (auto& c : cases) {
    Common side(rt.GetExecutor(), me, c.algo, !c.dialing);
    auto r = rt.RunBlocking([&]() -> awaitable<Result<Common::Wrapped>> {
      auto tcp = co_await testutil::MakeTcpPair();
      co_await testutil::WriteRaw(*tcp.dialer, c.sent);
      if (!c.dialing) co_return co_await side.wrapConn(tcp.acceptor, std::nullopt);
      // Facing a dialer, the fake relay takes its hello before it ends the connection.
      auto fake = [&]() -> awaitable<void> {
        co_await ReadVarBytes(*tcp.dialer, MaxConnMetadataSize);
        tcp.dialer->Close();
      };
      auto r = co_await (side.wrapConn(tcp.acceptor, c.expected) && fake());
      co_return r;
    }());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), c.err) << c.what;
  }
}

// A peer that answers nothing: the handshake gives up with a time-out, and the deadline does not
// stay on the connection.
TEST(RelayHandshake, SilentPeerTimesOut) {
  Runtime rt(2);
  auto relayAcct = NewAcct();
  Common exit(rt.GetExecutor(), NewAcct(), pb::ENCRYPTION_NONE, false);
  exit.SetHandshakeTimeout(std::chrono::milliseconds(200));
  rt.RunBlocking([&]() -> awaitable<void> {
    auto tcp = co_await testutil::MakeTcpPair();
    auto r = co_await exit.wrapConn(tcp.dialer, Pub(relayAcct));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Message(), "i/o timeout");
    EXPECT_TRUE(r.error().Timeout());
    co_await SleepFor(std::chrono::milliseconds(400));
    co_await testutil::WriteRaw(*tcp.acceptor, Hex("0102"));
    uint8_t buf[2];
    auto s = co_await util::ReadFull(*tcp.dialer, buf);
    EXPECT_TRUE(s);
    // A mismatch returns at once, well inside the deadline.
    Common quick(co_await asio::this_coro::executor, NewAcct(), pb::ENCRYPTION_NONE, true);
    auto e = co_await Handshake(exit, quick, Pub(relayAcct));
    CO_ASSERT(!e.dialed);
    EXPECT_EQ(e.dialed.error().Message(), "public key mismatch");
  }());
}

// ---- the UDP handshake and the reader and writer tasks ----

struct RelaySide {
  std::shared_ptr<EncryptUDPConn> udp;
  udp::endpoint addr;
};

awaitable<RelaySide> ListenRelayUDP() {
  auto ex = co_await asio::this_coro::executor;
  auto sys = *SystemUDPConn::Listen(ex, "127.0.0.1:0");
  RelaySide r{*NewEncryptUDPConn(sys), sys->LocalEndpoint()};
  co_return r;
}

template <typename T>
awaitable<std::optional<T>> ReceiveWithin(Channel<T>& ch, std::chrono::milliseconds d) {
  auto r = co_await (ch.Receive() || SleepFor(d));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(r);
}

TEST(RelayUDP, BothRolesOverLoopbackUDP) {
  Runtime rt(4);
  auto exitAcct = NewAcct(), relayAcct = NewAcct();
  for (auto algo : kAlgos) {
    Common exit(rt.GetExecutor(), exitAcct, algo, false);
    Common relay(rt.GetExecutor(), relayAcct, pb::ENCRYPTION_NONE, true);
    rt.RunBlocking([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto rs = co_await ListenRelayUDP();
      auto relayConn = co_await relay.wrapUDPConn(rs.udp, std::nullopt, std::nullopt, {});
      CO_ASSERT(relayConn && *relayConn == rs.udp);
      relay.startUDPReaderWriter(rs.udp);

      auto e = co_await Handshake(exit, relay, Pub(relayAcct));
      CO_ASSERT(e.dialed);
      auto nonce = chain::common::AsBytes(e.dialed->peer.nonce());
      auto sock = *SystemUDPConn::Dial(ex, UDPAddrText(rs.addr));
      auto exitConn = co_await exit.wrapUDPConn(sock, rs.addr, Pub(relayAcct), nonce);
      CO_ASSERT(exitConn);
      exit.startUDPReaderWriter(*exitConn);

      // Exit to relay: the relay reads the plaintext with its flow prefix.
      Bytes up = Hex("0700" "02" "00" "7570");  // flow 7, service 2, port 0, "up"
      for (int i = 0; i < 3; ++i) co_await exit.GetServerUDPWriteChan().Send(up);
      for (int i = 0; i < 3; ++i) {
        auto got = co_await ReceiveWithin(relay.GetServerUDPReadChan(), std::chrono::seconds(10));
        CO_ASSERT(got);
        EXPECT_EQ(*got, up);
      }
      // Relay to exit: the answer goes to the last sender.
      Bytes down = Hex("0700" "02" "00" "646f776e");
      co_await relay.GetServerUDPWriteChan().Send(down);
      auto back = co_await ReceiveWithin(exit.GetServerUDPReadChan(), std::chrono::seconds(10));
      CO_ASSERT(back);
      EXPECT_EQ(*back, down);
      // The relay counted per connection and service.
      auto id = ConnID(Pub(exitAcct), nonce);
      // The reader counts a datagram after handing it over, and the writer after its send: give
      // both a moment on a busy machine.
      co_await EventuallyCo([&] { return relay.BytesEntryToExit(id, 2) >= 3 * up.size(); }, std::chrono::seconds(2));
      EXPECT_EQ(relay.BytesEntryToExit(id, 2), 3 * up.size());
      co_await EventuallyCo([&] { return relay.BytesExitToEntry(id, 2) != 0; }, std::chrono::seconds(2));
      EXPECT_EQ(relay.BytesExitToEntry(id, 2), down.size());
      EXPECT_EQ(relay.ParkedControlCount(), 0u);

      co_await exit.Close();
      co_await relay.Close();
      (*exitConn)->Close();
      rs.udp->Close();
    }());
  }
}

TEST(RelayUDP, DialingRoleSendsThreeControlsAndNeedsTheTCPKey) {
  Runtime rt(2);
  auto exitAcct = NewAcct(), relayAcct = NewAcct();
  Common exit(rt.GetExecutor(), exitAcct, pb::ENCRYPTION_XSALSA20_POLY1305, false);
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto fakeRelay = *SystemUDPConn::Listen(ex, "127.0.0.1:0");
    auto sock = *SystemUDPConn::Dial(ex, UDPAddrText(fakeRelay->LocalEndpoint()));
    Bytes nonce(32, 0x42);
    auto r = co_await exit.wrapUDPConn(sock, std::nullopt, Pub(relayAcct), nonce);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Message(), "encrypted key for UDP conn not found");
    // Three control datagrams went out, each four zero bytes and the metadata.
    pb::ConnectionMetadata want;
    want.set_encryption_algo(pb::ENCRYPTION_XSALSA20_POLY1305);
    want.set_public_key(chain::common::ToString(Pub(exitAcct)));
    want.set_nonce(chain::common::ToString(nonce));
    Bytes buf(MaxUDPBufferSize);
    for (int i = 0; i < 3; ++i) {
      auto d = co_await fakeRelay->ReadFromUDP(buf);
      CO_ASSERT(d);
      EXPECT_EQ(testutil::ToHex(ByteSpan(buf.data(), d->n)), testutil::ToHex(MakeUDPConnMetadata(want)));
    }
    fakeRelay->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    EXPECT_FALSE(co_await fakeRelay->ReadFromUDP(buf));
  }());
}

// The accepting role's reader must not stall on a control datagram whose TCP handshake has not
// happened (or never will): it parks it, keeps serving others, and installs the codec when the
// handshake finishes.
TEST(RelayUDP, ForgedAndEarlyControlsDoNotStallTheReader) {
  Runtime rt(4);
  auto exitAcct = NewAcct(), relayAcct = NewAcct();
  const auto algo = pb::ENCRYPTION_XSALSA20_POLY1305;
  Common relay(rt.GetExecutor(), relayAcct, pb::ENCRYPTION_NONE, true);
  Common exitKeys(rt.GetExecutor(), exitAcct, algo, false);  // only for the exit's shared key
  rt.RunBlocking([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto rs = co_await ListenRelayUDP();
    relay.startUDPReaderWriter(rs.udp);

    // Forged controls naming connections that do not exist.
    auto forger = *SystemUDPConn::Dial(ex, UDPAddrText(rs.addr));
    auto forge = [&](size_t from, size_t n) -> awaitable<void> {
      for (size_t i = from; i < from + n; ++i) {
        pb::ConnectionMetadata f;
        f.set_public_key(std::string(32, char(i)));
        f.set_nonce(std::to_string(i));
        co_await writeUDPConnMetadata(*forger, std::nullopt, f);
        if (i % 64 == 0) co_await SleepFor(std::chrono::milliseconds(1));  // stay within the socket buffer
      }
    };
    constexpr size_t kForged = 300;
    co_await forge(0, kForged);

    // A hand-made exit: reads the relay's TCP answer, announces itself on UDP before it has sent
    // its own hello (so the relay has no key yet), then completes the TCP handshake.
    auto tcp = co_await testutil::MakeTcpPair();
    auto relaySide = [&]() -> awaitable<Result<Common::Wrapped>> { co_return co_await relay.wrapConn(tcp.acceptor, std::nullopt); };
    auto exitSide = [&]() -> awaitable<std::shared_ptr<EncryptUDPConn>> {
      auto answer = co_await readConnMetadata(*tcp.dialer);
      CO_ASSERT(answer);
      auto sock = *SystemUDPConn::Dial(ex, UDPAddrText(rs.addr));
      auto udp = *NewEncryptUDPConn(sock);
      pb::ConnectionMetadata ctl;
      ctl.set_encryption_algo(algo);
      ctl.set_public_key(chain::common::ToString(Pub(exitAcct)));
      ctl.set_nonce(answer->nonce());
      co_await writeUDPConnMetadata(*sock, std::nullopt, ctl);
      // The reader got past the forged ones and parked this one too.
      for (int i = 0; i < 1000 && relay.ParkedControlCount() < kForged + 1; ++i) {
        co_await SleepFor(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(relay.ParkedControlCount(), kForged + 1);
      pb::ConnectionMetadata hello;
      hello.set_encryption_algo(algo);
      hello.set_public_key(chain::common::ToString(Pub(exitAcct)));
      co_await writeConnMetadata(*tcp.dialer, hello);
      auto shared = *exitKeys.getOrComputeSharedKey(Pub(relayAcct));
      Bytes material(answer->nonce().begin(), answer->nonce().end());
      material.insert(material.end(), shared.begin(), shared.end());
      Key32 key = chain::crypto::Sha256(material);
      CO_ASSERT(udp->AddCodec(rs.addr, key, algo, true));
      co_return udp;
    };
    auto [accepted, udp] = co_await (relaySide() && exitSide());
    CO_ASSERT(accepted);
    EXPECT_EQ(relay.ParkedControlCount(), kForged);

    // Without sending the control again, the exit's data now passes the relay's codec.
    auto passes = [&](Bytes data) -> awaitable<bool> {
      for (int i = 0; i < 50; ++i) {
        co_await udp->WriteMsgUDPEncrypted(data, {}, std::nullopt);
        if (auto r = co_await ReceiveWithin(relay.GetServerUDPReadChan(), std::chrono::milliseconds(200))) {
          co_return *r == data;
        }
      }
      co_return false;
    };
    EXPECT_TRUE(co_await passes(Hex("01000300" "6869")));
    // A flood beyond the bound: at most the bound waits, and the reader still serves the exit.
    co_await forge(kForged, Common::kMaxParkedControls + 100);
    EXPECT_TRUE(co_await passes(Hex("01000300" "6f6b")));
    EXPECT_LE(relay.ParkedControlCount(), Common::kMaxParkedControls);
    co_await relay.Close();
    rs.udp->Close();
  }());
}

}  // namespace
}  // namespace karvel::relay
