/*
 * Writes the store's metrics and stats into two spool files, periodically from a worker thread or
 * whenever FlushNow is called. A start checks the configuration, clears leftover temporary files
 * and launches the worker, whose loop calls FlushNow; each flush copies the configuration,
 * resolves the directory and replaces the metrics file, then the stats file. lock_ guards the
 * configuration and the worker's handles, stepLock_ the file work, the last directory and the last
 * error. Where both are held, stepLock_ is taken first, and a worker is joined with neither held.
 */
#include "chainmonitoring/spooler.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "async/worker.h"
#include "chainmonitoring/log.h"

namespace kestrel::chainmonitoring {

using logging::Level;
using namespace std::chrono_literals;

const Error ErrConfigNil = Error::New("config cannot be nil");
const Error ErrInvalidServiceName = Error::New("empty or invalid service name");
const Error ErrConfigurationNotSet = Error::New("configuration not set");

namespace {

// True when the status query of `path` fails because nothing is there; an
// empty path counts as missing. Any other outcome keeps the path.
bool pathMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Error Validate(const std::optional<Config>& config) {
  if (!config) return ErrConfigNil;
  // IsValidName accepts the empty name, so emptiness is tested on its own.
  if (config->Service.empty() || !IsValidName(config->Service)) return ErrInvalidServiceName;
  return {};
}

std::chrono::nanoseconds EffectiveFlushInterval(const Config& config) {
  // A ticker needs a positive period.
  return config.FlushInterval > 0ns ? config.FlushInterval : kDefaultFlushInterval;
}

std::chrono::nanoseconds EffectiveAggregationInterval(const Config& config) {
  return config.AggregationInterval != 0ns ? config.AggregationInterval : kDefaultAggregationInterval;
}

// A configured name keeps its case, the fallback does not: without a usable file name, service
// "My-App" writes to "my-app.txt" and "my-app_stats.txt".
std::string EffectiveSpoolFileName(const Config& config) {
  if (!config.SpoolFileName.empty() && IsValidName(config.SpoolFileName)) return config.SpoolFileName;
  return lower(config.Service);
}

// A rejected configuration leaves the previous one in force. A running worker uses an accepted one
// from its next flush on, but keeps the period it was started with until the next start.
Error Spooler::Configure(std::optional<Config> config) {
  std::lock_guard hold(lock_);
  if (Error err = Validate(config)) return err;
  config_ = std::move(config);
  return {};
}

bool Spooler::isConfigured() const { return !Validate(config_); }

bool Spooler::IsConfigured() {
  std::lock_guard hold(lock_);
  return isConfigured();
}

std::string Spooler::GetService() {
  std::lock_guard hold(lock_);
  return isConfigured() ? config_->Service : std::string(kServicePlaceholder);
}

std::chrono::nanoseconds Spooler::GetAggregationInterval() {
  std::lock_guard hold(lock_);
  return isConfigured() ? EffectiveAggregationInterval(*config_) : kDefaultAggregationInterval;
}

std::chrono::nanoseconds Spooler::getFlushInterval() const {
  return isConfigured() ? EffectiveFlushInterval(*config_) : kDefaultFlushInterval;
}

std::optional<Config> Spooler::validConfig() {
  std::lock_guard hold(lock_);
  if (!isConfigured()) return std::nullopt;
  // Returned by value so that a flush can do its slow file work without lock_ while Configure or
  // Reset change config_.
  return config_;
}

void Spooler::logConfig() {
  if (!IsValidName(config_->SpoolFileName)) {
    internal::Logf(Level::kDebug, "Using service name {} as spool file name", lower(config_->Service));
  }
  if (config_->FlushInterval <= 0ns) {
    internal::Logf(Level::kDebug, "Using default value {} as flush interval", FormatDuration(kDefaultFlushInterval));
  }
  if (config_->AggregationInterval == 0ns) {
    internal::Logf(Level::kDebug, "Using default value {} as aggregation interval",
                   FormatDuration(kDefaultAggregationInterval));
  }
}

// Runs under stepLock_, so no flush of this spooler has a temporary file in use that could be
// removed here. The two names must match those writeSpoolFile gives its temporary files; a failed
// removal is logged and the start goes on.
void Spooler::prepareFiles(const Config& config) {
  useSpoolDirectory(config);
  const std::string directory = TempDirectory();
  const std::string name = EffectiveSpoolFileName(config);
  const RemovedTempFiles removed = RemoveTempFiles(directory, {name + ".txt", name + "_stats.txt"});
  for (const Error& err : removed.errors) {
    internal::Logf(Level::kError, err, "Failed to remove leftover temporary spool files");
  }
  if (removed.count > 0) {
    internal::Logf(Level::kDebug, "Removed {} leftover temporary spool files from {}", removed.count, directory);
  }
}

// Called with lock_ held. It has three outcomes: an error, no error with flushes true, or no error
// with flushes false for a disabled configuration, which start turns into a success that launches
// nothing.
Error Spooler::beginLocked(bool& flushes) {
  flushes = false;
  if (!config_) return ErrConfigurationNotSet;
  if (config_->IsDisabled) return {};
  if (Error err = Validate(config_)) return err;
  internal::Logf(Level::kDebug, "Starting Chain Monitoring spooler");
  logConfig();
  flushes = true;
  return {};
}

Error Spooler::start(std::stop_token stop, async::WaitGroup* wg, bool withWorker) {
  // A worker replaced by this start is joined last, with no lock held
  // (`previous` is declared before the holds).
  async::Worker previous;
  std::lock_guard step(stepLock_);
  std::optional<Config> config;
  {
    std::lock_guard hold(lock_);
    bool flushes = false;
    if (Error err = beginLocked(flushes); err || !flushes) return err;
    config = config_;
  }
  prepareFiles(*config);

  std::lock_guard hold(lock_);
  // Without a worker, flushes come from callers of FlushNow alone; any earlier worker is cancelled
  // here, and the flag lets Stop log the end that run would otherwise report.
  if (!withWorker) {
    previous = cancelLocked();
    startedWithoutWorker_ = true;
    return {};
  }
  auto cancel = std::make_shared<async::CancelContext>(std::move(stop));
  auto running = std::make_shared<async::WaitGroup>();
  // Counted before the thread exists, so that a StopWithin straight after the start waits even for
  // a worker that has not begun to run.
  running->Add(1);
  // The thread shares ownership of cancel and running, because cancelLocked may drop the members
  // while it still runs.
  auto thread = start_(*wg, [this, cancel, running, period = getFlushInterval()] {
    async::WaitGroup::Guard leave(*running);
    run(cancel, period);
  });
  // No thread to be had: the service goes on without spooling.
  if (!thread) return Error::Wrap("failed to start flush worker", thread.error());
  // The earlier worker is cancelled only once its successor exists, so a failed launch leaves it
  // spooling.
  previous = cancelLocked();
  startedWithoutWorker_ = false;
  cancel_ = std::move(cancel);
  running_ = std::move(running);
  worker_ = std::move(*thread);
  return {};
}

Error Spooler::Start(std::stop_token stop, async::WaitGroup& wg) { return start(std::move(stop), &wg, true); }

Error Spooler::StartWithoutWorker() { return start({}, nullptr, false); }

std::optional<std::chrono::nanoseconds> Spooler::FlushInterval() {
  std::lock_guard hold(lock_);
  if (!isConfigured() || config_->IsDisabled) return std::nullopt;
  return EffectiveFlushInterval(*config_);
}

void Spooler::FlushNow() {
  std::lock_guard step(stepLock_);
  logErrorIfNeeded(flush());
}

// Requires lock_. The returned worker must be joined after lock_ is released, since a flush takes
// it in validConfig and the join could otherwise never end.
async::Worker Spooler::cancelLocked() {
  if (cancel_) cancel_->Cancel();
  cancel_.reset();
  running_.reset();
  return std::move(worker_);
}

void Spooler::run(std::shared_ptr<async::CancelContext> cancel, std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  std::mutex sleepLock;
  std::condition_variable_any sleep;  // never notified: only the deadline or the stop token wake it
  std::unique_lock sleeping(sleepLock);
  const std::stop_token stop = cancel->Token();
  Clock::time_point tick = Clock::now() + period;
  for (;;) {
    sleep.wait_until(sleeping, stop, tick, [] { return false; });
    // Tested before flushing: a stop request ends the loop without a last flush.
    if (stop.stop_requested()) break;
    FlushNow();
    // Ticks that fell due during the flush are coalesced: at most one waits,
    // and it is served at once; the schedule keeps its phase.
    tick += period;
    const Clock::time_point now = Clock::now();
    // With a period of 60 s, a flush due at 60 that ends at 200 moves tick to 120, then by 80 / 60
    // = 1 period to 180: one flush follows at once and the next is due at 240. The period is the
    // divisor, so it must not be zero.
    if (tick <= now) tick += ((now - tick) / period) * period;
  }
  internal::Logf(Level::kDebug, "Stopping Chain Monitoring spooler");
}

// Waits for a flush in progress, however long it takes; StopWithin bounds that wait. A worker logs
// its own end in run, so the message here is for starts without one.
void Spooler::Stop() {
  async::Worker stopped;
  bool withoutWorker = false;
  {
    std::lock_guard hold(lock_);
    stopped = cancelLocked();
    withoutWorker = std::exchange(startedWithoutWorker_, false);
  }
  stopped.Join();
  if (withoutWorker) internal::Logf(Level::kDebug, "Stopping Chain Monitoring spooler");
}

bool Spooler::StopWithin(std::chrono::nanoseconds patience) {
  std::shared_ptr<async::WaitGroup> running;
  {
    std::lock_guard hold(lock_);
    // Cancels without taking the handles out, so that after a timeout worker_ still owns the
    // thread and nothing has tried to join it.
    if (cancel_) cancel_->Cancel();
    running = running_;
  }
  if (running && !running->WaitFor(patience)) {
    // The worker stays where it is, unjoined: the process ends with it.
    internal::Logf(Level::kWarning,
                   "Chain Monitoring flush still running at shutdown, not waiting for it; its temporary file is "
                   "removed at the next start");
    return false;
  }
  Stop();
  return true;
}

void Spooler::Reset() {
  async::Worker stopped;
  {
    std::lock_guard hold(lock_);
    stopped = cancelLocked();
    startedWithoutWorker_ = false;
    config_.reset();
  }
  stopped.Join();
  // Taken only after the join, since the worker's last flush may need stepLock_ to finish. With
  // the directory forgotten, the next use logs as a first one.
  std::lock_guard step(stepLock_);
  spoolDirectory_.clear();
}

// Called under stepLock_. Failing twice with the same text, succeeding, then failing again logs an
// error, a debug line, nothing, then an error: success clears the remembered text.
void Spooler::logErrorIfNeeded(const Error& err) {
  if (!err) {
    previousError_.clear();
    return;
  }
  if (err.Text() == previousError_) {
    internal::Logf(Level::kDebug, "{}", err.Text());
    return;
  }
  previousError_ = err.Text();
  internal::Logf(Level::kError, err, "Failed to flush Chain Monitoring data");
}

Error Spooler::flush() {
  const std::optional<Config> config = validConfig();
  if (!config) return ErrConfigurationNotSet;
  const std::string directory = useSpoolDirectory(*config);
  if (Error err = flushMetrics(*config, directory)) return err;
  return flushStats(*config, directory);
}

std::string Spooler::getSpoolDirectory(const Config& config) {
  if (!pathMissing(config.SpoolDirectory)) return config.SpoolDirectory;
  return std::string(kDefaultSpoolDirectory);
}

// Called under stepLock_; logs only when the directory changes. A configured directory other than
// the default passes silently when present at the start, its loss warns that it is missing, and
// its return warns with the new location.
std::string Spooler::useSpoolDirectory(const Config& config) {
  std::string directory = getSpoolDirectory(config);
  if (directory == spoolDirectory_) return directory;
  const bool first = spoolDirectory_.empty();
  spoolDirectory_ = directory;
  const std::string& configured = config.SpoolDirectory;
  const bool missing = directory != configured && !configured.empty();
  if (first) {
    if (directory != configured) internal::Logf(Level::kDebug, "Using default spool directory {}", directory);
    if (missing) {
      internal::Logf(Level::kWarning, "Configured spool directory {} is missing: spool files go to {}", configured,
                     directory);
    }
  } else if (missing) {
    internal::Logf(Level::kWarning,
                   "Chain Monitoring spool directory is now {}: configured spool directory {} is missing", directory,
                   configured);
  } else {
    internal::Logf(Level::kWarning, "Chain Monitoring spool directory is now {}", directory);
  }
  return directory;
}

namespace {

// What tells the two spool files apart.
struct SpoolFileKind {
  std::string_view What;  // "generic metrics" or "stats", in messages and errors
  std::initializer_list<std::string_view> Header;
  Error (Store::*Walk)(const Store::Visitor&);
};

const SpoolFileKind kMetricsFile{"generic metrics", {"<<<brant_generic_metrics>>>"}, &Store::ForEachMetric};
const SpoolFileKind kStatsFile{"stats", {"<<<stats>>>", "FORMAT=MLF1"}, &Store::ForEachStat};

// Writes each of the entry's lines behind `prefix` and a space; stops at the
// first failed line.
Error writeLinesWithPrefix(BufferedWriter& buffer, Marshaler& lineable, std::string_view prefix) {
  for (const std::string& line : lineable.MarshalLines()) {
    std::string prefixed;
    prefixed.reserve(prefix.size() + 1 + line.size());
    prefixed.append(prefix).append(1, ' ').append(line);
    if (Error err = WriteLine(buffer, prefixed)) return err;
  }
  return {};
}

// Writes one spool file whole under a temporary name, then moves it to
// `destination`. Each line is `stamp` (when not empty), the check with the
// placeholder replaced by `service`, and the entry's line.
Error writeSpoolFile(Store& store, SpoolFileSystem& fs, const SpoolFileKind& kind, const std::string& service,
                     std::string_view stamp, const std::string& destination) {
  const std::string fileName = std::filesystem::path(destination).filename().string();
  auto temp = TempFile::Create(TempDirectory(), fileName);
  if (!temp) return Error::New(fmt::format("failed to create temporary {} spool file", kind.What));
  // From here on the temporary path is removed on every way out (TempFile).
  BufferedWriter buffer(fs, temp->Fd());
  for (std::string_view line : kind.Header) WriteLine(buffer, line);
  int count = 0;
  std::string prefix;
  (store.*kind.Walk)([&](const std::string& check, Identifiable& entry) {
    auto* lineable = dynamic_cast<Marshaler*>(&entry);
    if (lineable == nullptr) return Error();
    prefix.assign(stamp);
    if (!stamp.empty()) prefix += ' ';
    // GetService hands out the placeholder while nothing is configured; a check kept under it gets
    // the real service name here.
    prefix += check == kServicePlaceholder ? service : check;
    // A failed entry does not end the walk; count covers entries, including those with no line to
    // write.
    if (!writeLinesWithPrefix(buffer, *lineable, prefix)) ++count;
    return Error();
  });
  // The buffer keeps the first failed write, and the close can still lose
  // written data: either leaves the file incomplete.
  Error written = buffer.Flush();
  // The close runs even after a failed flush, and its error counts only when no earlier one is
  // held.
  if (Error closed = temp->Close(fs); !written) written = closed;
  internal::Logf(Level::kTrace, "Flushed {} Chain Monitoring {} to {}", count, kind.What, temp->Path());
  // An incomplete file must not replace the spool file of the last flush.
  if (written) return Error::Wrap(fmt::format("failed to write temporary {} spool file", kind.What), written);
  internal::Logf(Level::kTrace, "Moving temporary {} spool file from {} to {}", kind.What, temp->Path(), destination);
  if (MoveOrCopyFile(fs, *temp, destination)) {
    return Error::New(fmt::format("failed to move or copy temporary {} spool file to spool directory", kind.What));
  }
  return {};
}

}  // namespace

Error Spooler::flushMetrics(const Config& config, const std::string& directory) {
  return writeSpoolFile(store_, fs_, kMetricsFile, config.Service, {},
                        JoinPath(directory, EffectiveSpoolFileName(config) + ".txt"));
}

Error Spooler::flushStats(const Config& config, const std::string& directory) {
  // Read once before the walk, so all lines of one stats file carry the same time.
  const std::string now = GetChainMonitoringTimestamp(std::chrono::system_clock::now());
  return writeSpoolFile(store_, fs_, kStatsFile, config.Service, now,
                        JoinPath(directory, EffectiveSpoolFileName(config) + "_stats.txt"));
}

}  // namespace kestrel::chainmonitoring
