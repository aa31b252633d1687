// HistogramMetric: time-stamped samples of one quantity over a sliding
// window, rendered as five lines: Avg, Median, P95 and Max of the window as
// gauges in the histogram's unit, and the total number of samples ever
// appended as a per-minute rate.
//
// Thread-safe: Append may run on any thread while the flush worker renders.
// The lock is held only to append, to drop expired samples and to copy the
// window's values; the statistics are computed on the copy, outside it.
// Memory: 16 bytes per sample of one window (SampleQueue); Append drops the
// expired front, so the window never holds more.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chainmonitoring/metrics.h"
#include "chainmonitoring/sample_queue.h"

namespace kestrel::chainmonitoring {

class CompositeMetric : public Identifiable, public Marshaler {
 public:
  virtual void Append(double value) = 0;
  virtual std::vector<double> GetValues() = 0;
};

class HistogramMetric final : public CompositeMetric {
 public:
  using Clock = SampleQueue::Clock;
  // The clock of the samples; tests inject their own.
  using NowFunc = Clock::time_point (*)();

  // Records one sample at the current time.
  void Append(double value) override;
  // The same, setting the unit while none is set (WithUnit) under the same
  // lock: what a recorder does at every sample.
  void Append(double value, Unit unit);
  // The values of the samples strictly younger than the interval, oldest
  // first, after dropping the others.
  std::vector<double> GetValues() override;

  std::vector<std::string> GetIdentifier() const override { return {title_}; }
  MetricType GetMetricType() const override { return MetricType::Histogram; }
  std::string GetTitle() const override { return title_; }
  std::chrono::nanoseconds GetInterval() const noexcept { return interval_; }

  // Sets the unit only while none is set; returns the histogram itself.
  HistogramMetric& WithUnit(Unit unit);

  // Always five lines, in the order Avg, Median, P95, Max, Count.
  std::vector<std::string> MarshalLines() override;

 private:
  friend Result<std::shared_ptr<HistogramMetric>> NewHistogram(std::string_view title,
                                                               std::chrono::nanoseconds interval, NowFunc now);
  HistogramMetric(std::string title, std::chrono::nanoseconds interval, NowFunc now)
      : title_(std::move(title)), interval_(interval), now_(now) {}

  // Drops the samples at or before now - interval_; lock_ held.
  void removeExpiredValues(Clock::time_point now);
  static void traceExpired(const SampleQueue::Sample& sample, Clock::time_point now);
  // The five derived metrics, in Aggregate order.
  std::vector<std::shared_ptr<Marshaler>> getMetrics();

  const std::string title_;
  const std::chrono::nanoseconds interval_;
  const NowFunc now_;
  std::mutex lock_;
  Unit unit_ = Unit::None;        // guarded by lock_
  SampleQueue values_;            // guarded by lock_; in order of appending
  uint64_t count_ = 0;            // guarded by lock_; samples ever appended
};

// A new empty histogram over a window of `interval`, or ErrInvalidTitle.
// `now` defaults to the steady clock.
Result<std::shared_ptr<HistogramMetric>> NewHistogram(std::string_view title, std::chrono::nanoseconds interval,
                                                      HistogramMetric::NowFunc now = nullptr);

}  // namespace kestrel::chainmonitoring
