#include "chainmonitoring/aggregation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kestrel::chainmonitoring {
namespace {

// Ascending, NaN last: a strict weak order even when a NaN was appended, which
// the selection needs to stay inside the list.
bool ascending(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// s(i + 1) of the sorted values, the i-th smallest counted from 0; the values
// before it end up not greater, those after it not smaller.
double select(std::span<double> values, std::size_t i) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end(), ascending);
  return values[i];
}

// s(i + 1) when s(i + 2) has just been selected: the greatest value before it.
double greatestBefore(std::span<double> values, std::size_t i) {
  return *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i) + 1, ascending);
}

}  // namespace

WindowStatistics ComputeStatistics(std::span<double> values) {
  WindowStatistics out;
  const std::size_t n = values.size();
  if (n == 0) return out;
  // The sum and the maximum in order of appending, before the selection
  // reorders the values.
  double sum = 0;
  double max = values[0];
  for (double v : values) {
    sum += v;
    if (v > max) max = v;
  }
  out.avg = sum / static_cast<double>(n);
  out.max = max;

  if (n % 2 == 1) {
    out.median = select(values, n / 2);
  } else {
    const double upper = select(values, n / 2);
    out.median = (greatestBefore(values, n / 2 - 1) + upper) / 2;
  }

  if (n == 1) {
    out.p95 = values[0];
  } else {
    const double k = (95.0 / 100.0) * static_cast<double>(n);
    // s(i) is the (i - 1)-th smallest; for n >= 2, 1.9 <= k < n, so both
    // neighbours exist.
    const auto whole = static_cast<std::size_t>(std::floor(k));
    if (k == std::floor(k)) {
      out.p95 = select(values, whole - 1);
    } else {
      const double upper = select(values, whole);
      out.p95 = (greatestBefore(values, whole - 1) + upper) / 2;
    }
  }
  return out;
}

double WindowStatistics::Of(Aggregate a) const noexcept {
  switch (a) {
    case Aggregate::Avg: return avg;
    case Aggregate::Median: return median;
    case Aggregate::P95: return p95;
    case Aggregate::Max: return max;
    case Aggregate::Count: break;
  }
  return 0;
}

double ComputeAggregate(Aggregate a, std::vector<double> values) {
  if (values.empty()) return 0;
  if (a == Aggregate::Count) return static_cast<double>(values.size());
  return ComputeStatistics(values).Of(a);
}

}  // namespace kestrel::chainmonitoring
