// Error values: a fixed lower-case text and an optional wrapped cause.
//
//   const Error ErrNotFound = Error::New("environment variable not found");
//   std::expected<std::string, Error> Lookup();
//   if (Is(result.error(), ErrNotFound)) ...
//
// Errors that callers must recognise are process-wide constants; `Is` compares
// them by identity, walking the chain of wrapped causes, so a wrapped error
// stays recognisable. An Error may be empty ("no error"). Values are cheap to
// copy and safe to share between threads.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrel {

class Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A new error with the given text.
  static Error New(std::string text);
  // An error whose text is "<context>: <cause's text>" and whose cause is `cause`.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with the given whole text that wraps `cause`, for texts where
  // the cause does not come last: WithCause(ErrX.Text() + ": detail", ErrX).
  static Error WithCause(std::string text, const Error& cause);
  // An error for a failed system call: "<context>: <strerror(errnum)>".
  static Error FromErrno(std::string_view context, int errnum = errno);

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  // The whole text; empty for the empty error.
  const std::string& Text() const noexcept;
  // The wrapped cause; empty when there is none.
  Error Cause() const;

  // True when `err` or any error it wraps is `target` itself.
  friend bool Is(const Error& err, const Error& target) noexcept;

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace kestrel
