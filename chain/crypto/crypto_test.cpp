/*
 * Checks keys, signatures, key conversion, AES and digests against known vectors, against
 * libsodium and by round trips on random data. Error tests compare whole messages, so a change of
 * wording in the tested code fails here. The zero-seed key appears in the signing test and in both
 * conversion tests, which ties their expected values together.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "chain/crypto/aes.h"
#include "chain/crypto/ed25519.h"
#include "chain/crypto/extra25519.h"
#include "chain/crypto/hash.h"

namespace karvel::chain::crypto {
namespace {

using common::Bytes;
using common::HexDecode;
using common::HexEncode;

// A literal of the wrong length is reported, and the copy takes the shorter of the two lengths, so
// it stays in bounds and missing bytes remain zero.
template <size_t N>
std::array<uint8_t, N> Arr(std::string_view hex) {
  Bytes b = HexDecode(hex).value();
  std::array<uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

// Multiplies the X25519 base point by the scalar with libsodium, giving the public key that
// belongs to a converted private key without using the conversion under test.
std::array<uint8_t, 32> Base(const std::array<uint8_t, 32>& scalar) {
  std::array<uint8_t, 32> out;
  EXPECT_EQ(crypto_scalarmult_base(out.data(), scalar.data()), 0);
  return out;
}

TEST(Ed25519, KeysAndSignaturesMatchKnownVectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* signature_of_empty;  // empty when not checked
  };
  // The first row lists no signature, so for it signing need only succeed and verify; the second
  // also fixes the exact bytes.
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29", ""},
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
  };
  for (const auto& c : cases) {
    PrivateKey priv = NewKeyFromSeed(Arr<32>(c.seed));
    EXPECT_EQ(HexEncode(priv), std::string(c.seed) + c.public_key);
    EXPECT_EQ(HexEncode(GetPublicKeyFromPrivateKey(priv).value()), c.public_key);
    auto sig = Sign(priv, {});
    ASSERT_TRUE(sig);
    // Ed25519 signatures are deterministic, so the same key and empty message must give the same
    // 64 bytes on each run.
    if (*c.signature_of_empty) {
      EXPECT_EQ(HexEncode(*sig), c.signature_of_empty);
    }
    EXPECT_TRUE(Verify(Arr<32>(c.public_key), {}, *sig));
  }
}

TEST(Ed25519, SizeChecksAndBadSignatures) {
  auto kp = GenKeyPair().value();
  EXPECT_EQ(HexEncode(kp.public_key), HexEncode(common::ByteSpan(kp.private_key).subspan(32)));
  const Bytes data = {1, 2, 3};
  Signature sig = Sign(kp.private_key, data).value();
  EXPECT_TRUE(Verify(kp.public_key, data, sig));

  EXPECT_EQ(Sign(common::ByteSpan(kp.private_key).first(32), data).error().Message(), "invalid private key size 32");
  // The 64-byte private key stands in as a public key of the wrong size, which must be named
  // before the signature is looked at.
  EXPECT_EQ(Verify(kp.private_key, data, sig).error().Message(), "invalid public key size 64");
  // A changed message, a signature one byte short and a flipped bit all give the same text, so
  // callers cannot tell a wrong signature length from a mismatch.
  EXPECT_EQ(Verify(kp.public_key, Bytes{1, 2, 4}, sig).error().Message(), "invalid signature");
  EXPECT_EQ(Verify(kp.public_key, data, common::ByteSpan(sig).first(63)).error().Message(), "invalid signature");
  Signature flipped = sig;
  flipped[10] ^= 1;
  EXPECT_EQ(Verify(kp.public_key, data, flipped).error().Message(), "invalid signature");
  // 31 is one byte below the seed size, the smallest length this function takes; Sign, by
  // contrast, wants exactly 64.
  EXPECT_EQ(GetPublicKeyFromPrivateKey(Bytes(31)).error().Message(), "invalid private key size 31");
}

TEST(Curve25519, PublicKeyConversionVectors) {
  struct Case {
    const char* name;
    const char* ed25519;
    bool ok;
    const char* curve25519;
  };
  // Expected values follow u = (1 + y) / (1 - y) mod p. For y = 3 that is 4 / -2 = -2, or p - 2,
  // whose lowest byte is eb because that of p is ed. Rows that differ only in the top bit share a
  // result, since that bit holds the sign of x and not part of y.
  const Case cases[] = {
      {"neutral point", "0100000000000000000000000000000000000000000000000000000000000000", true,
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"neutral point, sign bit set", "0100000000000000000000000000000000000000000000000000000000000080", true,
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"y = p + 1 is used modulo p", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true,
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"y = 2 is not on the curve", "0200000000000000000000000000000000000000000000000000000000000000", false, ""},
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", true,
       "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"zero-seed key", "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29", true,
       "5bf55c73b82ebe22be80f3430667af570fae2556a6415e6b30d4065300aa947d"},
      {"zero-seed key, sign bit flipped", "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59daa9", true,
       "5bf55c73b82ebe22be80f3430667af570fae2556a6415e6b30d4065300aa947d"},
      {"test key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true,
       "d85e07ec22b0ad881537c2f44d662d1a143cf830c57aca4305d85c7a90f6b62e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 32> out;
    // A marker value: after a refused key the output must still read as 64 e digits.
    out.fill(0xEE);
    EXPECT_EQ(PublicKeyToCurve25519(out, Arr<32>(c.ed25519)), c.ok);
    if (c.ok) {
      EXPECT_EQ(HexEncode(out), c.curve25519);
    } else {
      EXPECT_EQ(HexEncode(out), std::string(64, 'e')) << "output left unwritten";
    }
  }
}

TEST(Curve25519, PrivateAndPublicConversionsAgree) {
  std::array<uint8_t, 32> curve_priv;
  // Seed{} is all zeros, so the public value expected below is the one in the zero-seed rows of
  // the previous test.
  PrivateKeyToCurve25519(curve_priv, NewKeyFromSeed(Seed{}));
  // The clamping shows in the end bytes: 50 is a multiple of 8, and 56 has bit 6 set and bit 7
  // clear.
  EXPECT_EQ(HexEncode(curve_priv), "5046adc1dba838867b2bbbfdd0c3423e58b57970b5267a90f57960924a87f156");
  EXPECT_EQ(HexEncode(Base(curve_priv)), "5bf55c73b82ebe22be80f3430667af570fae2556a6415e6b30d4065300aa947d");

  // For random pairs, converting the public key must give the same point as multiplying the base
  // point by the converted private key. Comparing each half with libsodium as well catches an
  // error that both conversions might share.
  for (int i = 0; i < 64; ++i) {
    KeyPair kp = GenKeyPair().value();
    PrivateKeyToCurve25519(curve_priv, kp.private_key);
    std::array<uint8_t, 32> curve_pub;
    ASSERT_TRUE(PublicKeyToCurve25519(curve_pub, kp.public_key));
    ASSERT_EQ(HexEncode(curve_pub), HexEncode(Base(curve_priv)));
    std::array<uint8_t, 32> sodium_pub;
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(sodium_pub.data(), kp.public_key.data()), 0);
    ASSERT_EQ(curve_pub, sodium_pub);
    std::array<uint8_t, 32> sodium_priv;
    ASSERT_EQ(crypto_sign_ed25519_sk_to_curve25519(sodium_priv.data(), kp.private_key.data()), 0);
    ASSERT_EQ(curve_priv, sodium_priv);
  }
}

TEST(AesCbc, KnownVectors) {
  // NIST SP 800-38A, F.2.1 and F.2.5.
  struct Case {
    const char* key;
    const char* ciphertext;
  };
  const char* iv = "000102030405060708090a0b0c0d0e0f";
  // Two blocks, so the second ciphertext block also proves the chaining: it depends on the first.
  const char* plaintext = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
  };
  for (const auto& c : cases) {
    Bytes key = HexDecode(c.key).value();
    auto ct = AesEncrypt(HexDecode(plaintext).value(), key, HexDecode(iv).value());
    ASSERT_TRUE(ct) << ct.error().Message();
    // Added padding would show here as a third block.
    EXPECT_EQ(HexEncode(*ct), c.ciphertext);
    auto pt = AesDecrypt(*ct, key, HexDecode(iv).value());
    ASSERT_TRUE(pt);
    EXPECT_EQ(HexEncode(*pt), plaintext);
  }
}

TEST(AesCbc, Errors) {
  const Bytes key(32, 1), iv(16, 2);
  struct Case {
    const char* name;
    Result<Bytes> result;
    const char* message;
  };
  // Each row breaks one rule only, because the first failed check decides the message. A bad key
  // size gives the "decrypt key" text in both directions.
  const Case cases[] = {
      {"decrypt empty", AesDecrypt({}, key, iv), "ciphertext too short"},
      {"decrypt 17 bytes", AesDecrypt(Bytes(17), key, iv), "ciphertext is not a multiple of the block size"},
      {"decrypt 20-byte key", AesDecrypt(Bytes(32), Bytes(20), iv), "invalid decrypt key"},
      {"encrypt 20-byte key", AesEncrypt(Bytes(32), Bytes(20), iv), "invalid decrypt key"},
      {"encrypt partial block", AesEncrypt(Bytes(17), key, iv), "plaintext is not a multiple of the block size"},
      {"encrypt short IV", AesEncrypt(Bytes(16), key, Bytes(8)), "invalid IV size 8, expecting 16"},
      {"decrypt long IV", AesDecrypt(Bytes(16), key, Bytes(17)), "invalid IV size 17, expecting 16"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().Message(), c.message) << c.name;
  }
  Bytes data = RandomBytes(32);
  for (size_t key_size : {16, 24, 32}) {
    Bytes k = RandomBytes(key_size);
    auto ct = AesEncrypt(data, k, iv).value();
    EXPECT_EQ(ct.size(), data.size());
    // Guards against a cipher that copies its input; 32 random bytes will not encrypt to
    // themselves in practice.
    EXPECT_NE(ct, data);
    EXPECT_EQ(AesDecrypt(ct, k, iv).value(), data);
  }
}

TEST(Digests, KnownVectors) {
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(HexEncode(Sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Ripemd160(abc)), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  // Compares the first 8 bytes of the digest, which is 16 hex digits.
  EXPECT_EQ(HexEncode(Sha512(abc)).substr(0, 16), "ddaf35a193617aba");
  // The second pass hashes the 32-byte digest of the empty message, not its hex text.
  EXPECT_EQ(HexEncode(DoubleSha256({})), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
}

// SHA-256 runs on OpenSSL with a per-thread context: it must agree with libsodium's at every length
// around the block boundaries, call after call and on other threads.
TEST(Digests, Sha256AgreesWithLibsodiumAtEveryLength) {
  auto check = [] {
    // Lengths 0 to 300 cross the 64-byte block boundary four times, at 64, 128, 192 and 256.
    Bytes data = RandomBytes(300);
    for (size_t n = 0; n <= data.size(); ++n) {
      std::array<uint8_t, 32> want{};
      crypto_hash_sha256(want.data(), NonNull(common::ByteSpan(data.data(), n)), n);
      // ASSERT_EQ leaves only the lambda, so a failure in the first call does not stop the run on
      // the other thread.
      ASSERT_EQ(Sha256(common::ByteSpan(data.data(), n)), want) << n;
    }
  };
  check();
  std::thread other(check);
  // Required before the thread object goes out of scope: destroying a joinable std::thread ends
  // the process.
  other.join();
}

}  // namespace
}  // namespace karvel::chain::crypto
