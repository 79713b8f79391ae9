#pragma once
// The fixed error values of relay sessions, compared by identity.
#include "base/error.h"

namespace karvel::relaysession {

const Error& ErrClosed();              // "vesk session is closed"
const Error& ErrNoPubAddr();           // "no public address avalaible"
const Error& ErrRemoteAddrRejected();  // "remote address is rejected"
const Error& ErrWrongMsgFormat();      // "wrong message format"
const Error& ErrWrongAddr();           // "wrong address"
const Error& ErrOnlyForDialer();       // "this function only for dialer"
const Error& ErrNilConn();             // "conn is nil"
const Error& ErrMessageTooShort();     // "message too short"
const Error& ErrDialWrongParams();     // "dialAConn wrong params addr"

}  // namespace karvel::relaysession
