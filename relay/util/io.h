#pragma once
// Small stream helpers and the standard stream errors of the relay layer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/asio.h"
#include "base/conn.h"
#include "base/error.h"

namespace karvel::relay::util {

// "io: read/write on closed pipe": an operation on a stream or socket this side has closed.
const Error& ErrClosedPipe();
// "short buffer": the data does not fit the buffer it is read into.
const Error& ErrShortBuffer();
// "short write": fewer bytes were sent than given.
const Error& ErrShortWrite();
// "unexpected EOF": the stream ended inside a message.
const Error& ErrUnexpectedEOF();

// Fills buf completely. An end of stream before the first byte is ErrEOF(), after it
// ErrUnexpectedEOF(); other read errors are returned unchanged.
awaitable<Status> ReadFull(Conn& conn, std::span<uint8_t> buf);

}  // namespace karvel::relay::util
