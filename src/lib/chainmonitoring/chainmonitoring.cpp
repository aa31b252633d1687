#include "chainmonitoring/chainmonitoring.h"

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

Error Configure(std::optional<Config> config) { return spoolerInstance().Configure(std::move(config)); }
Error Start(std::stop_token stop, async::WaitGroup& wg) { return spoolerInstance().Start(std::move(stop), wg); }
Error StartWithoutWorker() { return spoolerInstance().StartWithoutWorker(); }
void Stop() { spoolerInstance().Stop(); }
std::optional<std::chrono::nanoseconds> FlushInterval() { return spoolerInstance().FlushInterval(); }
void FlushNow() { spoolerInstance().FlushNow(); }
std::string GetService() { return spoolerInstance().GetService(); }
std::chrono::nanoseconds GetAggregationInterval() { return spoolerInstance().GetAggregationInterval(); }

void ResetForTesting() {
  spoolerInstance().Reset();
  StoreInstance().Reset();
}

}  // namespace kestrel::chainmonitoring
