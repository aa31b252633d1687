#include "chainmonitoring/chainmonitoring.h"

#include <atomic>

#include "chainmonitoring/spooler.h"
#include "chainmonitoring/store.h"

namespace kestrel::chainmonitoring {

// The store and the spooler are never destroyed: detached workers and late
// recording calls may still reach them while the process exits.
Store& StoreInstance() {
  static Store* const store = new Store();
  return *store;
}

namespace {

Spooler& spoolerInstance() {
  static Spooler* const spooler = new Spooler(StoreInstance());
  return *spooler;
}

// Counts the changes after which a recorder must look its metric up again:
// a new configuration (another check name, another window) or an emptied
// store. Starts at 1, so that 0 means "never looked up".
std::atomic<uint64_t> generation{1};

}  // namespace

std::shared_ptr<RateMetric> Rate(std::string_view title, std::string_view subtitle) {
  return RateWithCheck(spoolerInstance().GetService(), title, subtitle);
}

std::shared_ptr<RateMetric> RateWithCheck(std::string_view check, std::string_view title, std::string_view subtitle) {
  return StoreInstance().Rate(check, title, subtitle);
}

std::shared_ptr<HistogramMetric> Histogram(std::string_view title) {
  return HistogramWithCheck(spoolerInstance().GetService(), title);
}

std::shared_ptr<HistogramMetric> HistogramWithCheck(std::string_view check, std::string_view title) {
  return StoreInstance().Histogram(check, title, spoolerInstance().GetAggregationInterval());
}

Error Configure(std::optional<Config> config) {
  Error err = spoolerInstance().Configure(std::move(config));
  generation.fetch_add(1, std::memory_order_acq_rel);
  return err;
}
Error Start(std::stop_token stop, async::WaitGroup& wg) { return spoolerInstance().Start(std::move(stop), wg); }
Error StartWithoutWorker() { return spoolerInstance().StartWithoutWorker(); }
void Stop() { spoolerInstance().Stop(); }
bool StopWithin(std::chrono::nanoseconds patience) { return spoolerInstance().StopWithin(patience); }
std::optional<std::chrono::nanoseconds> FlushInterval() { return spoolerInstance().FlushInterval(); }
void FlushNow() { spoolerInstance().FlushNow(); }
std::string GetService() { return spoolerInstance().GetService(); }
std::chrono::nanoseconds GetAggregationInterval() { return spoolerInstance().GetAggregationInterval(); }

void ResetForTesting() {
  spoolerInstance().Reset();
  StoreInstance().Reset();
  generation.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

// The metric a recorder holds, looked up again with `find` when it has none
// or the generation moved on since its lookup.
template <typename Kind, typename Find>
Kind* held(std::shared_ptr<Kind>& metric, uint64_t& lookedUpAt, Find find) {
  const uint64_t now = generation.load(std::memory_order_acquire);
  if (now != lookedUpAt || !metric) {
    metric = find();
    lookedUpAt = now;
  }
  return metric.get();
}

}  // namespace

RateMetric* RateRecorder::get() {
  return held(metric_, generation_, [this] { return Rate(title_, subtitle_); });
}

HistogramMetric* HistogramRecorder::get() {
  return held(metric_, generation_, [this] { return Histogram(title_); });
}

}  // namespace kestrel::chainmonitoring
