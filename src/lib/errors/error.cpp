/*
 * Builds immutable, shared error records chained through their causes. Wrapping shares the cause's
 * record instead of copying it, which is what lets Is recognise a cause by address.
 */
#include "errors/error.h"

#include <cstring>

namespace kestrel {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  // With an empty cause the text is the context alone, yet the result still counts as a failure.
  if (cause) {
    text += ": ";
    text += cause.Text();
  }
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_}));
}

Error Error::FromErrno(std::string_view context, int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(context);
  text += ": ";
  text += msg;
  return New(std::move(text));
}

const std::string& Error::Text() const noexcept {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Is(const Error& err, const Error& target) noexcept {
  // An empty target matches only an empty error. Otherwise addresses are compared, so two errors
  // from separate New calls differ even with the same text.
  if (!target.rep_) return !err.rep_;
  for (const Error::Rep* r = err.rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace kestrel
