// Store: every metric of the process, grouped by check (the Checkmk service
// the metrics belong to). Lookups create a metric on first use, so code
// anywhere can record without setting anything up.
//
// Thread-safe. Lock order, outermost first: metricsLock_, statsLock_, a
// metric's own lock. A walk holds its collection's lock only to copy the
// list of entries; its callback runs without it, so a lookup on another
// thread never waits for a walk's callbacks (a flush's rendering and file
// writes), and the callback may call back into the store.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chainmonitoring/metrics_histogram.h"
#include "chainmonitoring/metrics_rate.h"
#include "errors/error.h"

namespace kestrel::chainmonitoring {

class Store {
 public:
  // Called for each entry of a walk; returns an error value or none.
  using Visitor = std::function<Error(const std::string& check, Identifiable& entry)>;

  // `now` is the clock of the histograms it creates; null means the steady clock.
  explicit Store(HistogramMetric::NowFunc now = nullptr) : now_(now) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Empties both collections. Metrics already handed out stay usable but are
  // no longer written.
  void Reset();

  // The rate metric named title (and subtitle, when not empty) under `check`,
  // created on first use; none when the name breaks the name rule (logged) or
  // another kind holds the name with the rate type (silent).
  std::shared_ptr<RateMetric> Rate(std::string_view check, std::string_view title, std::string_view subtitle);
  // The histogram named title under `check`, created with `interval` on first
  // use (a found one keeps its own interval); none as for Rate.
  std::shared_ptr<HistogramMetric> Histogram(std::string_view check, std::string_view title,
                                             std::chrono::nanoseconds interval);

  // Call f(check, entry) for every entry held when the walk began: checks in
  // no fixed order, entries sorted by GetTitle() in byte order (stable). The
  // result joins the errors of all failed calls, one text per line in call
  // order; none when none failed.
  Error ForEachMetric(const Visitor& f);
  Error ForEachStat(const Visitor& f);

 private:
  struct Entry {
    std::shared_ptr<Identifiable> variable;
    // Copies of the variable's fixed identity, so that lookups allocate nothing.
    std::vector<std::string> identifier;
    MetricType type;
    std::string title;
  };
  using Collection = std::map<std::string, std::vector<Entry>, std::less<>>;

  // The entry whose identifier equals the non-empty `titles` (first part
  // always kept) and whose type is `metricType`, or null; metricsLock_ held.
  const Entry* findMetric(std::string_view check, MetricType metricType, std::string_view title,
                          std::string_view subtitle) const;
  // Appends under `check` and keeps the list sorted; metricsLock_ held.
  void addVariable(std::string_view check, std::shared_ptr<Identifiable> variable);
  // The stored entry of that name and type, or a new one made by `create`
  // (logged), all under one hold of metricsLock_.
  template <typename Kind, typename Create>
  std::shared_ptr<Kind> findOrAdd(std::string_view check, MetricType metricType, std::string_view title,
                                  std::string_view subtitle, std::string_view kindName, Create create);
  struct Item {
    std::string check;
    std::shared_ptr<Identifiable> variable;
  };
  // The entries of `collection`, copied under `lock`.
  static std::vector<Item> snapshot(std::mutex& lock, const Collection& collection);
  static Error walk(const std::vector<Item>& items, const Visitor& f);

  const HistogramMetric::NowFunc now_;
  std::mutex metricsLock_;
  Collection metrics_;  // guarded by metricsLock_
  std::mutex statsLock_;
  Collection stats_;  // guarded by statsLock_; nothing in this service adds stats
};

}  // namespace kestrel::chainmonitoring
