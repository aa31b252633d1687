/*
 * Adds to a rate's count without a lock and builds new rates once both name parts pass validation.
 */
#include "chainmonitoring/metrics_rate.h"

#include <limits>
#include <string>

namespace kestrel::chainmonitoring {

uint64_t AddWithOverflow(uint64_t left, uint64_t right) noexcept {
  // Tested before adding, since unsigned sums wrap: the maximum plus 1 gives 0.
  if (right != 0 && left > std::numeric_limits<uint64_t>::max() - right) return 0;
  return left + right;
}

void RateMetric::IncrementBy(int64_t n) {
  if (n < 0) return;
  uint64_t value = value_.load(std::memory_order_relaxed);
  // A failed exchange reloads value, so the sum is recomputed and no concurrent increment is lost.
  while (!value_.compare_exchange_weak(value, AddWithOverflow(value, static_cast<uint64_t>(n)),
                                       std::memory_order_release, std::memory_order_relaxed)) {
  }
  valueSet_.store(true, std::memory_order_release);
}

Result<std::shared_ptr<RateMetric>> NewRate(std::string_view title, std::string_view subtitle) {
  if (Error err = ValidateNames(title, subtitle)) return std::unexpected(err);
  return std::shared_ptr<RateMetric>(new RateMetric(std::string(title), std::string(subtitle), MetricType::Rate));
}

}  // namespace kestrel::chainmonitoring
