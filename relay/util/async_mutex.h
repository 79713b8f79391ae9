#pragma once
// A mutex that may be held across co_await, usable from any thread: one reader or one writer of
// a stream or socket at a time. An unlock hands the lock straight to the first waiter.
#include <list>
#include <memory>
#include <mutex>

#include "base/asio.h"

namespace karvel::relay::util {

class AsyncMutex {
 public:
  // False when the wait was cancelled (the lock is then not held).
  awaitable<bool> Lock() {
    std::shared_ptr<Signal> sig;
    {
      std::lock_guard lk(mu_);
      if (!locked_) {
        locked_ = true;
        co_return true;
      }
      sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
      waiters_.push_back(sig);
    }
    auto [ec] = co_await sig->async_receive(use_tuple);
    if (!ec) co_return true;
    std::lock_guard lk(mu_);
    for (auto i = waiters_.begin(); i != waiters_.end(); ++i) {
      if (*i == sig) {
        waiters_.erase(i);
        co_return false;
      }
    }
    // Handed the lock while being cancelled: pass it on.
    UnlockLocked();
    co_return false;
  }

  void Unlock() {
    std::lock_guard lk(mu_);
    UnlockLocked();
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(ErrorCode)>;
  void UnlockLocked() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    waiters_.front()->try_send(ErrorCode{});
    waiters_.pop_front();
  }

  std::mutex mu_;
  bool locked_ = false;
  std::list<std::shared_ptr<Signal>> waiters_;
};

// Unlocks on scope exit.
class AsyncUnlock {
 public:
  explicit AsyncUnlock(AsyncMutex& m) : m_(&m) {}
  ~AsyncUnlock() { m_->Unlock(); }
  AsyncUnlock(const AsyncUnlock&) = delete;
  AsyncUnlock& operator=(const AsyncUnlock&) = delete;

 private:
  AsyncMutex* m_;
};

}  // namespace karvel::relay::util
