/*
 * Creates each stream error once, on first use, and fills a buffer by looping over partial reads,
 * so the caller gets either every byte or an error.
 */
#include "relay/util/io.h"

namespace karvel::relay::util {

const Error& ErrClosedPipe() {
  static const Error e = Error::New("io: read/write on closed pipe");
  return e;
}

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

const Error& ErrShortWrite() {
  static const Error e = Error::New("short write");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

awaitable<Status> ReadFull(Conn& conn, std::span<uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn.Read(asio::buffer(buf.data() + got, buf.size() - got));
    if (!n) {
      // With got == 0 the end passes through as ErrEOF(), which lets callers tell a finished
      // stream from a cut one.
      if (n.error() == ErrEOF() && got > 0) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Status{};
}

}  // namespace karvel::relay::util
