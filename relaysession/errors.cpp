/*
 * Defines the package's fixed errors as functions that return a reference to one shared object
 * each. The object is a function-local static, built on the first call, so other static
 * initialisers can use these errors whatever the order of initialisation.
 */
#include "relaysession/errors.h"

namespace karvel::relaysession {

#define KARVEL_FIXED_ERROR(name, text)      \
  const Error& name() {                     \
    static const Error e = Error::New(text); \
    return e;                               \
  }

KARVEL_FIXED_ERROR(ErrClosed, "vesk session is closed")
KARVEL_FIXED_ERROR(ErrNoPubAddr, "no public address avalaible")
KARVEL_FIXED_ERROR(ErrRemoteAddrRejected, "remote address is rejected")
KARVEL_FIXED_ERROR(ErrWrongMsgFormat, "wrong message format")
KARVEL_FIXED_ERROR(ErrWrongAddr, "wrong address")
KARVEL_FIXED_ERROR(ErrOnlyForDialer, "this function only for dialer")
KARVEL_FIXED_ERROR(ErrNilConn, "conn is nil")
KARVEL_FIXED_ERROR(ErrMessageTooShort, "message too short")
KARVEL_FIXED_ERROR(ErrDialWrongParams, "dialAConn wrong params addr")

#undef KARVEL_FIXED_ERROR

}  // namespace karvel::relaysession
