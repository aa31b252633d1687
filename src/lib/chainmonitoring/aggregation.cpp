#include "chainmonitoring/aggregation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kestrel::chainmonitoring {
namespace {

// Ascending, NaN last: a strict weak order even when a NaN was appended, which
// std::sort needs to stay inside the list.
void sortAscending(std::vector<double>& values) {
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double median(std::vector<double> values) {
  sortAscending(values);
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile95(std::vector<double> values) {
  const std::size_t n = values.size();
  if (n == 1) return values[0];
  sortAscending(values);
  const double k = (95.0 / 100.0) * static_cast<double>(n);
  // s(i) is values[i - 1]; for n >= 2, 1.9 <= k < n, so both neighbours exist.
  const auto whole = static_cast<std::size_t>(std::floor(k));
  if (k == std::floor(k)) return values[whole - 1];
  return (values[whole - 1] + values[whole]) / 2;
}

double maximum(const std::vector<double>& values) {
  double max = values[0];
  for (double v : values) {
    if (v > max) max = v;
  }
  return max;
}

}  // namespace

double ComputeAggregate(Aggregate a, std::vector<double> values) {
  if (values.empty()) return 0;
  switch (a) {
    case Aggregate::Avg: return mean(values);
    case Aggregate::Median: return median(std::move(values));
    case Aggregate::P95: return percentile95(std::move(values));
    case Aggregate::Max: return maximum(values);
    case Aggregate::Count: return static_cast<double>(values.size());
  }
  return 0;
}

}  // namespace kestrel::chainmonitoring
