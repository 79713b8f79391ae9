/*
 * Wraps a TCP socket in coroutine reads and writes that report Asio error codes as Error values.
 * Read failures go through ReadFailed, which keeps a lasting one in read_ended_, so later reads
 * and waits answer without the socket. Writes map their errors with FromAsio alone and leave the
 * read state as it is. ExpireRead sets a flag and cancels, and the woken read turns the two into a
 * time-out.
 */
#include "app/ss/conn.h"

namespace karvel::ss {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout", ErrorOpts{.timeout = true, .temporary = true});
  return e;
}

Error FromAsio(const ErrorCode& ec) {
  if (ec == asio::error::eof) return ErrEOF();
  if (ec == asio::error::timed_out) return ErrTimeout();
  return Error::New(ec.message(), ErrorOpts{.code = ec.value()});
}

Error TcpConn::MapReadError(const ErrorCode& ec) const {
  // An aborted read counts as a time-out only after ExpireRead; any other cancel keeps its own
  // error.
  if (read_expired_ && ec == asio::error::operation_aborted) return ErrTimeout();
  return FromAsio(ec);
}

Error TcpConn::ReadFailed(const ErrorCode& ec) {
  Error e = MapReadError(ec);
  // A cancelled or expired read may be followed by others; any other failure ends the stream.
  if (ec != asio::error::operation_aborted) read_ended_ = e;
  return e;
}

awaitable<Result<size_t>> TcpConn::ReadSome(std::span<uint8_t> buf) {
  auto b = asio::buffer(buf.data(), buf.size());
  co_return co_await ReadSomeInto(b);
}

Status TcpConn::MakeNonBlocking() {
  if (non_blocking_) return Status{};
  ErrorCode ec;
  sock_.non_blocking(true, ec);
  if (ec) return Fail(ReadFailed(ec));
  non_blocking_ = true;
  return Status{};
}

awaitable<Status> TcpConn::WaitReadable() {
  if (read_ended_) co_return Fail(*read_ended_);
  if (read_expired_) co_return Fail(ErrTimeout());
  auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, use_tuple);
  if (ec) co_return Fail(ReadFailed(ec));
  co_return Status{};
}

awaitable<Status> TcpConn::WaitWritable() {
  auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, use_tuple);
  if (ec) co_return Fail(FromAsio(ec));
  co_return Status{};
}

awaitable<Status> TcpConn::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await ReadSome(buf.subspan(got));
    // An end of stream before buf is full is ErrEOF, even when some bytes have arrived. An empty
    // buf succeeds without a read.
    if (!r) co_return Fail(r.error());
    got += *r;
  }
  co_return Status{};
}

awaitable<Status> TcpConn::WriteAll(std::span<const uint8_t> buf) {
  auto b = asio::buffer(buf.data(), buf.size());
  auto [ec, n] = co_await asio::async_write(sock_, b, use_tuple);
  if (ec) co_return Fail(FromAsio(ec));
  co_return Status{};
}

awaitable<Status> TcpConn::WriteAll(std::span<const asio::const_buffer> bufs) {
  auto [ec, n] = co_await asio::async_write(sock_, bufs, use_tuple);
  if (ec) co_return Fail(FromAsio(ec));
  co_return Status{};
}

void TcpConn::ExpireRead() {
  read_expired_ = true;
  ErrorCode ignored;
  // This ends every pending operation on the socket, so a waiting write fails too, with the plain
  // aborted error.
  sock_.cancel(ignored);
}

void TcpConn::Close() {
  ErrorCode ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

void TcpConn::Abort() {
  ErrorCode ignored;
  // Lingering for zero seconds makes close discard unsent data and send a reset in place of a FIN.
  sock_.set_option(asio::socket_base::linger(true, 0), ignored);
  sock_.close(ignored);
}

}  // namespace karvel::ss
