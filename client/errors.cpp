/*
 * Defines the client's shared error values and two helpers that attach a numeric code to an error
 * and read it back. The values are built during static initialization, so initializers of globals
 * in other source files can't rely on them being ready.
 */
#include "client/errors.h"

#include <fmt/format.h>

namespace karvel::client {

const Error ErrConnectFailed = Error::New("connect failed");
const Error ErrNilWebsocketConn = Error::New("nil websocket connection");
const Error ErrInvalidResolver = Error::New("resolver doesn't implement Resolver interface");
const Error ErrInvalidPayloadType = Error::New("invalid payload type");
const Error ErrNoDestination = Error::New("no destination");
const Error ErrInvalidDestination = Error::New("invalid destination");
const Error ErrInvalidPubkeyOrName = Error::New("invalid public key or name");
const Error ErrInvalidPubkeySize = Error::New("invalid public key size");
const Error ErrInvalidPubkey = Error::New("invalid public key");
// The text takes its number from the limit constant, so the two can't drift apart.
const Error ErrMessageOversize =
    Error::New(fmt::format("encoded message is greater than {} bytes", kMaxClientMessageSize));
const Error ErrDecryptFailed = Error::New("decrypt message failed");
const Error ErrUnencrypted = Error::New("message is unencrypted");
const Error ErrResolveLimit = Error::New("resolve depth exceeded");
const Error ErrAddrNotAllowed = Error::New("address not allowed");
const Error ErrCreateClientFailed = Error::New("failed to create client");
const Error ErrNilClient = Error::New("client is nil");
const Error ErrNotTrickletTx = Error::New("not tricklet transaction");
const Error ErrWrongRecipient = Error::New("wrong tricklet recipient");
const Error ErrTrickletClaimerClosed = Error::New("use of closed tricklet claimer");
const Error ErrInsufficientBalance = Error::New("insufficient balance");
const Error ErrInvalidAmount = Error::New("invalid amount");
const Error ErrExpiredTricklet = Error::New("tricklet expired");
const Error ErrExpiredTrickletTx = Error::New("tricklet transaction expired");
const Error ErrWrongPassword = Error::New("wrong password");
// The bounds 1 and 2 are literals, so a change to the accepted versions has to be made here as
// well.
const Error ErrInvalidWalletVersion =
    Error::New(fmt::format("invalid wallet version, should be between {} and {}", 1, 2));
const Error ErrKeyNotInMap = Error::New("key not in map");
const Error ErrClosed =
    Error::New("use of closed network connection", ErrorOpts{.timeout = true, .temporary = true});
const Error ErrInvalidIPAddress = Error::New("invalid IP address");

// Wraps the error under its own text and copies both flags across. ErrClosed with code 5 keeps its
// message, still reports time-out and temporary, and now carries 5.
Error errorWithCode(const Error& inner, int32_t code) {
  return Error::Wrap(inner, inner.Message(),
                     ErrorOpts{.code = code, .timeout = inner.Timeout(), .temporary = inner.Temporary()});
}

// The optional keeps an error without a code apart from one whose code is 0.
std::optional<int32_t> CodeOf(const Error& err) { return err.FindCode(); }

}  // namespace karvel::client
