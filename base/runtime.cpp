#include "base/runtime.h"

#include <algorithm>

namespace karvel {

Runtime::Runtime(int threads) : guard_(asio::make_work_guard(io_)) {
  if (threads <= 0) threads = std::max(2u, std::thread::hardware_concurrency());
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { Join(); }

void Runtime::Join() {
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::Stop() {
  guard_.reset();
  io_.stop();
}

asio::thread_pool& WorkerPool() {
  // Never destroyed: blocking work may still finish during static destruction.
  static asio::thread_pool* pool = new asio::thread_pool(4);
  return *pool;
}

void JoinWorkerPool() { WorkerPool().join(); }

}  // namespace karvel
