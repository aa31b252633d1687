// Chain monitoring: the service's own metrics, held in one process-wide store
// and written every flush interval into Checkmk spool files by one
// process-wide spooler.
//
// Recording from anywhere, any thread:
//   if (auto rate = chainmonitoring::Rate("FromRS_NVR", "diag_received_ok")) rate->IncrementBy(1);
//   if (auto h = chainmonitoring::Histogram("ToKAVO_Kestrel_2xx")) h->WithUnit(Unit::Milliseconds).Append(ms);
// A recording call finds the metric or creates it on first use; it returns
// null for a name that breaks the name rule (logged), and callers then record
// nothing. It never fails the caller and never waits for a flush's files.
//
// Code that records often (a frame, a request) holds a recorder instead, which
// looks the metric up once and then records into it directly:
//   chainmonitoring::RateRecorder received_{"FromRS_NVR", "diag_received_ok"};
//   received_.IncrementBy(1);
//
// The entry, at start-up and shutdown:
//   if (Error err = chainmonitoring::Configure(cfg.ChainMonitoring)) ...fatal...
//   if (Error err = chainmonitoring::Start(workers.Token(), workersWg)) ...warn, go on...
//   ...cancel the workers, wait for them...
//   chainmonitoring::Stop();
// or, with the flushes run by a timer of the caller's own instead of the
// flush worker:
//   if (Error err = chainmonitoring::StartWithoutWorker()) ...warn, go on...
//   if (auto period = chainmonitoring::FlushInterval()) ...every *period: chainmonitoring::FlushNow()...
//   ...stop the timer...
//   chainmonitoring::Stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "async/wait_group.h"
#include "chainmonitoring/config.h"
#include "chainmonitoring/metrics_histogram.h"
#include "chainmonitoring/metrics_rate.h"
#include "chainmonitoring/metrics_units.h"
#include "errors/error.h"

namespace kestrel::chainmonitoring {

class Store;

// The process-wide store behind the calls below; it lives until the process
// ends. Its walks show what the recording calls have filed.
Store& StoreInstance();

// The rate metric named title (and subtitle, when not empty) under the
// spooler's service name, or under "{{.Service}}" while it has no valid
// configuration.
std::shared_ptr<RateMetric> Rate(std::string_view title, std::string_view subtitle);
std::shared_ptr<RateMetric> RateWithCheck(std::string_view check, std::string_view title, std::string_view subtitle);
// The histogram named title, created with the spooler's aggregation interval.
std::shared_ptr<HistogramMetric> Histogram(std::string_view title);
std::shared_ptr<HistogramMetric> HistogramWithCheck(std::string_view check, std::string_view title);

// The process-wide spooler's operations (see spooler.h). `config` is copied;
// an absent section is the error "config cannot be nil".
Error Configure(std::optional<Config> config);
Error Start(std::stop_token stop, async::WaitGroup& wg);
Error StartWithoutWorker();
// Stops the flush worker; the store and its metrics stay.
void Stop();
// Stop, waiting at most `patience` for a flush in progress; one stuck in the
// file system is left to the process's end, with a warning (false).
bool StopWithin(std::chrono::nanoseconds patience);
// The period of the flushes, empty when nothing is to be flushed (no valid
// configuration, or is_disabled).
std::optional<std::chrono::nanoseconds> FlushInterval();
// One flush and the logging of its result: what the flush worker calls every
// interval (the same spool files, warnings and log lines). It writes files:
// it takes as long as the disk does.
void FlushNow();
std::string GetService();
std::chrono::nanoseconds GetAggregationInterval();

// A metric found by name on first use and held from then on, so that
// recording into it takes only the metric's own lock: neither the store's nor
// the spooler's, and no lookup by name. It looks the metric up again after
// Configure or ResetForTesting, so it files where Rate and Histogram would
// file at that moment. While the metric cannot be had (a name that breaks the
// name rule), every use tries again, as the recording calls do. Not
// thread-safe: one owner, one thread.
class RateRecorder {
 public:
  RateRecorder(std::string_view title, std::string_view subtitle) : title_(title), subtitle_(subtitle) {}
  void IncrementBy(int64_t n) {
    if (RateMetric* rate = get()) rate->IncrementBy(n);
  }

 private:
  RateMetric* get();

  const std::string title_;
  const std::string subtitle_;
  std::shared_ptr<RateMetric> metric_;
  uint64_t generation_ = 0;  // of the lookup that found metric_; 0: none yet
};

class HistogramRecorder {
 public:
  explicit HistogramRecorder(std::string_view title) : title_(title) {}
  const std::string& Title() const noexcept { return title_; }
  // Sets the unit while the histogram has none, and appends `value`.
  void Append(double value, Unit unit) {
    if (HistogramMetric* histogram = get()) histogram->Append(value, unit);
  }

 private:
  HistogramMetric* get();

  const std::string title_;
  std::shared_ptr<HistogramMetric> metric_;
  uint64_t generation_ = 0;
};

// For tests: empties the store and returns the spooler to its unconfigured
// state (cancelling a running worker). Not for production code.
void ResetForTesting();

}  // namespace kestrel::chainmonitoring
