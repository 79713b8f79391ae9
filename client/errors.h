#pragma once
// The fixed error values of the overlay client, made once at start and compared by identity, and
// the error with a numeric code that node answers and JSON-RPC failures carry.
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace karvel::client {

// The largest encoded message that may be sent.
inline constexpr int kMaxClientMessageSize = 4000000;

extern const Error ErrConnectFailed;
extern const Error ErrNilWebsocketConn;
extern const Error ErrInvalidResolver;
extern const Error ErrInvalidPayloadType;
extern const Error ErrNoDestination;
extern const Error ErrInvalidDestination;
extern const Error ErrInvalidPubkeyOrName;
extern const Error ErrInvalidPubkeySize;
extern const Error ErrInvalidPubkey;
extern const Error ErrMessageOversize;
extern const Error ErrDecryptFailed;
extern const Error ErrUnencrypted;
extern const Error ErrResolveLimit;
extern const Error ErrAddrNotAllowed;
extern const Error ErrCreateClientFailed;
extern const Error ErrNilClient;
extern const Error ErrNotTrickletTx;
extern const Error ErrWrongRecipient;
extern const Error ErrTrickletClaimerClosed;
extern const Error ErrInsufficientBalance;
extern const Error ErrInvalidAmount;
extern const Error ErrExpiredTricklet;
extern const Error ErrExpiredTrickletTx;
extern const Error ErrWrongPassword;
extern const Error ErrInvalidWalletVersion;
extern const Error ErrKeyNotInMap;
// Returned by a closed multi-client's or relay-session client's AcceptSession; time-out and
// temporary, like the session errors.
extern const Error ErrClosed;
// Made by the container code; nothing raises it.
extern const Error ErrInvalidIPAddress;

// Codes of the JSON-RPC client's own failures.
inline constexpr int32_t kErrCodeUnknownError = -50001;
inline constexpr int32_t kErrCodeNetworkError = -50003;

// An error holding an inner error and a code: the text is the inner error's, the inner error stays
// reachable as the cause, and its time-out/temporary flags are kept.
Error errorWithCode(const Error& inner, int32_t code);

// The code an error carries (first along its cause chain), if any.
std::optional<int32_t> CodeOf(const Error& err);

}  // namespace karvel::client
