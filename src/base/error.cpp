/*
 * Implements Error's constructors and chain. FromErrno records a kernel number, and Wrap prefixes
 * context, copies that number outward and keeps this error as its cause, so Is and Detail can walk
 * the chain.
 */
#include "base/error.h"

#include <cstring>

namespace tallowgate {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(const ErrorKind& kind) : message_(kind.Text), kind_(&kind) {}

Error::Error(const ErrorKind& kind, std::string message, std::any detail)
    : message_(std::move(message)), kind_(&kind), detail_(std::move(detail)) {}

Error Error::FromErrno(int errnum) { return FromErrno(errnum, std::strerror(errnum)); }

Error Error::FromErrno(int errnum, std::string message) {
  Error e(std::move(message));
  e.errno_ = errnum;
  return e;
}

Error Error::Wrap(std::string_view context) const {
  Error e(std::string(context) + ": " + message_);
  // Copying the number outward lets Errno read only the outermost error yet still report the
  // innermost one.
  e.errno_ = errno_;
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  // Identity is the ErrorKind's address, so two kinds with equal text never match each other.
  for (const Error* e = this; e; e = e->Cause())
    if (e->kind_ == &kind) return true;
  return false;
}

int Error::Errno() const { return errno_; }

}  // namespace tallowgate
