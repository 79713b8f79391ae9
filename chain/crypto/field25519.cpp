/*
 * Computes modulo p with a number held as the sum of v[i] * 2^(51 i). Add, Sub and Mul end in
 * Carry, which keeps limbs small enough for the next operation but may leave a value at or above
 * p. Comparison and output therefore go through ToBytes, which gives the one reduced form. Square,
 * Pow and Invert are all built on Mul.
 */
#include "chain/crypto/field25519.h"

namespace karvel::chain::crypto::field25519 {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask = (uint64_t{1} << 51) - 1;

// Assembles the bytes in little-endian order on any platform and needs 8 readable bytes at p.
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Brings every limb below 2^51 plus a small excess; the value stays the same modulo p.
Fe Carry(Fe f) {
  // A carry out of the top limb is worth 2^255, which is 19 modulo p, so it re-enters at limb 0
  // times 19. That can push limb 0 past 51 bits again, hence the second round.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      f.v[i + 1] += f.v[i] >> 51;
      f.v[i] &= kMask;
    }
    f.v[0] += (f.v[4] >> 51) * 19;
    f.v[4] &= kMask;
  }
  return f;
}

}  // namespace

Fe Zero() { return Fe{}; }
Fe One() { return FromUint(1); }
Fe FromUint(uint64_t x) {
  Fe f;
  // A 64-bit value needs two limbs: 51 bits here and the other 13 in the next.
  f.v[0] = x & kMask;
  f.v[1] = x >> 51;
  return f;
}

Fe FromBytes(const std::array<uint8_t, 32>& s) {
  Fe f;
  // Limb i starts at bit 51 i: 51 is byte 6 bit 3, 102 is byte 12 bit 6, 153 is byte 19 bit 1.
  // Limb 4 starts at 204, loaded from byte 24 with a shift of 12 so that the read ends at byte 31.
  f.v[0] = Load64(s.data()) & kMask;
  f.v[1] = (Load64(s.data() + 6) >> 3) & kMask;
  f.v[2] = (Load64(s.data() + 12) >> 6) & kMask;
  f.v[3] = (Load64(s.data() + 19) >> 1) & kMask;
  f.v[4] = (Load64(s.data() + 24) >> 12) & kMask;
  return f;
}

std::array<uint8_t, 32> ToBytes(const Fe& in) {
  Fe f = Carry(in);
  // Now f < 2^255 + small; subtract p when f >= p: q is 1 exactly when f + 19 >= 2^255.
  uint64_t q = (f.v[0] + 19) >> 51;
  q = (f.v[1] + q) >> 51;
  q = (f.v[2] + q) >> 51;
  q = (f.v[3] + q) >> 51;
  q = (f.v[4] + q) >> 51;
  // Adding 19 and dropping bit 255 at the end subtracts p. For f = p, f + 19 is exactly 2^255, so
  // q is 1 and every limb becomes 0.
  f.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kMask;
  }
  f.v[4] &= kMask;
  std::array<uint8_t, 32> out{};
  // Pack 255 bits little endian.
  int bit = 0;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 51; ++j, ++bit) {
      if ((f.v[i] >> j) & 1) out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return Carry(r);
}

Fe Sub(const Fe& a, const Fe& b) {
  // Add 4p before subtracting so that no limb goes negative (limbs are below 2^52 after Carry).
  const Fe ac = Carry(a);
  const Fe bc = Carry(b);
  Fe r;
  // The constants are 4 * (2^51 - 19) and, for the other limbs, 4 * (2^51 - 1), which together
  // make 4p.
  r.v[0] = ac.v[0] + 0x1FFFFFFFFFFFB4 - bc.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = ac.v[i] + 0x1FFFFFFFFFFFFC - bc.v[i];
  return Carry(r);
}

Fe Neg(const Fe& a) { return Sub(Zero(), a); }

Fe Mul(const Fe& a_in, const Fe& b_in) {
  const Fe a = Carry(a_in);
  const Fe b = Carry(b_in);
  // A product of limbs i and j with i + j >= 5 has a weight of 2^255 or more and wraps to limb i +
  // j - 5 times 19: a1 * b4 lands in t0. Limbs near 51 bits leave room for the factor in 64 bits.
  const uint64_t b1_19 = b.v[1] * 19, b2_19 = b.v[2] * 19, b3_19 = b.v[3] * 19, b4_19 = b.v[4] * 19;
  u128 t0 = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4_19 + (u128)a.v[2] * b3_19 +
            (u128)a.v[3] * b2_19 + (u128)a.v[4] * b1_19;
  u128 t1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4_19 +
            (u128)a.v[3] * b3_19 + (u128)a.v[4] * b2_19;
  u128 t2 = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] +
            (u128)a.v[3] * b4_19 + (u128)a.v[4] * b3_19;
  u128 t3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] +
            (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4_19;
  u128 t4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] +
            (u128)a.v[3] * b.v[1] + (u128)a.v[4] * b.v[0];
  Fe r;
  t1 += static_cast<uint64_t>(t0 >> 51);
  r.v[0] = static_cast<uint64_t>(t0) & kMask;
  t2 += static_cast<uint64_t>(t1 >> 51);
  r.v[1] = static_cast<uint64_t>(t1) & kMask;
  t3 += static_cast<uint64_t>(t2 >> 51);
  r.v[2] = static_cast<uint64_t>(t2) & kMask;
  t4 += static_cast<uint64_t>(t3 >> 51);
  r.v[3] = static_cast<uint64_t>(t3) & kMask;
  uint64_t c = static_cast<uint64_t>(t4 >> 51);
  r.v[4] = static_cast<uint64_t>(t4) & kMask;
  // t4 holds no factor of 19, so c is about 54 bits and c * 19 still fits.
  r.v[0] += c * 19;
  return Carry(r);
}

Fe Square(const Fe& a) { return Mul(a, a); }

Fe Pow(const Fe& a, const std::array<uint8_t, 32>& exponent) {
  Fe result = One();
  // Squares for each bit and multiplies where it is set, from the top down. Exponent 5 (binary
  // 101) goes 1, a, a^2, a^5; leading zero bits just square one.
  for (int bit = 255; bit >= 0; --bit) {
    result = Square(result);
    if ((exponent[bit / 8] >> (bit % 8)) & 1) result = Mul(result, a);
  }
  return result;
}

Fe Invert(const Fe& a) {
  // p - 2 = 2^255 - 21.
  std::array<uint8_t, 32> e;
  e.fill(0xFF);
  // The low byte is 256 - 21 = 235; the top byte 7F leaves bit 255 clear.
  e[0] = 0xEB;
  e[31] = 0x7F;
  return Pow(a, e);
}

// Compares reduced bytes, because different limbs can stand for the same number modulo p.
bool Equal(const Fe& a, const Fe& b) { return ToBytes(a) == ToBytes(b); }
bool IsZero(const Fe& a) { return ToBytes(a) == std::array<uint8_t, 32>{}; }

}  // namespace karvel::chain::crypto::field25519
