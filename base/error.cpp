/*
 * Builds immutable errors as links of a shared chain, each pointing to its cause, and answers
 * questions about one by walking from the outermost link inwards.
 */
#include "base/error.h"

namespace karvel {

Error Error::New(std::string message, ErrorOpts opts) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), opts, nullptr}));
}

Error Error::Wrap(Error cause, std::string message, ErrorOpts opts) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), opts, std::move(cause.impl_)}));
}

std::optional<Error> Error::Cause() const {
  if (!impl_->cause) return std::nullopt;
  return Error(impl_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    // Compares addresses, not text: two errors made separately with the same message do not match.
    if (p == target.impl_.get()) return true;
  }
  return false;
}

std::optional<int32_t> Error::FindCode() const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    // The outermost code wins, so a wrapper's code hides its cause's.
    if (p->opts.code) return p->opts.code;
  }
  return std::nullopt;
}

const Error& ErrAlreadyLogged() {
  static const Error e = Error::New("already logged");
  return e;
}

}  // namespace karvel
