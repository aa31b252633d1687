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
// outputs that take it, even when the gate drops it; static destructors do
// not run. A fatal entry that no output took (gate, levels or failures) or
// that did not get through within two seconds is written to standard error
// instead, so the reason always shows.
//
// Until InitLogger runs, entries of level info and more severe go to
// standard error in the text layout with whole-second timestamps. InitLogger
// (called once, by the entry, before any worker starts) discards that output
// and attaches one hook for standard output and one per log file; each hook
// takes the levels it asks for, and the gate becomes the most verbose level
// that any of them may take.
//
// Logging never waits on an output: standard output and each log file are
// written by a thread of their own from a bounded buffer (logging/output.h).
// Lines an output could not take are counted, and one warning line, "N log
// entries could not be written to <output>", stands in their place once it
// takes lines again. Finish, at the end of the process, waits for the
// outputs a little, never for one that is stuck.
//
// Where standard output or standard error is the journal (JOURNAL_STREAM
// names it, logging/journal.h), every line written there, reports of the
// logger's own included, begins with its level's syslog priority prefix
// ("<3>" for error), so the journal files each line under its priority.
// Whether each is the journal is read once, when the logger is first used
// (and by ResetForTesting).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "logging/config.h"
#include "logging/layout.h"
#include "logging/level.h"

namespace kestrel::logging {

// Inside this namespace `Error` names the level function; the error type is
// written kestrel::Error.

// True when an entry at `level` passes the gate.
bool Enabled(Level level) noexcept;

// Writes one entry; `error` may be empty.
void Write(Level level, std::string_view message, const kestrel::Error& error = {});
// Writes a fatal entry (to standard error when no output takes it) and ends
// the process with status 1.
[[noreturn]] void WriteFatal(std::string_view message, const kestrel::Error& error = {});

// An entry under construction that carries the field "error".
class Entry {
 public:
  explicit Entry(kestrel::Error error) : error_(std::move(error)) {}

  void Trace(std::string_view m) const { log(Level::kTrace, m); }
  void Debug(std::string_view m) const { log(Level::kDebug, m); }
  void Info(std::string_view m) const { log(Level::kInfo, m); }
  void Warn(std::string_view m) const { log(Level::kWarning, m); }
  void Error(std::string_view m) const { log(Level::kError, m); }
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
  void log(Level level, std::string_view m) const {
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

// ---- Set-up -------------------------------------------------------------

// Configures the logger from the `logging` section: discards the pre-set-up
// output, picks the standard output layout ("json", or "text" also when
// StdoutFormatter is empty; anything else keeps the whole-second text
// layout), sets the gate (SetLowestLevel), then attaches the standard output
// hook (ConfigureStdoutLevel, unless DisableStdout) and one hook per log file
// (AddLogFile), in order. `config` is only read. Call once: a second call
// attaches every hook again. An output whose writer thread cannot be started
// writes inline, on the logging thread, and the error names it.
kestrel::Error InitLogger(const Config& config);

// The parts of InitLogger, also usable on their own (a test that attaches
// its own hook opens the gate with SetLowestLevel).

// Sets the gate to the most verbose of `stdoutLevel` (panic when it does not
// parse, and even when standard output is disabled) and the level filters of
// `logFiles` that parse.
void SetLowestLevel(std::string_view stdoutLevel, std::span<const LogFile> logFiles);
// Attaches the standard output hook for panic up to `levelString` (error
// when it does not parse), in the layout InitLogger chose. The error tells
// of a writer thread that could not be started.
kestrel::Error ConfigureStdoutLevel(std::string_view levelString);
// Attaches the hook of one JSON log file with size rotation; its levels run
// from panic up to its filter (info when absent or unparsable). A file that
// does not open is reported once on standard error and, as "Failed to open
// log file", through the other hooks; it is tried again after a while. A
// failure to write (a full file system) is reported so once per run of
// failures ("Failed to write log file"). The error tells of a writer thread
// that could not be started.
kestrel::Error AddLogFile(const LogFile& logFile);

// Waits until every line logged so far is written by every output, at most
// `timeout`, and less for an output that makes no progress. True when each
// output wrote everything it was given since the previous flush.
bool Flush(std::chrono::nanoseconds timeout = std::chrono::seconds(2));

// Log lines that never reached an output, since the process started: dropped
// while an output's buffer was full, or failed to write. A line lost by two
// outputs counts twice. Any thread.
std::uint64_t LinesLost() noexcept;

// The end of the process: a Flush of at most two seconds; lines that an
// output never took are then counted on standard error.
void Finish();

// The rotation size of a log file in bytes: absent or negative: 5 MiB, 0:
// 100 MiB, otherwise the value in MiB (saturating).
int64_t SizeLimitBytes(std::optional<int64_t> sizeLimitInMb) noexcept;

// ---- Hooks --------------------------------------------------------------

// An output of the logger. Fire is called on the logging thread, possibly
// from several threads at once, for each entry at an accepted level that
// passed the gate, so it must not block. A returned error is reported on
// standard error as "Failed to fire hook: <text>"; the later hooks still get
// the entry. An entry logged from inside Fire reaches every hook but the
// ones firing.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual kestrel::Error Fire(const Record& record) = 0;
};

// Attaches `hook` after those already attached, for the levels listed.
// The logger keeps the hook until the process ends (or ResetForTesting).
void AddHook(std::span<const Level> levels, std::shared_ptr<Hook> hook);

// All levels from panic up to and including `mostVerbose`.
std::vector<Level> LevelsUpTo(Level mostVerbose);

// ---- Test seams ---------------------------------------------------------

// What the logger takes from the process, replaceable in tests.
struct Seams {
  int stdoutFd = 1;  // standard output hook
  int stderrFd = 2;  // pre-set-up output and hook failures
  // The time of an entry; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Seconds east of UTC of the local zone at a time; empty: the process's
  // zone (TZ).
  std::function<long(std::chrono::system_clock::time_point)> utcOffset;
};

// Puts the logger back in its pre-set-up state (gate info, text layout with
// whole-second timestamps on standard error, no hooks) with `seams`, after
// the outputs have written what they hold and ended their threads. Not for
// production code: call it while no other thread logs, with every output
// taking lines.
void ResetForTesting(Seams seams = {});

}  // namespace kestrel::logging
