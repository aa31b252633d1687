// The statistics of a histogram's window.
#pragma once

#include <span>
#include <vector>

#include "chainmonitoring/metrics_units.h"

namespace kestrel::chainmonitoring {

// The four statistics of a window that a histogram renders as gauges.
struct WindowStatistics {
  double avg = 0;
  double median = 0;
  double p95 = 0;
  double max = 0;

  // The statistic of `a`; 0 for Count and for a value outside the enumeration.
  double Of(Aggregate a) const noexcept;
};

// All four statistics of `values` (oldest first), each 0 for an empty window.
// `values` is reordered: the median and the percentile are selected in place
// (nth_element) rather than sorted, with the same results as a sort.
//   Avg     the sum in order divided by the number
//   Median  the middle value, or the mean of the two middle values
//   P95     k = 0.95 * n: s(k) when k is whole, else the mean of s(floor k) and
//           s(floor k + 1), with s(1..n) sorted ascending; one value is itself
//   Max     the largest value (a running maximum replaced only when exceeded)
WindowStatistics ComputeStatistics(std::span<double> values);

// One statistic of `values`; Count is their number. 0 for an empty list or
// an aggregate outside the enumeration.
double ComputeAggregate(Aggregate a, std::vector<double> values);

}  // namespace kestrel::chainmonitoring
