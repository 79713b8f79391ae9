/*
 * Relays one direction of a TCP stream inside the kernel: each pass splices bytes from src into a
 * private pipe, then drains it into dst before reading again. When a socket has to wait, the
 * coroutine suspends instead of blocking its thread. An empty optional sends the caller to its own
 * copy; a Status is final.
 */
#include "app/ss/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace karvel::ss {

namespace {

// Kernel pipe for one direction; its pages are only taken while bytes sit in it.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // Both ends stay -1, so Ok() is false and the destructor closes nothing.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    r = fds[0];
    w = fds[1];
    // Larger moves per call where the kernel allows it; the default size works too.
    (void)::fcntl(w, F_SETPIPE_SZ, 256 * 1024);
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool Ok() const { return r >= 0; }
};

ErrorCode ErrnoCode(int e) { return ErrorCode(e, asio::error::get_system_category()); }

}  // namespace

awaitable<std::optional<Status>> SpliceCopy(TcpConn& src, TcpConn& dst) {
  Pipe pipe;
  if (!pipe.Ok()) co_return std::nullopt;
  if (auto st = src.MakeNonBlocking(); !st) co_return st;
  if (auto st = dst.MakeNonBlocking(); !st) co_return st;
  const int in = src.Socket().native_handle(), out = dst.Socket().native_handle();
  constexpr size_t kMove = 256 * 1024;
  bool moved = false;
  for (;;) {
    if (src.ReadExpired()) co_return Fail(ErrTimeout());
    ssize_t n = ::splice(in, nullptr, pipe.w, nullptr, kMove, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return Status{};
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        auto w = co_await src.WaitReadable();
        if (!w) co_return w;
        continue;
      }
      // Falling back is possible only while src is untouched; later, bytes already taken would be
      // missing from the caller's copy.
      if (!moved && (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF)) co_return std::nullopt;
      co_return Fail(src.ReadFailed(ErrnoCode(e)));
    }
    moved = true;
    size_t left = static_cast<size_t>(n);
    // Emptying the pipe first means EAGAIN above comes from src, not a full pipe. If dst takes 100
    // of 256 KiB, left is 156 KiB.
    while (left > 0) {
      ssize_t m = ::splice(pipe.r, nullptr, out, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= static_cast<size_t>(m);
        continue;
      }
      // Zero leaves errno unset, and retrying could spin forever.
      int e = m == 0 ? EPIPE : errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        auto w = co_await dst.WaitWritable();
        if (!w) co_return w;
        continue;
      }
      co_return Fail(FromAsio(ErrnoCode(e)));
    }
  }
}

}  // namespace karvel::ss
