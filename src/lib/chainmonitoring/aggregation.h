// The statistics of a histogram's window.
#pragma once

#include <vector>

#include "chainmonitoring/metrics_units.h"

namespace kestrel::chainmonitoring {

// One statistic of `values` (taken by value: Median and P95 sort their copy).
// 0 for an empty list or an aggregate outside the enumeration.
//   Avg     the sum in order divided by the number
//   Median  the middle value, or the mean of the two middle values
//   P95     k = 0.95 * n: s(k) when k is whole, else the mean of s(floor k) and
//           s(floor k + 1), with s(1..n) sorted ascending; one value is itself
//   Max     the largest value (a running maximum replaced only when exceeded)
//   Count   the number of values
double ComputeAggregate(Aggregate a, std::vector<double> values);

}  // namespace kestrel::chainmonitoring
