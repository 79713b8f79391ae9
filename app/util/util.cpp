/*
 * Gathers independent helpers for the process and its tunnels: the open-file limit, free loopback
 * ports, address matching and the errors of failed commands. Only the last group works as a pair:
 * NewExitError builds a chain of three errors, and ParseExecError walks it to get the
 * standard-error text back.
 */
#include "app/util/util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <re2/re2.h>

#include "base/format.h"
#include "base/log.h"
#include "chain/util/address/address.h"

namespace karvel::util {

Status RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Errorf("getrlimit: {}", std::strerror(errno)));
  if (lim.rlim_cur == lim.rlim_max) return {};
  // Lifts the soft limit to the hard one, which a process may do without privileges.
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Errorf("setrlimit: {}", std::strerror(errno)));
  return {};
}

Result<int> GetFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("listen tcp 127.0.0.1:0: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads back the number it picked.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Errorf("listen tcp 127.0.0.1:0: {}", std::strerror(err)));
  }
  ::close(fd);
  // The socket is already closed, so the number is not reserved and the caller should bind it
  // soon.
  return static_cast<int>(ntohs(addr.sin_port));
}

// Takes a free TCP port and tries to bind the same number for UDP. Only a failed UDP bind leads to
// another attempt, up to 64; failing to get a TCP port or a socket ends the search at once.
Result<int> GetFreePort(bool alsoUDP) {
  if (!alsoUDP) return GetFreePort();
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto port = GetFreePort();
    if (!port) return port;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Errorf("listen udp 127.0.0.1:{}: {}", *port, std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(*port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return Fail(Error::New("no port of 127.0.0.1 is free for both TCP and UDP"));
}

// True at the first pattern that matches, so an empty list matches nothing. A public key pattern
// is compared as a key and never tried as a regular expression.
bool MatchRegex(const std::vector<std::string>& patterns, std::string_view address) {
  RE2::Options options;
  options.set_log_errors(false);
  for (const auto& pattern : patterns) {
    if (chain::address::IsPublicKeyPattern(pattern)) {
      if (chain::address::AddressKeyIs(address, pattern)) return true;
      continue;
    }
    RE2 re(pattern, options);
    if (!re.ok()) {
      // The pattern is outside input: keep it to one log line.
      log::Println("Regexp match error: " + EscapeForLog(re.error()));
      // An invalid expression is logged and skipped, leaving the remaining patterns in force.
      continue;
    }
    // The match is not anchored: "abc" also accepts "xabcy", so a pattern for the whole address
    // needs ^ and $.
    if (RE2::PartialMatch(re2::StringPiece(address.data(), address.size()), re)) return true;
  }
  return false;
}

namespace {
// The root of every exit error; the error directly wrapping it carries the standard-error text.
const Error& ExitErrorTag() {
  static const Error tag = Error::New("command exited with a failure status");
  return tag;
}
}  // namespace

// For status 2 the chain from outside in is "exit status 2", the standard-error text, then the
// tag. ParseExecError depends on the text sitting directly above the tag.
Error NewExitError(int status, std::string stderr_text) {
  Error text = Error::Wrap(ExitErrorTag(), std::move(stderr_text));
  return Error::Wrap(text, fmt::format("exit status {}", status), ErrorOpts{.code = status});
}

std::string ParseExecError(const std::optional<Error>& err) {
  if (!err) return "";
  if (err->Is(ExitErrorTag())) {
    // Goes inwards until the next cause is the tag, so further wrapping around the exit error does
    // no harm. An error without the tag gives its own message.
    for (std::optional<Error> e = err; e; e = e->Cause()) {
      auto cause = e->Cause();
      if (cause && *cause == ExitErrorTag()) return e->Message();
    }
  }
  return err->Message();
}

std::string ParseExecError(const Status& st) {
  if (st) return "";
  return ParseExecError(std::optional<Error>(st.error()));
}

}  // namespace karvel::util
