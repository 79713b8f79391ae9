/*
 * Defines the accessors for the protocol's fixed errors, each stamped out by one macro that is
 * undefined again at the end. An error is built by the first call to its accessor, and later calls
 * return a reference to that same object, so code elsewhere can match it with ==.
 */
#include "session/errors.h"

namespace karvel::zeq {

// A function-local static is initialised once even if several threads make the first call
// together, and it also works when called during another file's static initialisation.
#define KARVEL_ZEQ_ERROR(name, text, timeout, temporary)               \
  const Error& name() {                                                 \
    static const Error kErr = GenericError(text, timeout, temporary);  \
    return kErr;                                                        \
  }

// ErrMaxWait has neither flag set although it ends a wait, so the carrier's sender recognises it
// by identity and not by Timeout().
KARVEL_ZEQ_ERROR(ErrSessionClosed, "session closed", false, false)
KARVEL_ZEQ_ERROR(ErrSessionEstablished, "session is already established", false, false)
KARVEL_ZEQ_ERROR(ErrSessionNotEstablished, "session not established yet", false, true)
KARVEL_ZEQ_ERROR(ErrReadDeadlineExceeded, "read deadline exceeded", true, true)
KARVEL_ZEQ_ERROR(ErrWriteDeadlineExceeded, "write deadline exceeded", true, true)
KARVEL_ZEQ_ERROR(ErrBufferSizeTooSmall, "read buffer size is less than data length in non-stream mode",
                 false, true)
KARVEL_ZEQ_ERROR(ErrDataSizeTooLarge, "data size is greater than session mtu", false, true)
KARVEL_ZEQ_ERROR(ErrInvalidPacket, "invalid packet", false, true)
KARVEL_ZEQ_ERROR(ErrRecvWindowFull, "receive window full", false, true)
KARVEL_ZEQ_ERROR(ErrNotHandshake, "first packet is not handshake packet", false, true)
KARVEL_ZEQ_ERROR(ErrConnClosed, "connection closed", false, false)
KARVEL_ZEQ_ERROR(ErrConnNotFound, "connection not found", false, false)
KARVEL_ZEQ_ERROR(ErrHandshakeUnanswered, "handshake not answered", true, true)
KARVEL_ZEQ_ERROR(ErrMaxWait, "max wait time reached", false, false)

#undef KARVEL_ZEQ_ERROR

}  // namespace karvel::zeq
