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
  // Header and body leave in one write: the frame is never split by a slow peer between them.
  std::string frame(4 + body.size(), '\0');
  const auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  std::copy(body.begin(), body.end(), frame.begin() + 4);

  CoLock lk(writeLock_);
  if (!co_await lk.Lock()) co_return Fail("write canceled");
  if (writeTimeout.count() > 0) {
    auto r = co_await (c_->Write(asio::buffer(frame)) || SleepFor(writeTimeout));
    if (r.index() == 1) {
      c_->Close();
      co_return Fail(Error::New("i/o timeout", ErrorOpts{.timeout = true, .temporary = true}));
    }
    auto& w = std::get<0>(r);
    if (!w) co_return Fail(w.error());
    co_return Status{};
  }
  auto w = co_await c_->Write(asio::buffer(frame));
  if (!w) co_return Fail(w.error());
  co_return Status{};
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
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(hdr[i])) << (8 * i);
  if (n > limit) co_return Fail(fmt::format("invalid message size {}, should be no greater than {}", n, limit));
  std::string body(n, '\0');
  if (n > 0) {
    if (auto s = co_await readFull(body.data(), n); !s) co_return Fail(s.error());
  }
  co_return body;
}

}  // namespace karvel::relaysession
