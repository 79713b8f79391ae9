/*
 * Runs handlers on one shared context and, on demand, on a pool of single-threaded ones. Work
 * guards keep idle threads inside run() until Stop. Teardown goes in order: stop, join, then shut
 * the contexts down.
 */
#include "base/runtime.h"

#include <algorithm>

#include "base/shutdown.h"

namespace karvel {

Runtime::Runtime(int threads) : guard_(asio::make_work_guard(io_)) {
  if (threads <= 0) threads = std::max(2u, std::thread::hardware_concurrency());
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoPool::IoPool(int contexts) {
  if (contexts <= 0) contexts = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < contexts; ++i) {
    ios_.push_back(std::make_unique<detail::IoContext>(1));
    guards_.push_back(asio::make_work_guard(*ios_.back()));
  }
  // Every context has its guard by now; without one, run() would return at once for lack of work.
  for (auto& io : ios_) threads_.emplace_back([io = io.get()] { io->run(); });
}

IoPool::~IoPool() { Shutdown(); }

// The modulo makes it round-robin: with 4 contexts, the first five calls pick 0, 1, 2, 3, 0.
Executor IoPool::Next() { return ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()]->get_executor(); }

void IoPool::Stop() {
  for (auto& g : guards_) g.reset();
  for (auto& io : ios_) io->stop();
}

void IoPool::Join() {
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void IoPool::Shutdown() {
  Join();
  ContextShutdownScope scope;
  for (auto& io : ios_) io->shutdown();
}

Runtime::~Runtime() {
  Join();
  // Every context drops what still waits on it before any context is destroyed.
  ContextShutdownScope scope;
  io_.shutdown();
  std::lock_guard lk(pool_mu_);
  if (pool_) pool_->Shutdown();
}

IoPool& Runtime::Connections() {
  std::lock_guard lk(pool_mu_);
  if (!pool_) {
    pool_ = std::make_unique<IoPool>(0);
    // A pool made after Stop would otherwise keep its threads waiting for work.
    if (stopped_) pool_->Stop();
  }
  return *pool_;
}

void Runtime::Join() {
  Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Taken only after the joins above: an I/O handler inside Connections() may need pool_mu_ to
  // finish.
  std::lock_guard lk(pool_mu_);
  if (pool_) pool_->Join();
}

void Runtime::Stop() {
  guard_.reset();
  io_.stop();
  std::lock_guard lk(pool_mu_);
  stopped_ = true;
  if (pool_) pool_->Stop();
}

asio::thread_pool& WorkerPool() {
  // Never destroyed: blocking work may still finish during static destruction.
  static asio::thread_pool* pool = new asio::thread_pool(4);
  return *pool;
}

void JoinWorkerPool() { WorkerPool().join(); }

}  // namespace karvel
