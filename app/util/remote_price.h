#pragma once
// The maximum relay price can be given as a URL, fetched once at start.
#include <chrono>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"

namespace karvel::util {

inline constexpr std::chrono::milliseconds kRemotePriceTimeout{10000};

// True only for an absolute URL with a scheme and a host ("http://host/path"); an amount such as
// "0.01" is none.
bool IsValidUrl(std::string_view text);

// GETs url (bounded by timeout as a whole, proxy settings of the environment honoured) and gives
// its body trimmed of surrounding white space. The status is not looked at, but the body must be
// a relay price (one amount or two separated by a comma): anything else is an error, so that an
// error page never becomes the price.
awaitable<Result<std::string>> GetRemotePrice(Context ctx, std::string url,
                                              std::chrono::milliseconds timeout = kRemotePriceTimeout);

}  // namespace karvel::util
