#include "chain/crypto/extra25519.h"

#include <sodium.h>

#include <algorithm>

#include "chain/crypto/field25519.h"
#include "chain/crypto/hash.h"

namespace karvel::chain::crypto {
namespace {

using namespace field25519;

std::array<uint8_t, 32> Exponent(uint8_t low, uint8_t high) {
  std::array<uint8_t, 32> e;
  e.fill(0xFF);
  e[0] = low;
  e[31] = high;
  return e;
}

struct Constants {
  Fe d;                         // -121665/121666
  std::array<uint8_t, 32> p58;  // (p-5)/8 = 2^252 - 3
  Constants() {
    d = Mul(Neg(FromUint(121665)), Invert(FromUint(121666)));
    p58 = Exponent(0xFD, 0x0F);
  }
};

const Constants& K() {
  static const Constants k;
  return k;
}

}  // namespace

void PrivateKeyToCurve25519(std::array<uint8_t, 32>& curve25519_private,
                            const std::array<uint8_t, 64>& ed25519_private) {
  Sha512Digest h = Sha512(common::ByteSpan(ed25519_private.data(), 32));
  h[0] &= 0xF8;
  h[31] &= 0x7F;
  h[31] |= 0x40;
  std::copy_n(h.begin(), 32, curve25519_private.begin());
  sodium_memzero(h.data(), h.size());
}

bool PublicKeyToCurve25519(std::array<uint8_t, 32>& curve25519_public,
                           const std::array<uint8_t, 32>& ed25519_public) {
  const Constants& k = K();
  const Fe one = One();
  const Fe y = FromBytes(ed25519_public);
  const Fe y2 = Square(y);
  const Fe u = Sub(y2, one);
  const Fe v = Add(Mul(k.d, y2), one);

  // Candidate root of u/v: x = u v^3 (u v^7)^((p-5)/8).
  const Fe v3 = Mul(Square(v), v);
  const Fe v7 = Mul(Square(v3), v);
  // When v x^2 = -u the root is x sqrt(-1); either way a point exists, and only y is needed below.
  const Fe x = Mul(Mul(u, v3), Pow(Mul(u, v7), k.p58));
  const Fe vx2 = Mul(v, Square(x));
  if (!Equal(vx2, u) && !Equal(vx2, Neg(u))) return false;

  // u = (1 + y) / (1 - y); the inverse of 0 is 0, so the neutral point (y = 1) gives 0.
  const Fe mont = Mul(Add(one, y), Invert(Sub(one, y)));
  curve25519_public = ToBytes(mont);
  return true;
}

}  // namespace karvel::chain::crypto
