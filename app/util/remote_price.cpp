/*
 * Recognises a price given as a URL and fetches the price such a URL serves. IsValidUrl judges the
 * text alone, without any network access. GetRemotePrice makes the request, trims the body and
 * returns it only if relay::ParsePrice accepts it. Neither calls the other, so choosing between a
 * literal amount and a fetch is left to the caller.
 */
#include "app/util/remote_price.h"

#include <fmt/format.h>

#include "base/format.h"
#include "relay/storage/http_get.h"
#include "relay/wire.h"

namespace karvel::util {
namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool IsValidUrl(std::string_view text) {
  for (char c : text) {
    // The cast keeps bytes from 0x80 up out of this test: where char is signed they would be
    // negative and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  auto colon = text.find(':');
  // Plain amounts such as "0.01" stop here, having no colon.
  if (colon == std::string_view::npos || colon == 0) return false;
  char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (size_t i = 1; i < colon; ++i) {
    if (!IsSchemeChar(text[i])) return false;
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information up to the last '@', so "user@host" is judged as "host" and "user@" as
  // empty.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return false;
  for (char c : authority) {
    if (c == ' ') return false;
  }
  return true;
}

awaitable<Result<std::string>> GetRemotePrice(Context ctx, std::string url, std::chrono::milliseconds timeout) {
  relay::storage::HttpGetOptions opts;
  opts.timeout = timeout;
  auto resp = co_await relay::storage::HttpGet(std::move(ctx), url, std::move(opts));
  if (!resp) co_return Fail(resp.error());
  // A view into resp, which lives until the coroutine ends; the result is copied out of it at the
  // return.
  std::string_view body = resp->body;
  while (!body.empty() && IsSpace(body.front())) body.remove_prefix(1);
  while (!body.empty() && IsSpace(body.back())) body.remove_suffix(1);
  if (auto p = relay::ParsePrice(body); !p) {
    // Only the first 64 bytes are quoted, so a whole HTML page doesn't end up in the error
    // message.
    co_return Fail(Wrap(p.error(), fmt::format("invalid price {} from {}: {}", Quote(body.substr(0, 64)), url,
                                          p.error().Message())));
  }
  co_return std::string(body);
}

}  // namespace karvel::util
