#pragma once
// A TCP connection with Go-like read semantics: the end of the stream is the value ErrEOF, and a
// read deadline of "now" wakes a blocked reader with a time-out, which is how one relay direction
// stops the other.
//
// The end of the stream (or a reset) is sticky: every later read gives the same error at once
// without touching the socket. Asio takes a read of zero bytes as "nothing more to read now" and
// parks the next read until the socket becomes readable again, which after the peer's FIN never
// happens, so a second read would hang and the connection would stay open for good.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/asio.h"
#include "base/error.h"

namespace karvel::ss {

// "EOF": the peer closed its side.
const Error& ErrEOF();
// "i/o timeout": a read deadline passed (time-out and temporary).
const Error& ErrTimeout();
// An Asio error as an Error value (end of stream becomes ErrEOF).
Error FromAsio(const ErrorCode& ec);

class TcpConn {
 public:
  explicit TcpConn(tcp::socket s) : sock_(std::move(s)) {}

  tcp::socket& Socket() { return sock_; }

  // At least one byte, or an error (ErrEOF at the end).
  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf);
  // Scatter read into a sequence of buffers.
  template <typename MutableBuffers>
  awaitable<Result<size_t>> ReadSomeInto(const MutableBuffers& bufs) {
    if (read_ended_) co_return Fail(*read_ended_);
    if (read_expired_) co_return Fail(ErrTimeout());
    auto [ec, n] = co_await sock_.async_read_some(bufs, use_tuple);
    if (ec) co_return Fail(ReadFailed(ec));
    co_return n;
  }
  // A read that never waits: the bytes read, 0 when nothing is there now, or an error as by
  // ReadSomeInto. With WaitReadable it lets a caller take a buffer only once bytes are there.
  template <typename MutableBuffers>
  Result<size_t> TryReadSomeInto(const MutableBuffers& bufs) {
    if (read_ended_) return Fail(*read_ended_);
    if (read_expired_) return Fail(ErrTimeout());
    if (auto st = MakeNonBlocking(); !st) return Fail(st.error());
    ErrorCode ec;
    size_t n = sock_.read_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return size_t{0};
    if (ec) return Fail(ReadFailed(ec));
    return n;
  }
  // Completes when the socket has something to read (bytes, the end, an error); fails with
  // ErrTimeout once the read expired.
  awaitable<Status> WaitReadable();
  awaitable<Status> WaitWritable();
  awaitable<Status> ReadFull(std::span<uint8_t> buf);
  awaitable<Status> WriteAll(std::span<const uint8_t> buf);
  // Gather write of all the buffers.
  awaitable<Status> WriteAll(std::span<const asio::const_buffer> bufs);

  // Like a read deadline set to now: every read from here on fails with ErrTimeout, and one that
  // is blocked now is woken. Call it on the connection's strand.
  void ExpireRead();
  bool ReadExpired() const { return read_expired_; }
  void Close();
  // Closes with a reset instead of a clean end: the peer sees an error.
  void Abort();

  Error MapReadError(const ErrorCode& ec) const;
  // MapReadError, remembering an error that ends the stream for later reads (also for reads made
  // past this class, such as a splice from the socket).
  Error ReadFailed(const ErrorCode& ec);
  // The socket in non-blocking mode, for reads and writes made past Asio.
  Status MakeNonBlocking();

 private:
  tcp::socket sock_;
  bool read_expired_ = false;
  bool non_blocking_ = false;
  std::optional<Error> read_ended_;
};

}  // namespace karvel::ss
