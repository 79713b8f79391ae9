/*
 * Tests the ciphers, the message codec and the encrypted stream, from the smallest unit up to real
 * loopback connections. The codec tests pair encoders and decoders in memory and check nonces,
 * error texts and buffer limits. The stream tests build on a TCP pair wrapped at both ends, or
 * leave one end raw, to see the exact bytes sent or to inject frames no well-behaved peer would
 * send. Most run once per cipher, taking sizes from the cipher's nonce length plus a 16-byte tag.
 */
#include "relay/stream/encrypted_stream.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <numeric>

#include "relay/testutil_test.h"
#include "relay/util/io.h"
#include "relay/wire.h"

namespace karvel::relay::stream {
namespace {

using testutil::Bytes;
using testutil::Hex;
using testutil::ToHex;

// Fixed key whose bytes all differ (1, 8, 15 up to 218), so a key that was shifted or cut short
// would not give the same results.
std::array<uint8_t, 32> TestKey() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 1);
  return k;
}

// The two ciphers of the relay protocol, by name.
struct Named {
  const char* name;
  std::shared_ptr<Cipher> cipher;
};
// Both ciphers get the same key. Tests loop over this list and read the nonce size, 24 or 12
// bytes, from the cipher instead of assuming it.
std::vector<Named> Ciphers() {
  auto k = TestKey();
  return {{"xsalsa20-poly1305", std::make_shared<XSalsa20Poly1305Cipher>(k)},
          {"aes-256-gcm", *NewAESGCMCipher(k)}};
}

// A cipher with one-byte nonces and no overhead, so the nonce space can be walked to its end.
class TinyCipher : public Cipher {
 public:
  // The defaults give a working one-byte-nonce cipher; negative arguments exist so that the config
  // check has something to refuse.
  explicit TinyCipher(int overhead = 0, int nonce = 1) : overhead_(overhead), nonce_(nonce) {}
  // Copies without looking at the nonce, so any refusal seen with this cipher comes from the codec
  // itself.
  Result<std::size_t> Decrypt(MutSpan dst, ByteSpan sealed, ByteSpan) override {
    std::copy(sealed.begin(), sealed.end(), dst.begin());
    return sealed.size();
  }
  Result<std::size_t> Encrypt(MutSpan dst, ByteSpan p, ByteSpan) override {
    std::copy(p.begin(), p.end(), dst.begin());
    return p.size();
  }
  int MaxOverhead() const override { return overhead_; }
  int NonceSize() const override { return nonce_; }

 private:
  int overhead_, nonce_;
};

// Sizes the buffer with EncodedSize and then trims it to the returned length. A failed encode is
// recorded as a test failure and yields an empty message.
Bytes Encode(Encoder& e, std::string_view text) {
  Bytes out(e.EncodedSize(text.size()));
  auto n = e.Encode(out, chain::common::AsBytes(text));
  EXPECT_TRUE(n) << n.error().Message();
  out.resize(n ? *n : 0);
  return out;
}

// Passes errors back instead of recording them, since many callers expect a refusal. The
// 65536-byte buffer is ample for the short texts used here, so a short-buffer error cannot hide
// the one under test.
Result<std::string> Decode(Decoder& d, const Bytes& msg) {
  Bytes out(65536);
  auto n = d.Decode(out, msg);
  if (!n) return Fail(n.error());
  return std::string(out.begin(), out.begin() + *n);
}

TEST(RelayCipher, KnownAnswersAndLayout) {
  // AES-256-GCM, zero key and nonce, 16 zero bytes: ciphertext then tag.
  std::array<uint8_t, 32> zero{};
  auto gcm = *NewAESGCMCipher(zero);
  Bytes out(32), nonce(12, 0), plain(16, 0);
  // The 32 output bytes are 16 of ciphertext followed by the 16-byte tag.
  auto n = gcm->Encrypt(out, plain, nonce);
  ASSERT_TRUE(n);
  EXPECT_EQ(ToHex(out), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  // Secretbox: the tag first, then the XSalsa20 stream applied to the plaintext.
  auto k = TestKey();
  XSalsa20Poly1305Cipher box(k);
  Bytes n24(24, 9), msg = Hex("00112233445566778899");
  Bytes sealed(msg.size() + 16);
  ASSERT_TRUE(box.Encrypt(sealed, msg, n24));
  Bytes detached(msg.size()), mac(16);
  // Libsodium's detached form returns tag and ciphertext apart, which gives an independent
  // reference for the order in the combined output.
  crypto_secretbox_detached(detached.data(), mac.data(), msg.data(), msg.size(), n24.data(), k.data());
  EXPECT_EQ(ToHex(sealed), ToHex(mac) + ToHex(detached));

  struct Case {
    const char* what;
    Cipher* c;
    std::string err;
  };
  XSalsa20Poly1305Cipher& bx = box;
  // The two ciphers word their failures differently, so each case carries its exact text.
  Case cases[] = {{"secretbox", &bx, "decrypt failed"},
                  {"gcm", gcm.get(), "decrypt failed: cipher: message authentication failed"}};
  for (auto& c : cases) {
    Bytes nn(c.c->NonceSize(), 3), s(msg.size() + 16), o(msg.size());
    ASSERT_TRUE(c.c->Encrypt(s, msg, nn));
    ASSERT_TRUE(c.c->Decrypt(o, s, nn));
    EXPECT_EQ(o, msg) << c.what;
    // The sealed message has 10 + 16 = 26 bytes, so bits are flipped in bytes 0, 13 and 25. For
    // secretbox the first two lie in the leading tag and the last in the ciphertext; for GCM the
    // first lies in the ciphertext and the others in the trailing tag. Either way both parts are
    // covered.
    for (size_t i : {size_t(0), s.size() / 2, s.size() - 1}) {
      Bytes t = s;
      t[i] ^= 1;
      auto r = c.c->Decrypt(o, t, nn);
      ASSERT_FALSE(r) << c.what << " byte " << i;
      EXPECT_EQ(r.error().Message(), c.err);
    }
    // Fifteen bytes cannot even hold the tag. The result must be the ordinary decrypt error, not a
    // separate one for length.
    EXPECT_EQ(c.c->Decrypt(o, Bytes(15, 0), nn).error().Message(), c.err) << c.what;
    // One byte less than the plaintext needs; the sealed data is valid, so only the capacity check
    // can refuse it.
    Bytes small(msg.size() - 1);
    EXPECT_EQ(c.c->Decrypt(small, s, nn).error().Message(), "short buffer") << c.what;
  }
  // AES takes keys of 16, 24 or 32 bytes, so 20 must be refused when the cipher is made, not at
  // its first use.
  EXPECT_EQ(NewAESGCMCipher(Bytes(20)).error().Message(), "crypto/aes: invalid key size 20");
}

TEST(RelayCodec, VerifyAndMerge) {
  auto neg1 = std::make_shared<TinyCipher>(-1, 1);
  auto neg2 = std::make_shared<TinyCipher>(0, -1);
  auto ok = std::make_shared<TinyCipher>();
  struct Case {
    std::optional<Config> conf;
    std::string err;
  };
  // Each row breaks one rule and leaves the other fields valid, so the message shows which check
  // fired. The last row is the smallest config that passes.
  Case cases[] = {
      {std::nullopt, "nil config"},
      {Config{nullptr, 100}, "nil cipher"},
      {Config{neg1, 100}, "Cipher.MaxOverhead() should not be less than 0"},
      {Config{neg2, 100}, "Cipher.NonceSize() should not be less than 0"},
      {Config{ok, 0}, "MaxChunkSize should be greater than 0"},
      {Config{ok, -5}, "MaxChunkSize should be greater than 0"},
      {Config{ok, 1}, ""},
  };
  for (auto& c : cases) {
    // A case without a config becomes a null pointer, which has to give an error and not a crash.
    auto v = Verify(c.conf ? &*c.conf : nullptr);
    if (c.err.empty()) EXPECT_TRUE(v);
    else EXPECT_EQ(v.error().Message(), c.err);
  }
  // The chunk size of 0 counts as not given and takes the default 65535, while the cipher and the
  // true flags replace the defaults.
  Config given{ok, 0, true, false, true};
  auto m = MergeConfig(DefaultConfig(), &given);
  EXPECT_EQ(m.MaxChunkSize, 65535);
  EXPECT_EQ(m.Cipher, ok);
  EXPECT_TRUE(m.Initiator);
  EXPECT_FALSE(m.SequentialNonce);
  EXPECT_TRUE(m.DisableNonceVerification);
  EXPECT_EQ(MergeConfig(DefaultConfig(), nullptr).MaxChunkSize, 65535);
  // Both the inner stream and the cipher are missing; the cipher error shows that the config is
  // checked first. It also shows that the defaults supply no cipher.
  auto s = EncryptedStream::New(nullptr, Config{nullptr});
  EXPECT_EQ(s.error().Message(), "nil cipher");
}

TEST(RelayCodec, SequentialNoncesCountWithinTheirHalf) {
  for (auto& nc : Ciphers()) {
    const size_t N = nc.cipher->NonceSize();
    // Both encoders count from zero, and only the top bit of the first byte keeps their nonces
    // apart under the shared key.
    Encoder ini(nc.cipher, true, true), resp(nc.cipher, false, true);
    auto a = Encode(ini, "one"), b = Encode(ini, "two");
    auto c = Encode(resp, "one");
    EXPECT_EQ(ToHex(ByteSpan(a).first(N)), std::string(2 * N, '0')) << nc.name;
    EXPECT_EQ(ToHex(ByteSpan(b).first(N)), std::string(2 * N - 1, '0') + "1") << nc.name;
    EXPECT_EQ(ToHex(ByteSpan(c).first(N)), "80" + std::string(2 * N - 2, '0')) << nc.name;
    // Nonce, three bytes of text and the 16-byte tag: 31 bytes for the 12-byte nonce, 43 for the
    // 24-byte one.
    EXPECT_EQ(a.size(), N + 3 + 16);

    // The responder's decoder takes the initiator's frames in order; a replay, a skip and a
    // frame of its own direction are refused, and the expected nonce does not move on failure.
    Decoder rd(nc.cipher, false, true, false);
    // The third message from this encoder, so it carries nonce 2. Decoding it right after nonce 0
    // is a skip, and it is accepted further down once nonce 1 has been taken.
    auto a2 = Encode(ini, "three");
    EXPECT_EQ(*Decode(rd, a), "one");
    EXPECT_EQ(Decode(rd, a).error().Message(), "wrong nonce value") << nc.name;       // replay
    EXPECT_EQ(Decode(rd, a2).error().Message(), "wrong nonce value") << nc.name;      // skip
    EXPECT_EQ(Decode(rd, c).error().Message(), "wrong nonce direction") << nc.name;   // own side
    Bytes tampered = b;
    // The nonce is the expected one and only the sealed data is damaged. If the decoder advanced
    // on this failure, the genuine message below would be refused.
    tampered.back() ^= 0x40;
    EXPECT_FALSE(Decode(rd, tampered));
    EXPECT_EQ(*Decode(rd, b), "two");
    EXPECT_EQ(*Decode(rd, a2), "three");

    // The initiator's decoder expects the responder's half.
    Decoder id(nc.cipher, true, true, false);
    EXPECT_EQ(*Decode(id, c), "one");
    EXPECT_EQ(Decode(id, a).error().Message(), "wrong nonce direction");

    // Verification off: any nonce that opens is taken.
    Decoder loose(nc.cipher, false, true, true);
    // Starts at nonce 1, then takes a message of the decoder's own direction, then the first one
    // again: a skip, a wrong half and a repeat, each accepted.
    EXPECT_EQ(*Decode(loose, b), "two");
    EXPECT_EQ(*Decode(loose, c), "one");
    EXPECT_EQ(*Decode(loose, b), "two");

    // A message that is all nonce has no room for a tag, and the size in the error counts the
    // nonce.
    EXPECT_EQ(Decode(loose, Bytes(N, 0)).error().Message(), fmt::format("invalid ciphertext size {}", N));
  }
}

TEST(RelayCodec, NonceSpaceEnds) {
  auto tiny = std::make_shared<TinyCipher>();
  struct Case {
    bool initiator;
    int frames;  // frames that fit before "max nonce reached"
    uint8_t first;
  };
  // With one-byte nonces each half has 128 values, but only 127 messages fit: the initiator uses
  // 0x00 to 0x7E and the responder 0x80 to 0xFE. The last value of each half, 0x7F or 0xFF, is the
  // limit and is never sent.
  for (auto c : {Case{true, 0x7F, 0x00}, Case{false, 0x7F, 0x80}}) {
    Encoder e(tiny, c.initiator, true);
    // The decoder takes the opposite role, as it accepts only nonces from the other side.
    Decoder d(tiny, !c.initiator, true, false);
    for (int i = 0; i < c.frames; ++i) {
      auto m = Encode(e, "x");
      ASSERT_EQ(m.size(), 2u);
      ASSERT_EQ(m[0], uint8_t(c.first + i));
      ASSERT_TRUE(Decode(d, m)) << i;
    }
    Bytes out(8);
    // The second try shows that the counter does not wrap round to a nonce already used.
    for (int i = 0; i < 2; ++i) {  // stays refused
      auto r = e.Encode(out, Hex("01"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "max nonce reached");
    }
  }
}

TEST(RelayCodec, RandomNoncesCarryTheDirectionBit) {
  for (auto& nc : Ciphers()) {
    Encoder ini(nc.cipher, true, false), resp(nc.cipher, false, false);
    // Named after the sender they listen to, so each is built with the opposite initiator flag.
    Decoder fromIni(nc.cipher, false, false, false), fromResp(nc.cipher, true, false, false);
    // A missing direction bit would slip past a single random draw half of the time; 64 rounds
    // make that practically impossible.
    for (int i = 0; i < 64; ++i) {
      auto a = Encode(ini, "abc"), b = Encode(resp, "abc");
      ASSERT_EQ(a[0] & 0x80, 0) << nc.name;
      ASSERT_EQ(b[0] & 0x80, 0x80) << nc.name;
      ASSERT_EQ(*Decode(fromIni, a), "abc");
      ASSERT_EQ(*Decode(fromResp, b), "abc");
      ASSERT_EQ(*Decode(fromIni, a), "abc");  // random mode checks no value
    }
  }
}

// A remote sender chooses the message length: decoding into a smaller buffer is refused, not
// written past; encoding into a smaller buffer likewise.
TEST(RelayCodec, BufferCapacityIsChecked) {
  std::vector<Named> all = Ciphers();
  // A null cipher must obey the same limits, although its messages are the bare plaintext.
  all.push_back({"none", nullptr});
  for (auto& nc : all) {
    Encoder e(nc.cipher, true, false);
    Decoder d(nc.cipher, false, false, false);
    Bytes plain(100, 0x5A);
    Bytes msg(e.EncodedSize(plain.size()));
    ASSERT_TRUE(e.Encode(msg, plain));
    // The decoder is told about 99 bytes while the memory behind them is larger, so a write past
    // the end lands in the 0xEE filler and shows at index 99 instead of corrupting memory.
    std::vector<uint8_t> guard(100 + 8, 0xEE);
    auto r = d.Decode(MutSpan(guard.data(), 99), msg);
    ASSERT_FALSE(r) << nc.name;
    EXPECT_EQ(r.error().Message(), "short buffer");
    EXPECT_EQ(guard[99], 0xEE) << nc.name;
    // The same message opens once the buffer holds exactly 100 bytes: the limit is inclusive, and
    // the earlier refusal did not use the message up.
    auto ok = d.Decode(MutSpan(guard.data(), 100), msg);
    ASSERT_TRUE(ok) << nc.name;
    EXPECT_EQ(*ok, 100u);

    // One byte below EncodedSize is already too small for encoding.
    Bytes small(msg.size() - 1);
    EXPECT_EQ(e.Encode(small, plain).error().Message(), "short buffer") << nc.name;
  }
  // Without a cipher both directions pass bytes unchanged.
  Encoder e(nullptr, false, true);
  Decoder d(nullptr, true, true, false);
  auto m = Encode(e, "plain");
  EXPECT_EQ(std::string(m.begin(), m.end()), "plain");
  EXPECT_EQ(*Decode(d, m), "plain");
}

// ---- the stream over real loopback TCP ----

struct StreamPair {
  // Kept beside the wrapped streams so that tests can read or write raw bytes on the same
  // connections.
  testutil::TcpPair tcp;
  std::shared_ptr<EncryptedStream> ini, resp;
};

// Wraps the dialer as initiator and the acceptor as responder; equal roles would make each side
// refuse the other's nonces. A chunk of 0 means the default of 65535.
awaitable<StreamPair> MakeStreams(std::shared_ptr<Cipher> c, bool sequential, bool noVerify, int chunk = 0) {
  StreamPair p;
  p.tcp = co_await testutil::MakeTcpPair();
  p.ini = *EncryptedStream::New(p.tcp.dialer, Config{c, chunk, true, sequential, noVerify});
  p.resp = *EncryptedStream::New(p.tcp.acceptor, Config{c, chunk, false, sequential, noVerify});
  co_return p;
}

// Reads exactly n bytes or throws, because a gtest ASSERT cannot return from a coroutine.
awaitable<Bytes> ReadN(Conn& c, size_t n) {
  Bytes out(n);
  auto s = co_await util::ReadFull(c, out);
  if (!s) throw std::runtime_error(s.error().Message());
  co_return out;
}

TEST(RelayEncryptedStream, FramesOnTheWire) {
  Runtime rt(2);
  for (auto& nc : Ciphers()) {
    const size_t N = nc.cipher->NonceSize();
    rt.RunBlocking([&]() -> awaitable<void> {
      auto p = co_await MakeStreams(nc.cipher, true, false);
      // One byte more than the default chunk, the smallest size that forces a second frame.
      Bytes data(65536);
      std::iota(data.begin(), data.end(), uint8_t(0));
      auto w = co_await p.ini->Write(asio::buffer(data));
      EXPECT_EQ(*w, 65536u);
      // Raw bytes on the other end: two frames of 65535 and 1 plaintext bytes, nonces 0 and 1.
      auto h1 = co_await ReadN(*p.tcp.acceptor, 4 + N);
      // The length covers nonce, ciphertext and tag but not its own four bytes: 24 + 65535 + 16 =
      // 65575 for the longer nonce.
      EXPECT_EQ(DecodeFrameLength(std::span<const uint8_t, 4>(h1.data(), 4)), N + 65535 + 16) << nc.name;
      EXPECT_EQ(ToHex(ByteSpan(h1).subspan(4)), std::string(2 * N, '0'));
      // Skips the rest of the first frame; reading one byte too few or too many here would make
      // the second length nonsense.
      co_await ReadN(*p.tcp.acceptor, 65535 + 16);
      auto h2 = co_await ReadN(*p.tcp.acceptor, 4 + N + 1 + 16);
      EXPECT_EQ(DecodeFrameLength(std::span<const uint8_t, 4>(h2.data(), 4)), N + 1 + 16);
      EXPECT_EQ(ToHex(ByteSpan(h2).subspan(4, N)), std::string(2 * N - 1, '0') + "1");

      // The responder's first frame carries 0x80 and zeros.
      EXPECT_TRUE(co_await p.resp->Write(asio::buffer("hi", 2)));
      auto h3 = co_await ReadN(*p.tcp.dialer, 4 + N + 2 + 16);
      EXPECT_EQ(ToHex(ByteSpan(h3).subspan(4, N)), "80" + std::string(2 * N - 2, '0'));
      EXPECT_EQ(*(co_await p.ini->Write(asio::buffer("", 0))), 0u);  // no frame at all
    }());
  }
}

// Both directions at once, a large transfer each way, every byte checked.
TEST(RelayEncryptedStream, DuplexTransfer) {
  Runtime rt(4);
  std::vector<Named> all = Ciphers();
  for (auto& nc : all) {
    rt.RunBlocking([&]() -> awaitable<void> {
      // Chunks of 1000 against writes of 7777 make each full write seven whole frames and one of
      // 777 bytes, so frame and write boundaries rarely meet.
      auto p = co_await MakeStreams(nc.cipher, true, false, 1000);
      Bytes data(300000);
      // The shifted term changes the pattern every 512 bytes. Without it the data would repeat
      // every 256 bytes, and a block lost or moved by a multiple of that could go unnoticed.
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 9));
      auto send = [](std::shared_ptr<EncryptedStream> s, const Bytes& d) -> awaitable<void> {
        for (size_t off = 0; off < d.size(); off += 7777) {
          auto w = co_await s->Write(asio::buffer(d.data() + off, std::min<size_t>(7777, d.size() - off)));
          if (!w) throw std::runtime_error(w.error().Message());
        }
      };
      auto recv = [](std::shared_ptr<EncryptedStream> s, size_t n) -> awaitable<Bytes> {
        Bytes got;
        // Larger than a chunk on purpose, so that a read joining two frames would have room to do
        // so and be caught.
        uint8_t buf[1500];
        while (got.size() < n) {
          auto r = co_await s->Read(asio::buffer(buf));
          if (!r) throw std::runtime_error(r.error().Message());
          EXPECT_LE(*r, 1000u);  // never bytes of two frames
          got.insert(got.end(), buf, buf + *r);
        }
        co_return got;
      };
      // All four run together, so neither side waits for the other to finish sending. The two
      // senders return nothing, which leaves only the receivers' results: r1 is what the responder
      // got, r2 what the initiator got.
      auto [r1, r2] = co_await (send(p.ini, data) && send(p.resp, data) && recv(p.resp, data.size()) &&
                                recv(p.ini, data.size()));
      EXPECT_TRUE(r1 == data) << nc.name;
      EXPECT_TRUE(r2 == data) << nc.name;
    }());
  }
}

// Frames a misbehaving peer sends, and what the reader reports.
TEST(RelayEncryptedStream, HostileFrames) {
  Runtime rt(2);
  for (auto& nc : Ciphers()) {
    const size_t N = nc.cipher->NonceSize();
    // The 24-byte nonce identifies secretbox; any other size here means GCM with its longer text.
    const std::string decryptErr = N == 24 ? "decrypt failed" : "decrypt failed: cipher: message authentication failed";
    auto frame = [](const Bytes& body) {
      Bytes f(4);
      EncodeFrameLength(std::span<uint8_t, 4>(f.data(), 4), uint32_t(body.size()));
      f.insert(f.end(), body.begin(), body.end());
      return f;
    };
    Encoder ini(nc.cipher, true, true);
    Encoder resp(nc.cipher, false, true);
    // These take nonces 0, 1 and 2 in this order, and the steps below depend on it.
    auto f0 = Encode(ini, "zero"), f1 = Encode(ini, "one"), fEmpty = Encode(ini, "");
    auto own = Encode(resp, "mine");
    Bytes tampered = f0;
    // The third byte after the nonce belongs to the tag for secretbox and to the ciphertext for
    // GCM.
    tampered[N + 2] ^= 1;
    Bytes tooLong(4);
    // One byte above the read buffer, and no body follows, since the length alone must be refused.
    EncodeFrameLength(std::span<uint8_t, 4>(tooLong.data(), 4), uint32_t(N + 65535 + 16 + 1));

    struct Step {
      const char* what;
      Bytes raw;
      std::string want;  // plaintext, or the error text after "!"
    };
    // One responder stream with verification on reads these in order.
    std::vector<Step> steps = {
        {"tampered", frame(tampered), "!" + decryptErr},
        {"first frame", frame(f0), "zero"},
        {"replayed", frame(f0), "!wrong nonce value"},
        {"own direction", frame(own), "!wrong nonce direction"},
        {"next frame", frame(f1), "one"},
        {"empty plaintext", frame(fEmpty), ""},
        {"nonce only", frame(Bytes(N, 0)), fmt::format("!invalid ciphertext size {}", N)},
        {"length above the read buffer", tooLong, "!short buffer"},
        {"still unusable", {}, "!short buffer"},
    };
    rt.RunBlocking([&]() -> awaitable<void> {
      auto tcp = co_await testutil::MakeTcpPair();
      auto s = *EncryptedStream::New(tcp.acceptor, Config{nc.cipher, 0, false, true, false});
      for (auto& st : steps) {
        if (!st.raw.empty()) co_await testutil::WriteRaw(*tcp.dialer, st.raw);
        uint8_t buf[64];
        auto r = co_await s->Read(asio::buffer(buf));
        if (st.want.starts_with("!")) {
          EXPECT_FALSE(r) << nc.name << ": " << st.what;
          if (!r) {
            EXPECT_EQ(r.error().Message(), st.want.substr(1)) << nc.name << ": " << st.what;
          }
        } else {
          EXPECT_TRUE(r) << nc.name << ": " << st.what << ": " << r.error().Message();
          if (r) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), st.want) << nc.name << ": " << st.what;
          }
        }
      }
      // A peer that ends inside a frame: the read error.
      auto tcp2 = co_await testutil::MakeTcpPair();
      auto s2 = *EncryptedStream::New(tcp2.acceptor, Config{nc.cipher, 0, false, true, true});
      // The length bytes 20 00 00 00 are little-endian for 32, which fits the read buffer, but a
      // single body byte follows before the peer closes.
      co_await testutil::WriteRaw(*tcp2.dialer, Hex("2000000001"));
      tcp2.dialer->Close();
      uint8_t buf[8];
      auto r = co_await s2->Read(asio::buffer(buf));
      EXPECT_EQ(r.error().Message(), "unexpected EOF");
      // Verification off (the relay wrapper's setting): a frame of any nonce that opens is taken.
      auto s3tcp = co_await testutil::MakeTcpPair();
      auto s3 = *EncryptedStream::New(s3tcp.acceptor, Config{nc.cipher, 0, false, true, true});
      // The first frame carries nonce 1 without a nonce 0 before it, and the second has the
      // reader's own direction; their texts are 3 and 4 bytes long.
      co_await testutil::WriteRaw(*s3tcp.dialer, frame(f1));
      co_await testutil::WriteRaw(*s3tcp.dialer, frame(own));
      auto a = co_await s3->Read(asio::buffer(buf));
      auto b = co_await s3->Read(asio::buffer(buf));
      EXPECT_EQ(*a, 3u);
      EXPECT_EQ(*b, 4u);
    }());
  }
}

TEST(RelayEncryptedStream, CloseAndSmallReads) {
  Runtime rt(2);
  auto c = Ciphers()[0].cipher;
  rt.RunBlocking([&]() -> awaitable<void> {
    auto p = co_await MakeStreams(c, false, false);
    // Six bytes in one frame against a 4-byte buffer: the first read takes 4, and the second
    // returns the remaining 2 from the plaintext buffer without touching the connection.
    co_await p.ini->Write(asio::buffer("abcdef", 6));
    uint8_t buf[4];
    auto a = co_await p.resp->Read(asio::buffer(buf, 4));
    auto b = co_await p.resp->Read(asio::buffer(buf, 4));
    EXPECT_EQ(*a, 4u);
    EXPECT_EQ(*b, 2u);  // the rest of the same frame
    EXPECT_FALSE(p.ini->IsClosed());
    EXPECT_TRUE(p.ini->Close());
    EXPECT_TRUE(p.ini->Close());  // nothing happens
    EXPECT_TRUE(p.ini->IsClosed());
    // After a local close both directions report the closed pipe.
    auto w = co_await p.ini->Write(asio::buffer("x", 1));
    auto r = co_await p.ini->Read(asio::buffer(buf));
    EXPECT_EQ(w.error(), util::ErrClosedPipe());
    EXPECT_EQ(r.error(), util::ErrClosedPipe());
    // The connection ended between two frames, so this is a plain end of file, unlike the cut-off
    // frame in the test above, which gives an unexpected one.
    auto eof = co_await p.resp->Read(asio::buffer(buf));
    EXPECT_EQ(eof.error(), ErrEOF());  // the inner stream was closed
  }());
}

}  // namespace
}  // namespace karvel::relay::stream
