#include "chainmonitoring/metrics_histogram.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <optional>
#include <span>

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

// Room for the window's values for one rendering, made before the
// histogram's lock is taken. A large copy is mapped (and its pages populated)
// and unmapped directly: the allocator would keep the largest copy it ever
// made resident (glibc raises its mapping threshold to every mapped block it
// frees).
class ValuesCopy {
 public:
  static constexpr std::size_t kMapFrom = 64 * 1024;  // bytes

  explicit ValuesCopy(std::size_t capacity) : capacity_(capacity) {
    const std::size_t bytes = capacity * sizeof(double);
    if (bytes >= kMapFrom) {
      void* mapped =
          ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (mapped != MAP_FAILED) {
        mapped_ = static_cast<double*>(mapped);
        return;
      }
    }
    heap_.resize(capacity);
  }
  ~ValuesCopy() {
    if (mapped_ != nullptr) ::munmap(mapped_, capacity_ * sizeof(double));
  }
  ValuesCopy(const ValuesCopy&) = delete;
  ValuesCopy& operator=(const ValuesCopy&) = delete;

  std::size_t Capacity() const noexcept { return capacity_; }
  double* Data() noexcept { return mapped_ != nullptr ? mapped_ : heap_.data(); }

 private:
  std::size_t capacity_;
  double* mapped_ = nullptr;
  std::vector<double> heap_;
};

}  // namespace

Result<std::shared_ptr<HistogramMetric>> NewHistogram(std::string_view title, std::chrono::nanoseconds interval,
                                                      HistogramMetric::NowFunc now) {
  if (!IsValidName(title)) return std::unexpected(ErrInvalidTitle);
  return std::shared_ptr<HistogramMetric>(
      new HistogramMetric(std::string(title), interval, now != nullptr ? now : &HistogramMetric::Clock::now));
}

void HistogramMetric::traceExpired(const SampleQueue::Sample& sample, Clock::time_point now) {
  LogSink& log = internal::PackageLog();
  if (log.Enabled(logging::Level::kTrace)) {
    log.Write(logging::Level::kTrace, fmt::format("Removing expired value measured at {}", wallText(sample.time, now)),
              {});
  }
}

void HistogramMetric::removeExpiredValues(Clock::time_point now) {
  // Samples are appended in time order, so the expired ones are a prefix.
  const Clock::time_point cutoff = now - interval_;
  while (!values_.Empty() && values_.Front().time <= cutoff) {
    traceExpired(values_.Front(), now);
    values_.PopFront();
  }
}

void HistogramMetric::Append(double value) { Append(value, Unit::None); }

void HistogramMetric::Append(double value, Unit unit) {
  const Clock::time_point now = now_();
  std::lock_guard hold(lock_);
  if (unit_ == Unit::None) unit_ = unit;
  values_.PushBack({now, value});
  ++count_;
  // Drop the expired front here too, so that the list stays within one
  // window even when no flush reads it.
  removeExpiredValues(now);
}

std::vector<double> HistogramMetric::GetValues() {
  const Clock::time_point now = now_();
  std::lock_guard hold(lock_);
  removeExpiredValues(now);
  std::vector<double> out;
  out.reserve(values_.Size());
  values_.ForEach([&out](const SampleQueue::Sample& sample) { out.push_back(sample.value); });
  return out;
}

HistogramMetric& HistogramMetric::WithUnit(Unit unit) {
  std::lock_guard hold(lock_);
  if (unit_ == Unit::None) unit_ = unit;
  return *this;
}

std::vector<std::shared_ptr<Marshaler>> HistogramMetric::getMetrics() {
  // One copy of the window for all four statistics. Its room is made first,
  // with some to spare for samples appended meanwhile; under the lock the
  // window is only trimmed and copied, and the statistics are computed after
  // it is released, so an Append waits for a copy at most.
  std::optional<ValuesCopy> window;
  std::size_t size = 0;
  Unit unit;
  uint64_t count;
  for (std::size_t want = 0;;) {
    {
      std::lock_guard hold(lock_);
      if (window && values_.Size() <= window->Capacity()) {
        removeExpiredValues(now_());
        size = values_.Size();
        double* out = window->Data();
        values_.ForEach([&out](const SampleQueue::Sample& sample) { *out++ = sample.value; });
        unit = unit_;
        count = count_;
        break;
      }
      want = values_.Size();
    }
    window.reset();
    window.emplace(want + want / 8 + 64);
  }
  const WindowStatistics statistics = ComputeStatistics(std::span<double>(window->Data(), size));
  window.reset();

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
      gauge->WithUnit(unit).SetValue(statistics.Of(a));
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
