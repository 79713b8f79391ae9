#pragma once
// A count of running tasks that others can wait to reach zero.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/asio.h"
#include "base/channel.h"

namespace karvel::relay {

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::vector<std::shared_ptr<Channel<bool>>> wake;
    {
      std::lock_guard lk(mu_);
      count_ += n;
      if (count_ <= 0) {
        count_ = 0;
        wake.swap(waiters_);
      }
    }
    for (auto& w : wake) w->Close();
  }
  void Done() { Add(-1); }
  int64_t Count() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  // Completes once the count is zero; safe to cancel.
  awaitable<void> Wait() {
    auto ch = std::make_shared<Channel<bool>>(co_await asio::this_coro::executor, 1);
    if (Register(ch)) co_await ch->Receive();
  }

 private:
  // Not in the coroutine: no lock is held across its suspension points.
  bool Register(const std::shared_ptr<Channel<bool>>& ch) {
    std::lock_guard lk(mu_);
    if (count_ == 0) return false;
    waiters_.push_back(ch);
    return true;
  }

  mutable std::mutex mu_;
  int64_t count_ = 0;
  std::vector<std::shared_ptr<Channel<bool>>> waiters_;
};

}  // namespace karvel::relay
