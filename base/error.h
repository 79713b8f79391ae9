#pragma once
// Error values: a message, an optional code, the time-out and temporary flags and a cause. Copies
// share one identity, so a fixed error value can be compared with == the way callers expect.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace karvel {

struct ErrorOpts {
  std::optional<int32_t> code{};
  bool timeout = false;
  bool temporary = false;
};

class Error {
 public:
  // An Error always holds a value; "no error" is the success side of Result.
  static Error New(std::string message, ErrorOpts opts = {});
  static Error Wrap(Error cause, std::string message, ErrorOpts opts = {});

  const std::string& Message() const { return impl_->message; }
  std::optional<int32_t> Code() const { return impl_->opts.code; }
  bool Timeout() const { return impl_->opts.timeout; }
  bool Temporary() const { return impl_->opts.temporary; }
  // The wrapped cause, if any.
  std::optional<Error> Cause() const;
  // True when this error or one of its causes is target (by identity).
  bool Is(const Error& target) const;
  // The first code found along the cause chain.
  std::optional<int32_t> FindCode() const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    ErrorOpts opts;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The cause of an error that whoever made it has logged already, with more to say than its callers
// (a node connection's first failed write names the node): callers that would log the error pass
// it on without a line of their own.
const Error& ErrAlreadyLogged();
inline bool AlreadyLogged(const Error& e) { return e.Is(ErrAlreadyLogged()); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

inline Error Wrap(Error cause, std::string message) {
  return Error::Wrap(std::move(cause), std::move(message));
}

// A new error whose text is formatted and whose cause is kept, for "parse CIDR {} error: {}".
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace karvel

template <>
struct fmt::formatter<karvel::Error> : fmt::formatter<std::string_view> {
  auto format(const karvel::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
