// Known-answer tests of the AEAD framing. The expected bytes were computed with an independent
// implementation of the same published construction (Python's hashlib/hmac and the cryptography
// package's AESGCM and ChaCha20Poly1305); the master key also matches `openssl enc -md md5 -P`.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/ss/cipher.h"
#include "app/ss/packet.h"
#include "app/ss/salt_filter.h"
#include "app/ss/stream.h"
#include "base/format.h"

namespace karvel::ss {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  auto s = HexDecode(h);
  EXPECT_TRUE(s.has_value());
  return std::vector<uint8_t>(s->begin(), s->end());
}

std::string ToHex(std::span<const uint8_t> b) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Values wrap at 256 through the cast, so Seq(250, 8) is 250 to 255 and then 0, 1. The tests use
// these runs as fixed salts, told apart by their first byte.
std::vector<uint8_t> Seq(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// One row of expected values, all in hex. With a 16-byte salt, stream is 16 + (2 + 16 + 13 + 16) +
// (2 + 16 + 6 + 16) = 103 bytes and packet is 16 + 15 + 16 = 47; a 32-byte salt adds 16 to each.
struct Vector {
  const char* cipher;
  const char* key;
  const char* subkey;  // for the salt 0, 1, 2, ...
  const char* stream;  // salt, then chunks "hello, stream" and "second"
  const char* packet;  // salt 100, 101, ...; payload 127.0.0.1:53 "datagram"
};

// The two 32-byte rows share key and subkey, because neither derivation takes in the cipher name.
// The 16-byte key is the start of the longer one, but its subkey differs entirely, since both HKDF
// inputs are shorter.
const Vector kVectors[] = {
    {"chacha20-ietf-poly1305", "7bc318e6b77cf0209c9dc3ed2b712cdb24c738e03a3f3d25fa8e892eb526a39e",
     "8fcf2a82d8cb1a06f9ae5e81fc84d2d2ec6cbb81be30f2a8b9f6199c94b70606",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1ffe884288934017909366a191f1e232a55db682c276d"
     "317f618c67a0a3772a5a431062a4db884fe5208322f8e46cb6ed918282d4651a270c85a3d917160bde5ad4a1fdb5beafdeda890142"
     "0c3e8629d0dc1e8cf63950589",
     "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283fc799c63bf5d6229fa7413cedf9c99d1beb4a4c6de0"
     "26da3b2b1b084beca46"},
    {"aes-128-gcm", "7bc318e6b77cf0209c9dc3ed2b712cdb", "853a0ab7b694992ad5854b483f4d1f6f",
     "000102030405060708090a0b0c0d0e0f7e062ae6f6ac53ef4f719a12e8e3b43a8c29cedbaef0b0b364a5d3cc1111e7e70e895fd85e"
     "0d319ea10b2179c7fedb3e716b05ce0b4d1e86b2e84a927a7c0b7f660e051f3086e55f4f0de8e4ff828d9a9a4d7154233d03",
     "6465666768696a6b6c6d6e6f7071727300d9b8b7be3990f323ef46c9ddd7faffe7677abb38a923974dfa818505e7ee"},
    {"AES-256-GCM", "7bc318e6b77cf0209c9dc3ed2b712cdb24c738e03a3f3d25fa8e892eb526a39e",
     "8fcf2a82d8cb1a06f9ae5e81fc84d2d2ec6cbb81be30f2a8b9f6199c94b70606",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fa63464374fa70e13d9605a9185499f057e4c3d7fbd"
     "641692f426dad060e474a40d4b2803818bece9244e5f4fbccf1ab38512eb6047836b3c55e3ecea5bebaf270d3be4e589c2d1677"
     "01d0f858fc6b5b9290f6617697a79",
     "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283e97c423e1b214beab58559c82d1709f00d9aa3f1e16"
     "9e263a53aab8519b618"},
};

// Every row of kVectors depends on this password, so changing it means computing all the expected
// bytes again.
const char kPassword[] = "karvel-test";

// Tests that open one recording several times give each opening a replay filter of its own.
constexpr SaltFilterConfig kFreshFilter{.capacity = 1000};

// Seals text as one write. It must fit in the first area, as no size is checked here; the longest
// text passed is 13 bytes.
std::span<const uint8_t> SealText(StreamSealer& s, std::string_view text) {
  auto area = s.Areas()[0];
  std::memcpy(area.data(), text.data(), text.size());
  return s.Seal(text.size());
}

// Feeds bytes to an opener in pieces of step bytes; returns the payloads or the first error.
Result<std::vector<std::string>> OpenAll(StreamOpener& o, std::span<const uint8_t> bytes, size_t step) {
  std::vector<std::string> out;
  size_t fed = 0;
  for (;;) {
    // Next leaves more false when it returns a payload and sets it when it needs further bytes, so
    // everything already complete is drained before the next piece is fed.
    bool more = false;
    auto r = o.Next(more);
    if (!r) return Fail(r.error());
    if (!more) {
      out.emplace_back(reinterpret_cast<const char*>(r->data()), r->size());
      continue;
    }
    // Running out of input is a normal end, not an error: a recording cut inside a chunk would
    // give just the payloads completed before it.
    if (fed == bytes.size()) return out;
    auto space = o.Space();
    // The opener's free space can make a piece smaller than step. Eleven bytes with step 4 go in
    // as 4, 4 and 3 when there is room. A step of zero would never finish.
    size_t n = std::min({step, space.size(), bytes.size() - fed});
    std::memcpy(space.data(), bytes.data() + fed, n);
    o.Received(n);
    fed += n;
  }
}

TEST(CipherTest, KeysAndNames) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.cipher);
    auto c = AeadCipher::Make(v.cipher, kPassword);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(ToHex((*c)->Key()), v.key);
    auto salt = Seq(0, (*c)->SaltSize());
    EXPECT_EQ(ToHex(HkdfSubkey((*c)->Key(), salt)), v.subkey);
  }
  // "chacha20" is only the beginning of a supported name and "" is no name at all, so neither a
  // prefix match nor a default choice would pass.
  for (const char* bad : {"rc4-md5", "aes-192-gcm", "", "chacha20"}) {
    auto c = AeadCipher::Make(bad, kPassword);
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error(), ErrCipherNotSupported());
    EXPECT_EQ(c.error().Message(), "cipher not supported");
  }
  // The mixed case checks the name matching, and the empty password shows that this cipher needs
  // none.
  auto dummy = AeadCipher::Make("Dummy", "");
  ASSERT_TRUE(dummy.has_value());
  EXPECT_TRUE((*dummy)->IsDummy());
}

TEST(CipherTest, StreamKnownAnswerAndOpening) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.cipher);
    auto c = *AeadCipher::Make(v.cipher, kPassword);
    // The salt is given, not random, for two reasons: the output must equal the recorded bytes,
    // and a salt generated by this process would be refused when the openers below read it back.
    StreamSealer sealer(c, Seq(0, c->SaltSize()));
    std::vector<uint8_t> wire;
    for (std::string_view text : {"hello, stream", "second"}) {
      auto out = SealText(sealer, text);
      // Both outputs are appended to one wire. The salt precedes the first chunk only, and the
      // second chunk goes on with the nonce counter, so the order of the texts matters to the
      // expected bytes.
      wire.insert(wire.end(), out.begin(), out.end());
    }
    EXPECT_EQ(ToHex(wire), v.stream);

    // Whole, and one byte at a time (every partial-header and partial-payload state).
    for (size_t step : {wire.size(), size_t{1}, size_t{7}}) {
      BloomRing filter(kFreshFilter);
      StreamOpener opener(c, filter);
      auto got = OpenAll(opener, wire, step);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, (std::vector<std::string>{"hello, stream", "second"}));
    }

    // A flipped bit anywhere (salt, sealed length, its tag, payload, payload tag) fails the
    // chunk it belongs to; nothing of that chunk is handed out.
    const size_t salt = c->SaltSize();
    // Sealed length, its tag, the 13 bytes of "hello, stream" and the payload tag: 2 + 16 + 13 +
    // 16 = 47.
    const size_t first_chunk = 2 + kTagSize + 13 + kTagSize;
    // With a 16-byte salt these are offsets 0, 16, 17, 18, 34, 62, 63 and 102: salt, both length
    // bytes, length tag, first payload byte, end of the first chunk, start of the second, and the
    // last byte.
    for (size_t at : {size_t{0}, salt, salt + 1, salt + 2, salt + 18, salt + first_chunk - 1,
                      salt + first_chunk, wire.size() - 1}) {
      SCOPED_TRACE(at);
      auto bad = wire;
      bad[at] ^= 0x01;
      BloomRing filter(kFreshFilter);
      StreamOpener opener(c, filter);
      auto got = OpenAll(opener, bad, bad.size());
      // For the last two offsets the first chunk still opens, but OpenAll drops the payloads it
      // has gathered once an error comes.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ErrAuthFailed());
    }
  }
}

TEST(CipherTest, StreamSplitsIntoBoundedChunks) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.cipher);
    auto c = *AeadCipher::Make(v.cipher, kPassword);
    StreamSealer sealer(c, Seq(7, c->SaltSize()));
    BloomRing filter(kFreshFilter);
    // Fill the areas in order, as one scatter read would.
    const size_t total = 3 * kMaxPayload + 100;
    std::string data;
    // A full chunk of 16383 bytes is 3 more than a multiple of 26, so the four chunks begin with
    // 'a', 'd', 'g' and 'j'. Chunks lost or swapped would show in the joined text.
    for (size_t i = 0; i < total; ++i) data.push_back(static_cast<char>('a' + i % 26));
    size_t put = 0;
    for (const auto& area : sealer.Areas()) {
      // Areas past the end of the data get n = 0. The assertion after the loop makes sure that
      // together they could hold all 49249 bytes.
      size_t n = std::min(area.size(), total - put);
      std::memcpy(area.data(), data.data() + put, n);
      put += n;
    }
    ASSERT_EQ(put, total);
    auto wire = sealer.Seal(total);
    // One salt, then four chunks that each add a 2-byte length and two tags: with a 16-byte salt,
    // 16 + 4 * 34 + 49249 = 49401.
    EXPECT_EQ(wire.size(), c->SaltSize() + 4 * (2 + 2 * kTagSize) + total);
    StreamOpener opener(c, filter);
    // A full chunk takes 16417 bytes on the wire, so pieces of 1500 make the opener gather each
    // one over many reads, with chunk borders falling inside pieces.
    auto got = OpenAll(opener, wire, 1500);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 4u);
    std::string joined;
    for (const auto& piece : *got) {
      EXPECT_LE(piece.size(), kMaxPayload);
      joined += piece;
    }
    EXPECT_EQ(joined, data);
  }
}

TEST(CipherTest, DummyPassesBytesUnchanged) {
  auto c = *AeadCipher::Make("dummy", "ignored");
  StreamSealer sealer(c);
  auto wire = SealText(sealer, "plain bytes");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(wire.data()), wire.size()), "plain bytes");
  StreamOpener opener(c);
  auto got = OpenAll(opener, wire, 4);
  ASSERT_TRUE(got.has_value());
  // Without chunk framing the sizes of the pieces carry no meaning, so only the joined bytes are
  // compared.
  std::string joined;
  for (const auto& p : *got) joined += p;
  EXPECT_EQ(joined, "plain bytes");

  PacketCrypter pc(c);
  std::vector<uint8_t> buf = {'x', 'y', 'z'};
  // Zero headroom is enough here because no salt is written. The checks below show that nothing is
  // added and that the result is the caller's own memory, not a copy.
  auto sealed = pc.Seal(buf, 0, 3);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 3u);
  EXPECT_EQ(sealed->data(), buf.data());
}

TEST(CipherTest, PacketKnownAnswerAndOpening) {
  const std::string payload = std::string("\x01\x7f\x00\x00\x01\x00\x35", 7) + "datagram";
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.cipher);
    auto c = *AeadCipher::Make(v.cipher, kPassword);
    BloomRing filter(kFreshFilter);
    PacketCrypter crypter(c, filter);
    // The payload sits between room for the salt in front and room for the tag behind, so sealing
    // can add both without moving it.
    std::vector<uint8_t> buf(PacketConn::kHeadroom + payload.size() + PacketConn::kTailroom);
    std::memcpy(buf.data() + PacketConn::kHeadroom, payload.data(), payload.size());
    auto sealed = crypter.Seal(buf, PacketConn::kHeadroom, payload.size(), Seq(100, c->SaltSize()));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    EXPECT_EQ(ToHex(*sealed), v.packet);

    // The same crypter opens several packets in turn (its state is rekeyed per packet).
    auto expected = Hex(v.packet);
    std::vector<uint8_t> other_buf(PacketConn::kHeadroom + payload.size() + PacketConn::kTailroom);
    std::memcpy(other_buf.data() + PacketConn::kHeadroom, payload.data(), payload.size());
    // This packet needs a salt of its own: both are opened through the same filter, which would
    // refuse the second use of one salt.
    auto other = crypter.Seal(other_buf, PacketConn::kHeadroom, payload.size(), Seq(150, c->SaltSize()));
    ASSERT_TRUE(other.has_value());
    for (const auto& packet : {expected, std::vector<uint8_t>(other->begin(), other->end())}) {
      auto copy = packet;
      auto opened = crypter.Open(copy);
      ASSERT_TRUE(opened.has_value()) << opened.error().Message();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->data()), opened->size()), payload);
    }
    // The first filter has already accepted this packet's salt, and two of the three damaged
    // copies keep that salt intact. A new filter lets them fail on authentication and not as
    // repeats.
    BloomRing bad_filter(kFreshFilter);
    PacketCrypter bad_crypter(c, bad_filter);
    // With a 16-byte salt these are offsets 0, 16 and 46: the salt, the first encrypted byte and
    // the last byte of the tag.
    for (size_t at : {size_t{0}, c->SaltSize(), expected.size() - 1}) {
      auto bad = expected;
      bad[at] ^= 0x80;
      auto opened = bad_crypter.Open(bad);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), ErrAuthFailed());
    }
    // Too short to hold a salt and a tag.
    std::vector<uint8_t> tiny(c->SaltSize() + kTagSize - 1, 0);
    EXPECT_FALSE(crypter.Open(tiny).has_value());
    // No room for the salt before the payload.
    EXPECT_FALSE(crypter.Seal(buf, 3, 4).has_value());
  }
}

// Anyone may record a stream or datagram and send it again: the second copy is refused. A forgery
// that reuses a recording's salt without the key is refused as well and does not use the salt up.
TEST(CipherTest, ReplayedRecordingsAreRefused) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.cipher);
    auto c = *AeadCipher::Make(v.cipher, kPassword);
    BloomRing filter(kFreshFilter);
    // The salt is fixed because a generated one counts as this process's own and would be refused
    // even on the first opening.
    StreamSealer sealer(c, Seq(60, c->SaltSize()));
    auto out = SealText(sealer, "recorded");
    const std::vector<uint8_t> wire(out.begin(), out.end());
    auto forged = wire;
    // Damages the second byte of the sealed length and leaves the salt as recorded.
    forged[c->SaltSize() + 1] ^= 0x01;
    // The order carries the test. The forgery comes first and must not mark the salt as used, the
    // genuine copy then opens and uses it up, and the third is refused. Each gets a new opener, as
    // separate connections would, and only the filter is shared.
    const std::pair<const std::vector<uint8_t>*, const Error*> streams[] = {
        {&forged, &ErrAuthFailed()}, {&wire, nullptr}, {&wire, &ErrRepeatedSalt()}};
    for (auto [bytes, err] : streams) {
      StreamOpener opener(c, filter);
      auto got = OpenAll(opener, *bytes, 5);
      if (err == nullptr) {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, std::vector<std::string>{"recorded"});
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), *err);
      }
    }

    PacketCrypter crypter(c, filter);
    std::vector<uint8_t> buf(PacketConn::kHeadroom + 5 + PacketConn::kTailroom, 'd');
    // The filter already holds the stream's salt, so the datagram starts its salt at 90 instead of
    // 60.
    auto sealed = crypter.Seal(buf, PacketConn::kHeadroom, 5, Seq(90, c->SaltSize()));
    ASSERT_TRUE(sealed.has_value());
    const std::vector<uint8_t> packet(sealed->begin(), sealed->end());
    auto bad = packet;
    bad.back() ^= 0x01;
    const std::pair<const std::vector<uint8_t>*, const Error*> packets[] = {
        {&bad, &ErrAuthFailed()}, {&packet, nullptr}, {&packet, &ErrRepeatedSalt()}};
    for (auto [bytes, err] : packets) {
      auto copy = *bytes;
      auto opened = crypter.Open(copy);
      if (err == nullptr) {
        ASSERT_TRUE(opened.has_value()) << opened.error().Message();
        EXPECT_EQ(opened->size(), 5u);
      } else {
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), *err);
      }
    }
  }
}

TEST(CipherTest, OwnSaltsAreRefused) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.cipher);
    auto c = *AeadCipher::Make(v.cipher, kPassword);
    // A stream this process sealed, played back to it.
    StreamSealer sealer(c);
    auto out = SealText(sealer, "replayed");
    std::vector<uint8_t> wire(out.begin(), out.end());
    // No filter is passed and nothing has been opened before, so the refusal can come only from
    // the salt having been generated here.
    StreamOpener opener(c);
    auto got = OpenAll(opener, wire, wire.size());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ErrRepeatedSalt());
    EXPECT_EQ(got.error().Message(), "repeated salt detected");

    // A datagram this process sealed.
    PacketCrypter crypter(c);
    std::vector<uint8_t> buf(PacketConn::kHeadroom + 5 + PacketConn::kTailroom, 'p');
    // Leaving out the salt argument makes the crypter generate one, which is what the refusal
    // below depends on.
    auto sealed = crypter.Seal(buf, PacketConn::kHeadroom, 5);
    ASSERT_TRUE(sealed.has_value());
    std::vector<uint8_t> packet(sealed->begin(), sealed->end());
    auto opened = crypter.Open(packet);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), ErrRepeatedSalt());

    // A fixed salt given by the caller is not one this process generated.
    StreamSealer fixed(c, Seq(200, c->SaltSize()));
    // The first and third ciphers use the same 32-byte salt here, so this holds on the third pass
    // only if neither building the sealer nor asking about the salt records it.
    EXPECT_FALSE(SaltSeen(Seq(200, c->SaltSize())));
  }
}

}  // namespace
}  // namespace karvel::ss
