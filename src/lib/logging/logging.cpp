#include "logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include "logging/journal.h"
#include "logging/output.h"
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
  // The descriptors of `seams` are the journal: lines carry priority prefixes.
  bool stdoutJournal = false;
  bool stderrJournal = false;
  std::shared_ptr<const Layout> layout;  // the logger's layout, also used by the standard output hook
  bool ownOutput = true;                 // false: the logger's own output is discarded
  std::vector<AttachedHook> hooks;       // in attachment order
  // The outputs behind the standard output and log file hooks, each with a
  // writer thread of its own.
  std::vector<std::shared_ptr<LineOutput>> outputs;
};

std::shared_ptr<const State> initialState(Seams seams) {
  auto state = std::make_shared<State>();
  state->seams = std::move(seams);
  state->stdoutJournal = IsJournalStream(state->seams.stdoutFd);
  state->stderrJournal = IsJournalStream(state->seams.stderrFd);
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

// How long the end of the process waits for the outputs, and for one that
// takes nothing at all.
constexpr std::chrono::seconds kFinishTimeout{2};
constexpr std::chrono::milliseconds kStallTimeout{500};

// Formats an entry on the logging thread and hands the line to its output's
// writer: the logging thread never waits on the destination. Write failures
// are the output's to count and report, so Fire never fails.
class OutputHook final : public Hook {
 public:
  explicit OutputHook(std::shared_ptr<LineOutput> output) : output_(std::move(output)) {}

  kestrel::Error Fire(const Record& record) override {
    // What an output's writer logs about its own failures is for the others.
    if (output_->IsWriterThread()) return {};
    std::string line;
    line.reserve(256);
    output_->Format(record, line);
    output_->Push(std::move(line));
    return {};
  }

 private:
  const std::shared_ptr<LineOutput> output_;
};

OutputSeams outputSeams(const State& state) {
  return {.stderrFd = state.seams.stderrFd,
          .stderrJournal = state.stderrJournal,
          .clock = state.seams.clock,
          .utcOffset = state.seams.utcOffset};
}

// Writes whole lines at `level` to standard error, as `state` has it.
void writeStderr(const State& state, Level level, std::string_view text) {
  std::string lines;
  AppendLines(lines, text, level, state.stderrJournal);
  (void)WriteAll(state.seams.stderrFd, lines, "standard error");
}

// The line of `record` in the logger's own layout, for standard error.
std::string stderrLine(const State& state, const Record& record) {
  std::string line;
  if (state.stderrJournal) line += JournalPriority(record.level);
  state.layout->Format(record, line);
  return line;
}

// Waits for every output of `state` until `deadline`; true when each wrote
// all it was given since the last flush.
bool flushOutputs(const State& state, std::chrono::steady_clock::time_point deadline) {
  const auto pushed = [&] {
    std::uint64_t n = 0;
    for (const auto& output : state.outputs) n += output->Pushed();
    return n;
  };
  // An output's writer may report a failure through the others while they
  // are flushed: a few passes, until no line comes in during one.
  bool clean = true;
  for (int pass = 0; pass < 3; ++pass) {
    const std::uint64_t before = pushed();
    for (const auto& output : state.outputs) clean = output->Flush(deadline, kStallTimeout) && clean;
    if (pushed() == before) break;
  }
  return clean;
}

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
      .utcOffsetSeconds = seams.utcOffset ? seams.utcOffset(time) : LocalUtcOffset(time),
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
      writeStderr(state, Level::kError, fmt::format("Failed to fire hook: {}\n", err.Text()));
    } else {
      delivered = true;
    }
  }
  if (state.ownOutput && !WriteAll(state.seams.stderrFd, stderrLine(state, record), "standard error")) {
    delivered = true;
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
  // does failed or did not get through in time) goes to standard error in
  // the logger's layout.
  const bool taken = Enabled(Level::kFatal) && deliver(*state, record);
  const bool written = flushOutputs(*state, std::chrono::steady_clock::now() + kFinishTimeout);
  if (!taken || !written) (void)WriteAll(state->seams.stderrFd, stderrLine(*state, record), "standard error");
  std::_Exit(1);
}

bool Flush(std::chrono::nanoseconds timeout) {
  const std::shared_ptr<const State> state = theLogger().Snapshot();
  return flushOutputs(*state, std::chrono::steady_clock::now() + timeout);
}

void Finish() {
  const std::shared_ptr<const State> state = theLogger().Snapshot();
  flushOutputs(*state, std::chrono::steady_clock::now() + kFinishTimeout);
  for (const auto& output : state->outputs) output->ReportUnwritten();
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

namespace {

// Starts `output`'s writer, a thread named `threadName`, and attaches its hook
// for `levels`. Without a thread the output writes inline, and the error says
// which one.
kestrel::Error attachOutput(std::span<const Level> levels, std::shared_ptr<LineOutput> output,
                            std::string_view threadName) {
  kestrel::Error err = output->Start(threadName);
  if (err) err = kestrel::Error::Wrap(fmt::format("start the writer of {}", output->Name()), err);
  AddHook(levels, std::make_shared<OutputHook>(output));
  theLogger().Update([&](State& s) { s.outputs.push_back(std::move(output)); });
  return err;
}

}  // namespace

kestrel::Error InitLogger(const Config& config) {
  theLogger().Update([&](State& s) {
    s.ownOutput = false;
    if (config.StdoutFormatter == "json") {
      s.layout = std::make_shared<JsonLayout>();
    } else if (config.StdoutFormatter.empty() || config.StdoutFormatter == "text") {
      s.layout = std::make_shared<TextLayout>(TimestampPrecision::kMilliseconds);
    }
  });
  SetLowestLevel(config.StdoutLevel, config.LogFiles);
  kestrel::Error first;
  if (!config.DisableStdout) first = ConfigureStdoutLevel(config.StdoutLevel);
  for (const LogFile& logFile : config.LogFiles) {
    kestrel::Error err = AddLogFile(logFile);
    if (!first) first = err;
  }
  return first;
}

void SetLowestLevel(std::string_view stdoutLevel, std::span<const LogFile> logFiles) {
  int lowest = static_cast<int>(ParseLevel(stdoutLevel).value_or(Level::kPanic));
  for (const LogFile& logFile : logFiles) {
    if (!logFile.LevelFilter) continue;
    if (auto level = ParseLevel(*logFile.LevelFilter)) lowest = std::max(lowest, static_cast<int>(*level));
  }
  gate.store(lowest, std::memory_order_relaxed);
}

kestrel::Error ConfigureStdoutLevel(std::string_view levelString) {
  Level level = Level::kError;
  if (auto parsed = ParseLevel(levelString)) {
    level = *parsed;
  } else {
    Warnf("failed to parse stdout loglevel {}, using error level", levelString);
  }
  const std::shared_ptr<const State> state = theLogger().Snapshot();
  return attachOutput(LevelsUpTo(level), std::make_shared<FdOutput>("standard output", state->seams.stdoutFd,
                                                                   state->layout, outputSeams(*state),
                                                                   state->stdoutJournal),
                      "log stdout");
}

kestrel::Error AddLogFile(const LogFile& logFile) {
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
  auto output = std::make_shared<LogFileOutput>(
      RotatingFileOptions{
          .filename = logFile.Filename,
          .maxSizeBytes = SizeLimitBytes(logFile.SizeLimit),
          .maxBackups = 3,
          .maxAge = std::chrono::hours(24),
          .clock = state->seams.clock,
      },
      outputSeams(*state));
  return attachOutput(LevelsUpTo(level), std::move(output), "log file");
}

int64_t SizeLimitBytes(std::optional<int64_t> sizeLimitInMb) noexcept {
  constexpr int64_t kMiB = 1 << 20;
  if (!sizeLimitInMb || *sizeLimitInMb < 0) return 5 * kMiB;
  if (*sizeLimitInMb == 0) return 100 * kMiB;
  if (*sizeLimitInMb > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  return *sizeLimitInMb * kMiB;
}

void ResetForTesting(Seams seams) {
  // The outputs of the logger that goes write what they hold and end their
  // threads before anything else can be reset.
  const std::shared_ptr<const State> old = theLogger().Snapshot();
  flushOutputs(*old, std::chrono::steady_clock::now() + kFinishTimeout);
  for (const auto& output : old->outputs) output->Close();
  theLogger().Reset(std::move(seams));
  gate.store(static_cast<int>(Level::kInfo), std::memory_order_relaxed);
}

}  // namespace kestrel::logging
