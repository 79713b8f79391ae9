#include "app/ss/buffers.h"

#include <atomic>
#include <vector>

namespace karvel::ss {

namespace {

std::atomic<std::size_t> g_held{0};
// Set once this thread's spares are gone (a stream destroyed later in the thread's exit frees
// its block directly).
thread_local bool t_spares_gone = false;

// Spare blocks of this thread; a few cover the connections that take turns on it.
struct Spares {
  static constexpr std::size_t kKeep = 4;
  std::vector<uint8_t*> blocks;
  ~Spares() {
    for (auto* b : blocks) delete[] b;
    blocks.clear();
    t_spares_gone = true;
  }
};

Spares& ThreadSpares() {
  thread_local Spares s;
  return s;
}

}  // namespace

uint8_t* RelayBuffer::Take() {
  if (p_) return p_;
  if (t_spares_gone) {
    p_ = new uint8_t[kSize];
  } else if (auto& s = ThreadSpares(); !s.blocks.empty()) {
    p_ = s.blocks.back();
    s.blocks.pop_back();
  } else {
    p_ = new uint8_t[kSize];
  }
  g_held.fetch_add(1, std::memory_order_relaxed);
  return p_;
}

void RelayBuffer::Give() {
  if (!p_) return;
  if (!t_spares_gone && ThreadSpares().blocks.size() < Spares::kKeep) ThreadSpares().blocks.push_back(p_);
  else delete[] p_;
  p_ = nullptr;
  g_held.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t RelayBuffersHeld() { return g_held.load(std::memory_order_relaxed); }

}  // namespace karvel::ss
