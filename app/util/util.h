#pragma once
// Small application helpers: a free local port, address-pattern matching, conversion of one record
// into another through JSON, and the error text of a failed command.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace karvel::util {

// Listens on TCP 127.0.0.1:0, reads the port the system chose and closes the listener again.
Result<int> GetFreePort();
// The same; with alsoUDP the port is also free for UDP on 127.0.0.1 (the proxy's UDP side and
// the tunnel's datagram side use the same port number), drawing again when it is not.
Result<int> GetFreePort(bool alsoUDP);

// True as soon as one pattern matches anywhere in address (patterns are not anchored), except
// that a pattern that is exactly a 64-digit hex public key matches only an address whose key part
// is that key. A pattern that does not compile is logged as "Regexp match error:" with the reason
// and skipped.
bool MatchRegex(const std::vector<std::string>& patterns, std::string_view address);

// Encodes from as JSON and decodes the result into to (keys absent from the JSON keep the values
// that to's decoder leaves them). Either failure is returned.
template <typename From, typename To>
Status JSONConvert(const From& from, To& to) {
  nlohmann::json j;
  try {
    j = from;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("json encode: {}", e.what()));
  }
  try {
    j.get_to(to);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("json decode: {}", e.what()));
  }
  return {};
}

// Raises the soft limit of open files to the hard limit: every proxied connection costs a few
// descriptors, and the common soft limit of 1024 runs out long before the hard one. A failure is
// given back (and the limit left as it was).
Status RaiseOpenFileLimit();

// The error of a command that ran and exited with a failure status: the message is
// "exit status N" (code N) and it carries what the command wrote to standard error.
Error NewExitError(int status, std::string stderr_text);

// Empty for no error; for an error made by NewExitError, the command's standard-error text;
// otherwise the error's own message.
std::string ParseExecError(const std::optional<Error>& err);
std::string ParseExecError(const Status& st);

}  // namespace karvel::util
