#pragma once
// Relaying "dummy" streams without the bytes entering user space.
#include <optional>

#include "app/ss/conn.h"
#include "base/asio.h"
#include "base/error.h"

namespace karvel::ss {

// Moves bytes from src to dst with splice(2) through a pipe of its own until src ends (success),
// src's read deadline passes (ErrTimeout) or either side fails. Empty when no pipe can be had or
// the kernel cannot splice these descriptors, before any byte has moved: the caller copies
// through a buffer then.
awaitable<std::optional<Status>> SpliceCopy(TcpConn& src, TcpConn& dst);

}  // namespace karvel::ss
