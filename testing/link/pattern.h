#pragma once
// Deterministic test data: the byte at every offset of a stream follows from a seed, so a reader
// can check any piece of a stream without keeping a copy of what was written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace karvel::testlink {

uint8_t PatternByte(uint64_t seed, uint64_t offset);
// Fills out with the stream's bytes from offset on.
void FillPattern(uint64_t seed, uint64_t offset, std::span<uint8_t> out);
// n bytes of the stream from offset on.
std::string PatternData(uint64_t seed, size_t n, uint64_t offset = 0);
// The index of the first byte of data that differs from the stream at offset, if any.
std::optional<size_t> FindPatternMismatch(uint64_t seed, uint64_t offset, std::span<const uint8_t> data);

}  // namespace karvel::testlink
