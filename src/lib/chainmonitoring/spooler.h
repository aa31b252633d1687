// Spooler: holds its own copy of the chain-monitoring configuration, answers
// under which check a metric is filed and how long a histogram's window is,
// and runs the flush worker that writes the store into the Checkmk spool files
// every flush interval (the first one interval after Start; none at start or
// stop). A caller with a timer of its own may run the flushes instead:
// StartWithoutWorker, then FlushNow every FlushInterval(), then Stop.
//
// Thread-safe. Two locks: the step lock serialises the flushes and is held
// across their file-system calls; the state lock guards the configuration and
// the worker and is only ever held for a copy or an assignment, never across
// a file-system call. So GetService and GetAggregationInterval, and the
// recording calls built on them, never wait for a flush's disk, however slow
// it is. A flush copies the configuration, takes the store's entries (the
// store's lock, briefly) and renders each metric (its own lock, briefly),
// and writes with none of them held.
// Lock order, outermost first: the step lock, the state lock, the store's
// locks, a metric's lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "async/context.h"
#include "async/wait_group.h"
#include "async/worker.h"
#include "chainmonitoring/config.h"
#include "chainmonitoring/store.h"
#include "chainmonitoring/util.h"
#include "errors/error.h"

namespace kestrel::chainmonitoring {

// The check used while no valid configuration is held; written as the
// configured service name.
inline constexpr std::string_view kServicePlaceholder = "{{.Service}}";
inline constexpr std::string_view kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";
inline constexpr std::chrono::nanoseconds kDefaultFlushInterval = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kDefaultAggregationInterval = std::chrono::minutes(1);

extern const Error ErrConfigNil;           // "config cannot be nil"
extern const Error ErrInvalidServiceName;  // "empty or invalid service name"
extern const Error ErrConfigurationNotSet; // "configuration not set"

// ErrConfigNil for an absent section, ErrInvalidServiceName or none. Only the
// service name is checked.
Error Validate(const std::optional<Config>& config);

// What a valid section's values come to, as the spooler uses them: the flush
// interval (kDefaultFlushInterval for 0 or less), the aggregation interval
// (kDefaultAggregationInterval for 0) and the spool files' base name (the
// service in lower case when spool_file_name is empty or breaks the name
// rule).
std::chrono::nanoseconds EffectiveFlushInterval(const Config& config);
std::chrono::nanoseconds EffectiveAggregationInterval(const Config& config);
std::string EffectiveSpoolFileName(const Config& config);

// Starts the flush worker registered in the wait group and hands its thread to
// the spooler: an async::Worker, or a test's stand-in. Fails (with
// async::ErrThreadStart) when no thread can be made.
using WorkerStarter = std::function<Result<async::Worker>(async::WaitGroup&, std::function<void()>)>;

class Spooler {
 public:
  // `store` and `fs` must outlive the spooler; `fs` null means the operating
  // system, `start` null a plain async::Worker.
  explicit Spooler(Store& store, SpoolFileSystem* fs = nullptr, WorkerStarter start = nullptr)
      : store_(store), fs_(fs != nullptr ? *fs : DefaultFileSystem()), start_(start != nullptr ? std::move(start) : startWorker) {}
  // Stops and joins the flush worker.
  ~Spooler() { Stop(); }
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  // Keeps a copy of `config` when it is valid; otherwise returns the
  // validation error and keeps the previous one.
  Error Configure(std::optional<Config> config);
  // Starts the flush worker in `wg`, cancelled with `stop` or Stop. Starts
  // nothing and succeeds when the configuration says is_disabled. When no
  // thread can be created it returns an error and nothing is registered.
  Error Start(std::stop_token stop, async::WaitGroup& wg);
  // Start's steps without the flush worker (the configuration's checks, its
  // debug lines, the removal of leftover temporary files), for a caller whose
  // own timer calls FlushNow every FlushInterval(); a running worker is
  // stopped. Stop then logs the end as the worker does when it leaves.
  Error StartWithoutWorker();
  // Cancels the flush worker, if one was started, and waits for its end (a
  // flush in progress completes first).
  void Stop();
  // Stop, waiting at most `patience` for a flush in progress. A flush that
  // is still running then (stuck in the file system) is left to the
  // process's end, with a warning; false then. Its temporary file is removed
  // by the next start.
  bool StopWithin(std::chrono::nanoseconds patience);

  // The period of the flushes when Start would run the flush worker (a valid
  // configuration that is not is_disabled): the configured flush interval, or
  // kDefaultFlushInterval for 0 or less. Empty when nothing is to be flushed.
  std::optional<std::chrono::nanoseconds> FlushInterval();
  // One flush and the logging of its result: exactly the step the flush
  // worker calls every interval (the same files, warnings and lines). From
  // any thread; flushes take turns.
  void FlushNow();

  // The configured service name, or kServicePlaceholder.
  std::string GetService();
  // The configured aggregation interval when set, else one minute.
  std::chrono::nanoseconds GetAggregationInterval();
  bool IsConfigured();
  // Stops the worker and forgets the configuration.
  void Reset();

 private:
  // Tests drive single flushes through it.
  friend struct SpoolerTestAccess;

  // The flush worker's steps: one flush (the metrics file, then, when that
  // succeeded, the stats file), and the logging of its result (an error text
  // at error level once, then at debug level while it repeats).
  Error flush();
  void logErrorIfNeeded(const Error& err);

  bool isConfigured() const;  // lock_ held
  // A copy of the configuration when it is valid; lock_ taken briefly.
  std::optional<Config> validConfig();
  std::chrono::nanoseconds getFlushInterval() const;
  // Logs the defaults in force but the spool directory; lock_ held.
  void logConfig();
  // The file-system steps of a start, stepLock_ held: the first choice of
  // spool directory (logged), and the removal of what earlier flushes,
  // killed between creating and removing their temporary files, left in the
  // temporary directory: only files of this service's own naming
  // (RemoveTempFiles).
  void prepareFiles(const Config& config);
  void run(std::shared_ptr<async::CancelContext> cancel, std::chrono::nanoseconds period);
  static Result<async::Worker> startWorker(async::WaitGroup& wg, std::function<void()> fn) {
    return async::Worker::Start(wg, std::move(fn), "spool flush");
  }
  // Cancels the worker and takes its thread out, to be joined without lock_.
  async::Worker cancelLocked();
  // Start's steps before the worker, lock_ held: `flushes` false when the
  // configuration says is_disabled.
  Error beginLocked(bool& flushes);
  // Start and StartWithoutWorker: their checks and lines, then the worker
  // when `withWorker`.
  Error start(std::stop_token stop, async::WaitGroup* wg, bool withWorker);

  // The configured directory unless it is missing, else the Checkmk default.
  static std::string getSpoolDirectory(const Config& config);
  // getSpoolDirectory, remembered as the directory in use; stepLock_ held.
  // The first choice logs "Using default spool directory <dir>" at debug
  // level when the default is taken, and a warning of its own when a
  // configured directory is missing. A later change is logged once at
  // warning level, naming the directory now written to (and the configured
  // one when it is missing).
  std::string useSpoolDirectory(const Config& config);
  // The spool files of `config` in `directory`, one choice for both files
  // of a flush; stepLock_ held, no other lock.
  Error flushMetrics(const Config& config, const std::string& directory);
  Error flushStats(const Config& config, const std::string& directory);

  Store& store_;
  SpoolFileSystem& fs_;
  const WorkerStarter start_;
  // Held for a whole flush step (the flush and the logging of its result)
  // and for a start's file-system steps; never taken by a recording call.
  std::mutex stepLock_;
  std::mutex lock_;  // the state lock: never held across a file-system call
  std::optional<Config> config_;                    // guarded by lock_; only a valid one
  std::shared_ptr<async::CancelContext> cancel_;    // guarded by lock_
  async::Worker worker_;                            // guarded by lock_
  // The worker leaves it when its loop ends, before its thread is joined.
  std::shared_ptr<async::WaitGroup> running_;       // guarded by lock_
  bool startedWithoutWorker_ = false;               // guarded by lock_; StartWithoutWorker until Stop
  std::string spoolDirectory_;  // guarded by stepLock_; the spool directory in use, empty before the first choice
  std::string previousError_;  // guarded by stepLock_; the last flush error logged at error level
};

}  // namespace kestrel::chainmonitoring
