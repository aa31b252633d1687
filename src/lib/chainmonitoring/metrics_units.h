// The enumerations shared by every chain-monitoring metric. Their texts are
// written into the spool files exactly as returned, case included.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kestrel::chainmonitoring {

enum class MetricType : int {
  Unknown = 0,
  Gauge = 1,
  Rate = 2,
  String = 3,
  State = 4,
  Timestamp = 5,
  Histogram = 6,
  Stats = 7,
};

enum class Unit : int {
  None = 0,
  Bits = 1,
  Bytes = 2,
  Kilobits = 3,
  Kilobytes = 4,
  Megabits = 5,
  Megabytes = 6,
  Gigabits = 7,
  Gigabytes = 8,
  Seconds = 9,
  Milliseconds = 10,
  Minutes = 11,
};

enum class UnitRate : int { None = 0, PerSecond = 1, PerMinute = 2, PerHour = 3 };

// The statistics a histogram renders, in the order of its lines.
enum class Aggregate : int { Avg = 0, Median = 1, P95 = 2, Max = 3, Count = 4 };
inline constexpr int kAggregateCount = 5;

// Each returns the text at the value's index; a value outside its table gives
// the empty text (and Duration one minute).
std::string_view String(MetricType t) noexcept;
std::string_view String(Unit u) noexcept;
std::string_view String(UnitRate r) noexcept;
std::string_view String(Aggregate a) noexcept;
// The length of one period; UnitRate::None counts as one minute.
std::chrono::nanoseconds Duration(UnitRate r) noexcept;

}  // namespace kestrel::chainmonitoring
