/*
 * Frames messages over one connection that several coroutines may write to at once. A writer adds
 * its frame to the pending batch, then waits for the write lock; the first to get it sends the
 * whole batch and stores the outcome, which the others return without writing. Reading has its own
 * lock, so it doesn't wait for writers.
 */
#include "relaysession/conn.h"

#include <array>

#include <fmt/format.h>

#include "base/context.h"

namespace karvel::relaysession {

CoMutex::CoMutex(Executor ex) : token_(ex, 1) { token_.TrySend(1); }

awaitable<bool> CoMutex::Lock() {
  auto t = co_await token_.Receive();
  co_return t.has_value();
}

void CoMutex::Unlock() { token_.TrySend(1); }

namespace {
// Gives the lock back on every way out of the scope. Taking it needs a co_await, which a
// constructor can't do, hence the separate Lock; after a cancelled wait held_ stays false and no
// token is put back.
class CoLock {
 public:
  explicit CoLock(CoMutex& m) : m_(m) {}
  ~CoLock() {
    if (held_) m_.Unlock();
  }
  awaitable<bool> Lock() {
    held_ = co_await m_.Lock();
    co_return held_;
  }

 private:
  CoMutex& m_;
  bool held_ = false;
};
}  // namespace

RelayConn::RelayConn(Executor ex, std::shared_ptr<karvel::Conn> c)
    : c_(std::move(c)), readLock_(ex), writeLock_(ex) {}

awaitable<Status> RelayConn::WriteMessage(std::string_view body, std::chrono::nanoseconds writeTimeout) {
  std::string frame(kHeaderSize + body.size(), '\0');
  std::copy(body.begin(), body.end(), frame.begin() + kHeaderSize);
  co_return co_await WriteFrame(std::move(frame), writeTimeout);
}

awaitable<Status> RelayConn::WriteFrame(std::string frame, std::chrono::nanoseconds writeTimeout) {
  const auto n = static_cast<uint32_t>(frame.size() - kHeaderSize);
  // A body of 300 bytes, 0x012c, gives the header bytes 2c 01 00 00.
  for (std::size_t i = 0; i < kHeaderSize; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);

  std::shared_ptr<Batch> mine;
  {
    std::lock_guard g(pendingMu_);
    if (!pending_) {
      pending_ = std::make_shared<Batch>();
      pending_->bytes = std::move(frame);
    } else {
      pending_->bytes.append(frame);
    }
    mine = pending_;
  }

  CoLock lk(writeLock_);
  if (!co_await lk.Lock()) co_return Fail("write canceled");
  // An earlier holder of the lock may have written this frame with its own batch.
  if (mine->result) co_return *mine->result;
  {
    std::lock_guard g(pendingMu_);
    // A holder that was cancelled mid-write took the batch and left no outcome.
    if (pending_ != mine) co_return Fail("write canceled");
    // Detached before the write, so frames arriving meanwhile start a new batch instead of
    // appending to the buffer being sent.
    pending_.reset();
  }
  // Header and body leave in one write: the frame is never split by a slow peer between them.
  Status st;
  if (writeTimeout.count() > 0) {
    // The lock holder's limit covers the whole batch; time spent waiting for the lock doesn't
    // count.
    auto r = co_await (c_->Write(asio::buffer(mine->bytes)) || SleepFor(writeTimeout));
    if (r.index() == 1) {
      c_->Close();
      st = Fail(Error::New("i/o timeout", ErrorOpts{.timeout = true, .temporary = true}));
    } else if (auto& w = std::get<0>(r); !w) {
      st = Fail(w.error());
    }
  } else if (auto w = co_await c_->Write(asio::buffer(mine->bytes)); !w) {
    st = Fail(w.error());
  }
  mine->bytes = std::string();
  mine->result = st;
  co_return st;
}

awaitable<Status> RelayConn::readFull(char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await c_->Read(asio::buffer(p + got, n - got));
    if (!r) co_return Fail(r.error());
    got += *r;
  }
  co_return Status{};
}

awaitable<Result<std::string>> RelayConn::ReadMessage(uint32_t limit) {
  CoLock lk(readLock_);
  if (!co_await lk.Lock()) co_return Fail("read canceled");
  std::array<char, 4> hdr{};
  if (auto s = co_await readFull(hdr.data(), hdr.size()); !s) co_return Fail(s.error());
  uint32_t n = 0;
  // Without the unsigned char cast, a byte such as 0x80 would sign-extend where char is signed and
  // set all higher bits.
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(hdr[i])) << (8 * i);
  // Checked before the body is allocated. The body stays unread, so after this failure the stream
  // is not at a frame boundary.
  if (n > limit) co_return Fail(fmt::format("invalid message size {}, should be no greater than {}", n, limit));
  std::string body(n, '\0');
  if (n > 0) {
    if (auto s = co_await readFull(body.data(), n); !s) co_return Fail(s.error());
  }
  co_return body;
}

}  // namespace karvel::relaysession
