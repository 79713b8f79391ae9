#pragma once
// The protocol's fixed error values. Each is created once and compared by identity (==), and each
// answers whether it is a time-out and whether it is temporary.
#include <string>

#include "base/error.h"

namespace karvel::zeq {

// An error value with a message and the time-out and temporary flags.
inline Error GenericError(std::string message, bool timeout, bool temporary) {
  return Error::New(std::move(message), ErrorOpts{.timeout = timeout, .temporary = temporary});
}

const Error& ErrSessionClosed();          // "session closed"
const Error& ErrSessionEstablished();     // "session is already established"
const Error& ErrSessionNotEstablished();  // "session not established yet"
const Error& ErrReadDeadlineExceeded();   // "read deadline exceeded"
const Error& ErrWriteDeadlineExceeded();  // "write deadline exceeded"
const Error& ErrBufferSizeTooSmall();     // "read buffer size is less than data length in non-stream mode"
const Error& ErrDataSizeTooLarge();       // "data size is greater than session mtu"
const Error& ErrInvalidPacket();          // "invalid packet"
const Error& ErrRecvWindowFull();         // "receive window full"
const Error& ErrNotHandshake();           // "first packet is not handshake packet"
const Error& ErrConnClosed();             // "connection closed"
const Error& ErrConnNotFound();           // "connection not found"
const Error& ErrHandshakeUnanswered();    // "handshake not answered": a dial without deadline gave up
// A plain error without flags that never leaves the protocol: a wait for window room gave up.
const Error& ErrMaxWait();                // "max wait time reached"

}  // namespace karvel::zeq
