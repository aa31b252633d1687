// The chain-monitoring package logger: an entry of the process-wide logger
// with no fields of its own. Tests may divert it to capture what the library
// logs; nothing else should.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "errors/error.h"
#include "logging/logging.h"

namespace kestrel::chainmonitoring {

// Receives every message of the library. Called from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool Enabled(logging::Level level) const = 0;
  virtual void Write(logging::Level level, std::string_view message, const kestrel::Error& error) = 0;
};

// Diverts the package logger to `sink` (nullptr restores the process-wide
// logger) and returns the previous diversion or nullptr. The sink must outlive
// its use; install it while no worker of the library runs.
LogSink* SetLogSinkForTesting(LogSink* sink) noexcept;

namespace internal {

LogSink& PackageLog() noexcept;

// Formats only when the level passes the gate.
template <typename... A>
void Logf(logging::Level level, const kestrel::Error& error, fmt::format_string<A...> f, A&&... a) {
  LogSink& sink = PackageLog();
  if (sink.Enabled(level)) sink.Write(level, fmt::format(f, std::forward<A>(a)...), error);
}

template <typename... A>
void Logf(logging::Level level, fmt::format_string<A...> f, A&&... a) {
  Logf(level, kestrel::Error(), f, std::forward<A>(a)...);
}

}  // namespace internal
}  // namespace kestrel::chainmonitoring
