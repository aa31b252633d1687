#include "chainmonitoring/metrics_histogram.h"

#include <fmt/format.h>

#include <algorithm>

#include "chainmonitoring/aggregation.h"
#include "chainmonitoring/log.h"
#include "chainmonitoring/metrics_rate.h"
#include "chainmonitoring/util.h"

namespace kestrel::chainmonitoring {
namespace {

// The wall-clock text, in UTC, of a steady-clock sample time, for trace messages.
std::string wallText(HistogramMetric::Clock::time_point t, HistogramMetric::Clock::time_point now) {
  const auto wall = std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(now - t);
  return GetChainMonitoringTimestamp(wall) + " +0000 UTC";
}

}  // namespace

Result<std::shared_ptr<HistogramMetric>> NewHistogram(std::string_view title, std::chrono::nanoseconds interval,
                                                      HistogramMetric::NowFunc now) {
  if (!IsValidName(title)) return std::unexpected(ErrInvalidTitle);
  return std::shared_ptr<HistogramMetric>(
      new HistogramMetric(std::string(title), interval, now != nullptr ? now : &HistogramMetric::Clock::now));
}

void HistogramMetric::traceExpired(const TimeValue& sample, Clock::time_point now) {
  LogSink& log = internal::PackageLog();
  if (log.Enabled(logging::Level::kTrace)) {
    log.Write(logging::Level::kTrace, fmt::format("Removing expired value measured at {}", wallText(sample.Time, now)),
              {});
  }
}

void HistogramMetric::removeExpiredValues() {
  const Clock::time_point now = now_();
  const Clock::time_point cutoff = now - interval_;
  std::erase_if(values_, [&](const TimeValue& sample) {
    if (sample.Time > cutoff) return false;
    traceExpired(sample, now);
    return true;
  });
}

void HistogramMetric::Append(double value) {
  const Clock::time_point now = now_();
  std::lock_guard hold(lock_);
  values_.push_back(TimeValue{now, value});
  ++count_;
  // Samples arrive in time order: drop the expired front here too, so that the
  // list stays within one window even when no flush reads it.
  const Clock::time_point cutoff = now - interval_;
  while (!values_.empty() && values_.front().Time <= cutoff) {
    traceExpired(values_.front(), now);
    values_.pop_front();
  }
}

std::vector<double> HistogramMetric::GetValues() {
  std::lock_guard hold(lock_);
  removeExpiredValues();
  std::vector<double> out;
  out.reserve(values_.size());
  for (const TimeValue& sample : values_) out.push_back(sample.Value);
  return out;
}

HistogramMetric& HistogramMetric::WithUnit(Unit unit) {
  std::lock_guard hold(lock_);
  if (unit_ == Unit::None) unit_ = unit;
  return *this;
}

std::vector<std::shared_ptr<Marshaler>> HistogramMetric::getMetrics() {
  Unit unit;
  uint64_t count;
  {
    std::lock_guard hold(lock_);
    unit = unit_;
    count = count_;
  }
  std::vector<std::shared_ptr<Marshaler>> metrics;
  metrics.reserve(kAggregateCount);
  for (int i = 0; i < kAggregateCount; ++i) {
    const auto a = static_cast<Aggregate>(i);
    if (a == Aggregate::Count) {
      // The title was checked at creation and the subtitle is fixed: cannot fail.
      auto rate = NewRate(title_, String(a)).value();
      rate->WithRate(UnitRate::PerMinute).SetValue(count);
      metrics.push_back(std::move(rate));
    } else {
      auto gauge = NewGauge(title_, String(a)).value();
      gauge->WithUnit(unit).SetValue(ComputeAggregate(a, GetValues()));
      metrics.push_back(std::move(gauge));
    }
  }
  return metrics;
}

std::vector<std::string> HistogramMetric::MarshalLines() {
  std::vector<std::string> lines;
  lines.reserve(kAggregateCount);
  for (const auto& metric : getMetrics()) {
    for (std::string& line : metric->MarshalLines()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kestrel::chainmonitoring
