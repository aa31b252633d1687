#include "logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include "logging/rotating_file.h"

namespace kestrel::logging {
namespace {

using SystemClock = std::chrono::system_clock;

struct AttachedHook {
  unsigned levels;  // bit n set: takes entries of level number n
  std::shared_ptr<Hook> hook;
};

// Everything but the gate. Immutable once published: a change builds a new
// state, so a logging thread works on the copy it took without any lock.
struct State {
  Seams seams;
  std::shared_ptr<const Layout> layout;  // the logger's layout, also used by the standard output hook
  bool ownOutput = true;                 // false: the logger's own output is discarded
  std::vector<AttachedHook> hooks;       // in attachment order
};

std::shared_ptr<const State> initialState(Seams seams) {
  auto state = std::make_shared<State>();
  state->seams = std::move(seams);
  state->layout = std::make_shared<TextLayout>(TimestampPrecision::kSeconds);
  return state;
}

std::atomic<int> gate{static_cast<int>(Level::kInfo)};

class Logger {
 public:
  std::shared_ptr<const State> Snapshot() {
    std::lock_guard lock(mu_);
    return state_;
  }

  template <typename F>
  void Update(F&& change) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<State>(*state_);
    change(*next);
    state_ = std::move(next);
  }

  void Reset(Seams seams) {
    auto fresh = initialState(std::move(seams));
    std::lock_guard lock(mu_);
    state_ = std::move(fresh);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const State> state_ = initialState({});  // guarded by mu_
};

// Never destroyed, so that logging keeps working while statics are torn down.
Logger& theLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

// Writes `line` with one write call, continuing only after a short write.
kestrel::Error writeLine(int fd, std::string_view line, std::string_view what) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kestrel::Error::FromErrno(fmt::format("write {}", what));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

long localUtcOffset(SystemClock::time_point time) {
  const std::time_t seconds = SystemClock::to_time_t(time);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

class StdoutHook final : public Hook {
 public:
  StdoutHook(std::shared_ptr<const Layout> layout, int fd) : layout_(std::move(layout)), fd_(fd) {}

  kestrel::Error Fire(const Record& record) override {
    std::string line;
    line.reserve(256);
    layout_->Format(record, line);
    return writeLine(fd_, line, "standard output");
  }

 private:
  const std::shared_ptr<const Layout> layout_;
  const int fd_;
};

class LogFileHook final : public Hook {
 public:
  LogFileHook(RotatingFileOptions options, int stderrFd) : writer_(std::move(options)), stderrFd_(stderrFd) {}

  // A line the file cannot take is lost for this file only: the error is not
  // passed on. A file that does not open is reported once, on standard error
  // and through the other hooks; the writer tries it again later on its own.
  kestrel::Error Fire(const Record& record) override {
    std::string line;
    line.reserve(256);
    layout_.Format(record, line);
    if (kestrel::Error err = writer_.Write(line); Is(err, ErrLogFileOpen)) {
      (void)writeLine(stderrFd_, fmt::format("Failed to open log file: {}\n", err.Text()), "standard error");
      WithError(err).Error("Failed to open log file");
    }
    return {};
  }

 private:
  const JsonLayout layout_;
  RotatingFileWriter writer_;
  const int stderrFd_;
};

// The hooks firing on this thread, innermost first. An entry logged from
// inside a hook (a log file's notice) skips the hooks it came from, so a
// hook never re-enters itself.
struct Firing {
  const Hook* hook;
  const Firing* outer;
};
thread_local const Firing* firing = nullptr;

bool isFiring(const Hook* hook) {
  for (const Firing* f = firing; f != nullptr; f = f->outer) {
    if (f->hook == hook) return true;
  }
  return false;
}

Record makeRecord(const Seams& seams, Level level, std::string_view message, const kestrel::Error& error) {
  const SystemClock::time_point time = seams.clock ? seams.clock() : SystemClock::now();
  return Record{
      .time = time,
      .utcOffsetSeconds = seams.utcOffset ? seams.utcOffset(time) : localUtcOffset(time),
      .level = level,
      .message = message,
      .error = error ? &error : nullptr,
  };
}

// Hands `record` to every hook that takes its level, whatever the others
// return, then to the logger's own output. True when at least one of them
// took it without error.
bool deliver(const State& state, const Record& record) {
  bool delivered = false;
  const unsigned bit = 1u << static_cast<int>(record.level);
  for (const AttachedHook& attached : state.hooks) {
    if ((attached.levels & bit) == 0 || isFiring(attached.hook.get())) continue;
    const Firing self{attached.hook.get(), firing};
    firing = &self;
    kestrel::Error err = attached.hook->Fire(record);
    firing = self.outer;
    if (err) {
      (void)writeLine(state.seams.stderrFd, fmt::format("Failed to fire hook: {}\n", err.Text()), "standard error");
    } else {
      delivered = true;
    }
  }
  if (state.ownOutput) {
    std::string line;
    state.layout->Format(record, line);
    if (!writeLine(state.seams.stderrFd, line, "standard error")) delivered = true;
  }
  return delivered;
}

}  // namespace

bool Enabled(Level level) noexcept { return static_cast<int>(level) <= gate.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view message, const kestrel::Error& error) {
  if (!Enabled(level)) return;
  const std::shared_ptr<const State> state = theLogger().Snapshot();
  deliver(*state, makeRecord(state->seams, level, message, error));
}

void WriteFatal(std::string_view message, const kestrel::Error& error) {
  const std::shared_ptr<const State> state = theLogger().Snapshot();
  const Record record = makeRecord(state->seams, Level::kFatal, message, error);
  // The reason the process ends must show somewhere: a fatal entry that no
  // output took (the gate dropped it, no hook takes fatal, or each one that
  // does failed) goes to standard error in the logger's layout.
  if (!Enabled(Level::kFatal) || !deliver(*state, record)) {
    std::string line;
    state->layout->Format(record, line);
    (void)writeLine(state->seams.stderrFd, line, "standard error");
  }
  std::_Exit(1);
}

void AddHook(std::span<const Level> levels, std::shared_ptr<Hook> hook) {
  unsigned mask = 0;
  for (Level level : levels) mask |= 1u << static_cast<int>(level);
  theLogger().Update([&](State& s) { s.hooks.push_back({mask, std::move(hook)}); });
}

std::vector<Level> LevelsUpTo(Level mostVerbose) {
  std::vector<Level> levels;
  for (int n = 0; n <= static_cast<int>(mostVerbose); ++n) levels.push_back(static_cast<Level>(n));
  return levels;
}

void InitLogger(const Config& config) {
  theLogger().Update([&](State& s) {
    s.ownOutput = false;
    if (config.StdoutFormatter == "json") {
      s.layout = std::make_shared<JsonLayout>();
    } else if (config.StdoutFormatter.empty() || config.StdoutFormatter == "text") {
      s.layout = std::make_shared<TextLayout>(TimestampPrecision::kMilliseconds);
    }
  });
  SetLowestLevel(config.StdoutLevel, config.LogFiles);
  if (!config.DisableStdout) ConfigureStdoutLevel(config.StdoutLevel);
  for (const LogFile& logFile : config.LogFiles) AddLogFile(logFile);
}

void SetLowestLevel(std::string_view stdoutLevel, std::span<const LogFile> logFiles) {
  int lowest = static_cast<int>(ParseLevel(stdoutLevel).value_or(Level::kPanic));
  for (const LogFile& logFile : logFiles) {
    if (!logFile.LevelFilter) continue;
    if (auto level = ParseLevel(*logFile.LevelFilter)) lowest = std::max(lowest, static_cast<int>(*level));
  }
  gate.store(lowest, std::memory_order_relaxed);
}

void ConfigureStdoutLevel(std::string_view levelString) {
  Level level = Level::kError;
  if (auto parsed = ParseLevel(levelString)) {
    level = *parsed;
  } else {
    Warnf("failed to parse stdout loglevel {}, using error level", levelString);
  }
  const std::shared_ptr<const State> state = theLogger().Snapshot();
  AddHook(LevelsUpTo(level), std::make_shared<StdoutHook>(state->layout, state->seams.stdoutFd));
}

void AddLogFile(const LogFile& logFile) {
  Level level = Level::kInfo;
  if (logFile.LevelFilter) {
    if (auto parsed = ParseLevel(*logFile.LevelFilter)) {
      level = *parsed;
    } else {
      Warnf("failed to parse loglevel {} for {}, using info as default", *logFile.LevelFilter, logFile.Filename);
    }
  }
  if (logFile.SizeLimit && *logFile.SizeLimit < 0) {
    Warnf("invalid size_limit_in_mb {} for {}, using 5 as default", *logFile.SizeLimit, logFile.Filename);
  }
  const std::shared_ptr<const State> state = theLogger().Snapshot();
  AddHook(LevelsUpTo(level), std::make_shared<LogFileHook>(
                                 RotatingFileOptions{
                                     .filename = logFile.Filename,
                                     .maxSizeBytes = SizeLimitBytes(logFile.SizeLimit),
                                     .maxBackups = 3,
                                     .maxAge = std::chrono::hours(24),
                                     .clock = state->seams.clock,
                                 },
                                 state->seams.stderrFd));
}

int64_t SizeLimitBytes(std::optional<int64_t> sizeLimitInMb) noexcept {
  constexpr int64_t kMiB = 1 << 20;
  if (!sizeLimitInMb || *sizeLimitInMb < 0) return 5 * kMiB;
  if (*sizeLimitInMb == 0) return 100 * kMiB;
  if (*sizeLimitInMb > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  return *sizeLimitInMb * kMiB;
}

void ResetForTesting(Seams seams) {
  theLogger().Reset(std::move(seams));
  gate.store(static_cast<int>(Level::kInfo), std::memory_order_relaxed);
}

}  // namespace kestrel::logging
