// RateMetric: a running count, written as a rate line.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "chainmonitoring/metrics.h"

namespace kestrel::chainmonitoring {

// Thread-safe: any thread may increment while the flush worker renders it.
class RateMetric final : public GenericMetric<uint64_t>, public Counter {
 public:
  // Adds n; a negative n changes nothing. A count that would pass the largest
  // 64-bit value restarts at 0 and this increment is dropped.
  void IncrementBy(int64_t n) override;
  void Increment() override { IncrementBy(1); }

  // Each sets its field only while it is unset; for the creator, before the
  // metric is shared.
  RateMetric& WithUnit(Unit unit) noexcept {
    setUnit(unit);
    return *this;
  }
  RateMetric& WithRate(UnitRate rate) noexcept {
    setRate(rate);
    return *this;
  }

 private:
  friend Result<std::shared_ptr<RateMetric>> NewRate(std::string_view title, std::string_view subtitle);
  using GenericMetric<uint64_t>::GenericMetric;
};

// left + right, or 0 when the sum would pass the largest 64-bit value.
uint64_t AddWithOverflow(uint64_t left, uint64_t right) noexcept;

// A new unset rate named title (and subtitle, when not empty), or ErrInvalidTitle.
Result<std::shared_ptr<RateMetric>> NewRate(std::string_view title, std::string_view subtitle);

}  // namespace kestrel::chainmonitoring
