// Errors as values.
//
// An Error carries the full text of its context chain ("opening capture on
// eth1: activating pcap on eth1: No Such Device"), built where each context
// is known and never by re-parsing text. Wrapping keeps the cause, so a
// caller can still ask whether a named error constant (ErrNotUDP, ...) or a
// kernel errno lies anywhere beneath the text.
//
// Result<T> is std::expected<T, Error>; Status is Result<void>. Nothing in
// tallowgate throws across a module boundary.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tallowgate {

// Identity of a named error constant. Declare one per constant with static
// storage and compare by address:
//   inline const ErrorKind ErrNotUDP{"packet is not UDP"};
struct ErrorKind {
  const char* Text;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message);
  // An error whose identity is kind and whose text is kind.Text.
  Error(const ErrorKind& kind);  // NOLINT: implicit on purpose
  // An error of the given identity with a text of its own (record errors).
  Error(const ErrorKind& kind, std::string message, std::any detail = {});

  // The kernel's error number, text strerror(errnum).
  static Error FromErrno(int errnum);
  // The kernel's error number with a text of the caller's choosing.
  static Error FromErrno(int errnum, std::string message);

  // "context: <this error's text>", keeping this error as the cause.
  Error Wrap(std::string_view context) const;

  const std::string& Message() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the identity kind.
  bool Is(const ErrorKind& kind) const;
  // The innermost kernel errno in the chain, or 0.
  int Errno() const;
  // True only for the bare kernel error (not wrapped) with this number.
  bool IsBareErrno(int errnum) const { return !cause_ && errno_ == errnum; }
  // Extra data attached to a record error (for example the fields of an
  // overlap error); searched through the chain like Is.
  template <typename T>
  const T* Detail() const {
    for (const Error* e = this; e; e = e->Cause())
      if (const T* d = std::any_cast<T>(&e->detail_)) return d;
    return nullptr;
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
  std::any detail_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind) {
  return std::unexpected<Error>(Error(kind));
}

// The cause of a failed result, wrapped: return WrapErr(r, "parsing DHCPv4");
template <typename T>
std::unexpected<Error> WrapErr(const Result<T>& failed, std::string_view context) {
  return std::unexpected<Error>(failed.error().Wrap(context));
}

}  // namespace tallowgate
