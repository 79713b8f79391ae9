#pragma once
// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs: enough for decoding Edwards points and
// mapping them to Montgomery form. Public data only; nothing here is constant-time.
#include <array>
#include <cstdint>

namespace karvel::chain::crypto::field25519 {

struct Fe {
  std::array<uint64_t, 5> v{};
};

Fe Zero();
Fe One();
Fe FromUint(uint64_t x);
// The low 255 bits, little endian; a value at or above p is kept and reduced later.
Fe FromBytes(const std::array<uint8_t, 32>& s);
// Fully reduced, little endian.
std::array<uint8_t, 32> ToBytes(const Fe& f);

Fe Add(const Fe& a, const Fe& b);
Fe Sub(const Fe& a, const Fe& b);
Fe Neg(const Fe& a);
Fe Mul(const Fe& a, const Fe& b);
Fe Square(const Fe& a);
// a raised to the exponent given as 32 little-endian bytes.
Fe Pow(const Fe& a, const std::array<uint8_t, 32>& exponent);
// a^(p-2): the inverse, and 0 for 0.
Fe Invert(const Fe& a);
bool Equal(const Fe& a, const Fe& b);
bool IsZero(const Fe& a);

}  // namespace karvel::chain::crypto::field25519
