#include "session/seq.h"

#include <utility>

namespace karvel::zeq {

namespace {
constexpr int64_t kSeqSpace = 0xFFFFFFFF;  // numbers 1..0xFFFFFFFF
constexpr uint32_t kHalf = 0x7FFFFFFF;
}  // namespace

uint32_t NextSeq(uint32_t s, int64_t k) {
  int64_t r = (static_cast<int64_t>(s) - 1 + k) % kSeqSpace;
  if (r < 0) r += kSeqSpace;
  return static_cast<uint32_t>(r + 1);
}

int CompareSeq(uint32_t a, uint32_t b) {
  if (a == b) return 0;
  if (a < b) return b - a < kHalf ? -1 : 1;
  return a - b < kHalf ? 1 : -1;
}

bool SeqInBetween(uint32_t start, uint32_t end, uint32_t x) {
  if (start <= end) return start <= x && x < end;
  return x >= start || x < end;
}

void SeqHeap::Swap(size_t i, size_t j) { std::swap(items_[i], items_[j]); }

uint32_t SeqHeap::Pop() {
  uint32_t x = items_.back();
  items_.pop_back();
  return x;
}

// Sifting is written out rather than taken from <algorithm>: the wrap-around order is not a strict
// weak ordering over the whole number range, which the standard heap functions require.
void SeqHeap::Up(size_t j) {
  while (j > 0) {
    size_t i = (j - 1) / 2;
    if (i == j || !Less(j, i)) break;
    Swap(i, j);
    j = i;
  }
}

bool SeqHeap::Down(size_t i0, size_t n) {
  size_t i = i0;
  for (;;) {
    size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    size_t j = j1;
    if (size_t j2 = j1 + 1; j2 < n && Less(j2, j1)) j = j2;
    if (!Less(j, i)) break;
    Swap(i, j);
    i = j;
  }
  return i > i0;
}

void SeqHeap::HeapPush(uint32_t x) {
  Push(x);
  Up(Len() - 1);
}

uint32_t SeqHeap::HeapPop() {
  size_t n = Len() - 1;
  Swap(0, n);
  Down(0, n);
  return Pop();
}

}  // namespace karvel::zeq
