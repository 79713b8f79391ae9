#pragma once
// A wake-up flag between the stack's callbacks (any thread, under the stack lock) and one task:
// Notify never blocks and is remembered until the next Wait.
#include "base/asio.h"

namespace karvel::arch {

class WakeSignal {
 public:
  explicit WakeSignal(Executor ex) : ch_(ex, 1) {}
  void Notify() { ch_.try_send(ErrorCode{}); }
  // Also returns when the waiting task is cancelled or the signal is closed.
  awaitable<void> Wait() { co_await ch_.async_receive(use_tuple); }
  void Close() { ch_.close(); }

 private:
  asio::experimental::concurrent_channel<void(ErrorCode)> ch_;
};

}  // namespace karvel::arch
