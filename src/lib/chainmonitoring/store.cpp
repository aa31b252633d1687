#include "chainmonitoring/store.h"

#include <algorithm>

#include "chainmonitoring/log.h"

namespace kestrel::chainmonitoring {

void Store::Reset() {
  std::lock_guard metricsHold(metricsLock_);
  std::lock_guard statsHold(statsLock_);
  metrics_ = Collection();
  stats_ = Collection();
}

const Store::Entry* Store::findMetric(std::string_view check, MetricType metricType, std::string_view title,
                                      std::string_view subtitle) const {
  const auto list = metrics_.find(check);
  if (list == metrics_.end()) return nullptr;
  // The wanted identifier is [title] or [title, subtitle]: the identifier a
  // metric of that name reports. An empty title is kept, so a metric with an
  // empty title is found again rather than added anew at every request.
  const std::size_t size = subtitle.empty() ? 1 : 2;
  for (const Entry& entry : list->second) {
    if (entry.metricType != metricType || entry.identifier.size() != size) continue;
    if (entry.identifier[0] == title && (size == 1 || entry.identifier[1] == subtitle)) return &entry;
  }
  return nullptr;
}

void Store::addVariable(std::string_view check, std::shared_ptr<Identifiable> variable) {
  auto list = metrics_.find(check);
  if (list == metrics_.end()) list = metrics_.emplace(std::string(check), std::vector<Entry>()).first;
  Entry entry{variable, variable->GetIdentifier(), variable->GetMetricType(), variable->GetTitle()};
  // Inserting after every entry whose title is not greater is the stable sort
  // of the appended list.
  auto& entries = list->second;
  const auto at = std::upper_bound(entries.begin(), entries.end(), entry.title,
                                   [](const std::string& title, const Entry& e) { return title < e.title; });
  entries.insert(at, std::move(entry));
}

std::shared_ptr<RateMetric> Store::Rate(std::string_view check, std::string_view title, std::string_view subtitle) {
  std::lock_guard hold(metricsLock_);
  if (const Entry* found = findMetric(check, MetricType::Rate, title, subtitle)) {
    return std::dynamic_pointer_cast<RateMetric>(found->variable);
  }
  auto created = NewRate(title, subtitle);
  if (!created) {
    internal::Logf(logging::Level::kError, created.error(), "Cannot add Chain Monitoring rate metric");
    return nullptr;
  }
  std::shared_ptr<RateMetric> metric = std::move(*created);
  addVariable(check, metric);
  internal::Logf(logging::Level::kDebug, "Added Chain Monitoring rate metric {}", metric->GetTitle());
  return metric;
}

std::shared_ptr<HistogramMetric> Store::Histogram(std::string_view check, std::string_view title,
                                                  std::chrono::nanoseconds interval) {
  std::lock_guard hold(metricsLock_);
  if (const Entry* found = findMetric(check, MetricType::Histogram, title, {})) {
    return std::dynamic_pointer_cast<HistogramMetric>(found->variable);
  }
  auto created = NewHistogram(title, interval, now_);
  if (!created) {
    internal::Logf(logging::Level::kError, created.error(), "Cannot add Chain Monitoring histogram metric");
    return nullptr;
  }
  std::shared_ptr<HistogramMetric> histogram = std::move(*created);
  addVariable(check, histogram);
  internal::Logf(logging::Level::kDebug, "Added Chain Monitoring histogram metric {}", histogram->GetTitle());
  return histogram;
}

Error Store::walk(const Collection& collection, const Visitor& f) {
  std::string joined;
  bool failed = false;
  for (const auto& [check, entries] : collection) {
    for (const Entry& entry : entries) {
      Error err = f(check, *entry.variable);
      if (!err) continue;
      if (failed) joined += '\n';
      joined += err.Text();
      failed = true;
    }
  }
  return failed ? Error::New(std::move(joined)) : Error();
}

Error Store::ForEachMetric(const Visitor& f) {
  std::lock_guard hold(metricsLock_);
  return walk(metrics_, f);
}

Error Store::ForEachStat(const Visitor& f) {
  std::lock_guard hold(statsLock_);
  return walk(stats_, f);
}

}  // namespace kestrel::chainmonitoring
