/*
 * Derives each stream byte from the seed and its absolute offset alone: a 64-bit mix of both
 * yields a block of eight bytes, lowest byte first. However a stream is cut, the pieces agree.
 */
#include "testing/link/pattern.h"

namespace karvel::testlink {

namespace {
// splitmix64 over the 8-byte block index: fast, and every block differs from its neighbours.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}
}  // namespace

uint8_t PatternByte(uint64_t seed, uint64_t offset) {
  return static_cast<uint8_t>(Mix(seed * 0x100000001B3ULL ^ (offset >> 3)) >> ((offset & 7) * 8));
}

void FillPattern(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
  size_t i = 0;
  while (i < out.size()) {
    uint64_t pos = offset + i;
    uint64_t block = Mix(seed * 0x100000001B3ULL ^ (pos >> 3));
    // Only the first block can begin partway: offset 13 is block 1 from b = 5, and later blocks
    // start at b = 0.
    for (unsigned b = static_cast<unsigned>(pos & 7); b < 8 && i < out.size(); ++b, ++i) {
      out[i] = static_cast<uint8_t>(block >> (b * 8));
    }
  }
}

std::string PatternData(uint64_t seed, size_t n, uint64_t offset) {
  std::string s(n, '\0');
  FillPattern(seed, offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

std::optional<size_t> FindPatternMismatch(uint64_t seed, uint64_t offset, std::span<const uint8_t> data) {
  for (size_t i = 0; i < data.size(); ++i) {
    // The index counts from the start of data, not of the stream.
    if (data[i] != PatternByte(seed, offset + i)) return i;
  }
  return std::nullopt;
}

}  // namespace karvel::testlink
