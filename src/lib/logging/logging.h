// The process-wide levelled logger.
//
// Any thread may log at any time. The gate is checked before any formatting,
// so a dropped entry costs one atomic load:
//
//   logging::Info("Shutting down");
//   logging::Debugf("Received {} bytes", n);
//   logging::WithError(err).Error("Failed to flush Chain Monitoring data");
//   logging::WithError(err).Fatal("Cannot load configuration");  // exits 1
//
// The error attached with WithError is written as the field "error".
// A fatal entry ends the process with status 1 after it is written to the
// outputs that take it, even when the gate drops it.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "errors/error.h"

namespace kestrel::logging {

// Inside this namespace `Error` names the level function; the error type is
// written kestrel::Error.

// Levels from most severe to most verbose; the number orders them.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// True when an entry at `level` passes the gate.
bool Enabled(Level level) noexcept;

// Writes one entry; `error` may be empty.
void Write(Level level, std::string_view message, const kestrel::Error& error = {});
// Writes a fatal entry and ends the process with status 1.
[[noreturn]] void WriteFatal(std::string_view message, const kestrel::Error& error = {});

// An entry under construction that carries the field "error".
class Entry {
 public:
  explicit Entry(kestrel::Error error) : error_(std::move(error)) {}

  void Trace(std::string_view m) const { Log(Level::kTrace, m); }
  void Debug(std::string_view m) const { Log(Level::kDebug, m); }
  void Info(std::string_view m) const { Log(Level::kInfo, m); }
  void Warn(std::string_view m) const { Log(Level::kWarning, m); }
  void Error(std::string_view m) const { Log(Level::kError, m); }
  [[noreturn]] void Fatal(std::string_view m) const { WriteFatal(m, error_); }

  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kWarning)) Write(Level::kWarning, fmt::format(f, std::forward<A>(a)...), error_);
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kError)) Write(Level::kError, fmt::format(f, std::forward<A>(a)...), error_);
  }

 private:
  void Log(Level level, std::string_view m) const {
    if (Enabled(level)) Write(level, m, error_);
  }
  kestrel::Error error_;
};

inline Entry WithError(kestrel::Error error) { return Entry(std::move(error)); }

#define KESTREL_LOGGING_LEVEL_FUNCS(Name, Lvl)                                    \
  inline void Name(std::string_view m) {                                          \
    if (Enabled(Lvl)) Write(Lvl, m);                                              \
  }                                                                               \
  template <typename... A>                                                        \
  void Name##f(fmt::format_string<A...> f, A&&... a) {                            \
    if (Enabled(Lvl)) Write(Lvl, fmt::format(f, std::forward<A>(a)...));          \
  }

KESTREL_LOGGING_LEVEL_FUNCS(Trace, Level::kTrace)
KESTREL_LOGGING_LEVEL_FUNCS(Debug, Level::kDebug)
KESTREL_LOGGING_LEVEL_FUNCS(Info, Level::kInfo)
KESTREL_LOGGING_LEVEL_FUNCS(Warn, Level::kWarning)
KESTREL_LOGGING_LEVEL_FUNCS(Error, Level::kError)
#undef KESTREL_LOGGING_LEVEL_FUNCS

[[noreturn]] inline void Fatal(std::string_view m) { WriteFatal(m); }
template <typename... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  WriteFatal(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace kestrel::logging
