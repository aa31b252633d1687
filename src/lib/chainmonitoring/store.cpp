/*
 * Finds or creates metrics in sorted per-check lists and hands them out as shared pointers. Rate
 * and Histogram go through findOrAdd, which searches with findMetric and, on a miss, builds the
 * metric and files it with addVariable. Search and insertion share one hold of the lock, so two
 * threads asking for the same new name get the same object. A walk copies the entries with
 * snapshot, then calls the visitor after the collection's lock is released.
 */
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
  // The map's transparent comparator lets a string_view be looked up without building a string.
  const auto list = metrics_.find(check);
  if (list == metrics_.end()) return nullptr;
  // The wanted identifier is [title] or [title, subtitle]: the identifier a
  // metric of that name reports. An empty title is kept, so a metric with an
  // empty title is found again rather than added anew at every request.
  const std::size_t size = subtitle.empty() ? 1 : 2;
  for (const Entry& entry : list->second) {
    // The size test comes first, so identifier[1] is read only when it exists; title "A" without a
    // subtitle does not match ["A", "B"].
    if (entry.type != metricType || entry.identifier.size() != size) continue;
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
  // With titles A, B, B, C a new B goes in at index 3, after its equals and before C.
  const auto at = std::upper_bound(entries.begin(), entries.end(), entry.title,
                                   [](const std::string& title, const Entry& e) { return title < e.title; });
  entries.insert(at, std::move(entry));
}

template <typename Kind, typename Create>
std::shared_ptr<Kind> Store::findOrAdd(std::string_view check, MetricType metricType, std::string_view title,
                                       std::string_view subtitle, std::string_view kindName, Create create) {
  std::lock_guard hold(metricsLock_);
  if (const Entry* found = findMetric(check, metricType, title, subtitle)) {
    // Null still ends the search here, so the name is not added a second time.
    return std::dynamic_pointer_cast<Kind>(found->variable);  // null for another kind
  }
  // Runs with metricsLock_ held, so `create` must not call back into the store: the mutex is not
  // recursive.
  Result<std::shared_ptr<Kind>> created = create();
  if (!created) {
    internal::Logf(logging::Level::kError, created.error(), "Cannot add Chain Monitoring {} metric", kindName);
    return nullptr;
  }
  addVariable(check, *created);
  internal::Logf(logging::Level::kDebug, "Added Chain Monitoring {} metric {}", kindName, (*created)->GetTitle());
  return std::move(*created);
}

std::shared_ptr<RateMetric> Store::Rate(std::string_view check, std::string_view title, std::string_view subtitle) {
  return findOrAdd<RateMetric>(check, MetricType::Rate, title, subtitle, "rate",
                               [&] { return NewRate(title, subtitle); });
}

std::shared_ptr<HistogramMetric> Store::Histogram(std::string_view check, std::string_view title,
                                                  std::chrono::nanoseconds interval) {
  return findOrAdd<HistogramMetric>(check, MetricType::Histogram, title, {}, "histogram",
                                    [&] { return NewHistogram(title, interval, now_); });
}

std::vector<Store::Item> Store::snapshot(std::mutex& lock, const Collection& collection) {
  std::vector<Item> items;
  std::lock_guard hold(lock);
  std::size_t n = 0;
  for (const auto& [check, entries] : collection) n += entries.size();
  items.reserve(n);
  for (const auto& [check, entries] : collection) {
    // The copied pointer keeps the metric alive for the visitor even if Reset empties the
    // collection during the walk.
    for (const Entry& entry : entries) items.push_back({check, entry.variable});
  }
  return items;
}

Error Store::walk(const std::vector<Item>& items, const Visitor& f) {
  std::string joined;
  bool failed = false;
  for (const Item& item : items) {
    Error err = f(item.check, *item.variable);
    if (!err) continue;
    // A failure does not stop the walk; errors "a" and "b" become "a", a newline, "b".
    if (failed) joined += '\n';
    joined += err.Text();
    failed = true;
  }
  return failed ? Error::New(std::move(joined)) : Error();
}

// metrics_ goes by reference and is read only once snapshot holds the lock.
Error Store::ForEachMetric(const Visitor& f) { return walk(snapshot(metricsLock_, metrics_), f); }

Error Store::ForEachStat(const Visitor& f) { return walk(snapshot(statsLock_, stats_), f); }

}  // namespace kestrel::chainmonitoring
