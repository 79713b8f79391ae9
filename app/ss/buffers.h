#pragma once
// Relay buffers: the large blocks a stream seals into and opens in are taken while bytes flow and
// given back when its connection goes quiet, so an idle connection holds none. Each thread keeps a
// few spare blocks; a connection runs on one thread, so a block mostly goes back to the thread it
// came from, without a lock.
#include <cstddef>
#include <cstdint>

namespace karvel::ss {

class RelayBuffer {
 public:
  // Room for the sealer's salt and four frames, or the opener's 64 KiB.
  static constexpr std::size_t kSize = 64 * 1024 + 256;

  RelayBuffer() = default;
  ~RelayBuffer() { Give(); }
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  // The block, taken when not held yet.
  uint8_t* Take();
  // Gives the block back (nothing when none is held).
  void Give();
  bool Held() const { return p_ != nullptr; }
  uint8_t* data() const { return p_; }

 private:
  uint8_t* p_ = nullptr;
};

// Blocks held by streams in the whole process right now.
std::size_t RelayBuffersHeld();

}  // namespace karvel::ss
