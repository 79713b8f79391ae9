#pragma once
// 32-bit sequence numbers run 1..0xFFFFFFFF and wrap to 1; 0 means "no data".
#include <cstddef>
#include <cstdint>
#include <vector>

namespace karvel::zeq {

// The number k places after s (k < 0 goes back).
uint32_t NextSeq(uint32_t s, int64_t k);
// 0 when equal, -1 when a is older than b (less than 0x7FFFFFFF steps behind it), +1 otherwise.
int CompareSeq(uint32_t a, uint32_t b);
// Whether x lies in [start, end), walking forward with wrap-around. start == end is empty.
bool SeqInBetween(uint32_t start, uint32_t end, uint32_t x);

// A binary min-heap of sequence numbers ordered by CompareSeq, oldest on top; duplicates stay.
// Len/Less/Swap/Push/Pop are the primitive operations; HeapPush/HeapPop/Top keep the heap order.
class SeqHeap {
 public:
  size_t Len() const { return items_.size(); }
  bool Less(size_t i, size_t j) const { return CompareSeq(items_[i], items_[j]) < 0; }
  void Swap(size_t i, size_t j);
  void Push(uint32_t x) { items_.push_back(x); }  // appends, without ordering
  uint32_t Pop();                                 // removes the last element, without ordering

  void HeapPush(uint32_t x);
  uint32_t HeapPop();  // the oldest; the heap must not be empty
  uint32_t Top() const { return items_.front(); }
  bool Empty() const { return items_.empty(); }

 private:
  void Up(size_t j);
  bool Down(size_t i0, size_t n);
  std::vector<uint32_t> items_;
};

}  // namespace karvel::zeq
