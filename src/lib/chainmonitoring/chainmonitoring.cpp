#include "chainmonitoring/chainmonitoring.h"

#include "chainmonitoring/spooler.h"
#include "chainmonitoring/store.h"

namespace kestrel::chainmonitoring {

// Never destroyed: detached workers and late recording calls may still reach
// them while the process exits.
Store& storeInstance() {
  static Store* const store = new Store();
  return *store;
}

Spooler& spoolerInstance() {
  static Spooler* const spooler = new Spooler(storeInstance());
  return *spooler;
}

std::shared_ptr<RateMetric> Rate(std::string_view title, std::string_view subtitle) {
  return RateWithCheck(spoolerInstance().GetService(), title, subtitle);
}

std::shared_ptr<RateMetric> RateWithCheck(std::string_view check, std::string_view title, std::string_view subtitle) {
  return storeInstance().Rate(check, title, subtitle);
}

std::shared_ptr<HistogramMetric> Histogram(std::string_view title) {
  return HistogramWithCheck(spoolerInstance().GetService(), title);
}

std::shared_ptr<HistogramMetric> HistogramWithCheck(std::string_view check, std::string_view title) {
  return storeInstance().Histogram(check, title, spoolerInstance().GetAggregationInterval());
}

Error Configure(const Config* config) { return spoolerInstance().Configure(config); }
Error Start(std::stop_token ctx, async::WaitGroup* wg) { return spoolerInstance().Start(std::move(ctx), wg); }
void Stop() { spoolerInstance().Stop(); }
std::string GetService() { return spoolerInstance().GetService(); }
std::chrono::nanoseconds GetAggregationInterval() { return spoolerInstance().GetAggregationInterval(); }

void ResetForTesting() {
  spoolerInstance().Reset();
  storeInstance().Reset();
}

}  // namespace kestrel::chainmonitoring
