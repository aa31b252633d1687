/*
 * Turns the metric enumerations into their spool texts and rate periods by table lookup; every
 * conversion goes through one bounds-checked helper.
 */
#include "chainmonitoring/metrics_units.h"

#include <array>
#include <cstddef>

namespace kestrel::chainmonitoring {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 8> kMetricTypeStrings = {
    "unknown", "gauge", "rate", "string", "state", "timestamp", "histogram", "stats"};
// Entries stand in enumerator order, since the value is the index: Unit::Milliseconds is 10 and
// finds "ms". A new enumerator needs its entry at the same position.
constexpr std::array<std::string_view, 12> kUnitStrings = {"",  "b",  "B",  "Kb", "kB", "Mb",
                                                           "MB", "Gb", "GB", "S",  "ms", "Min"};
constexpr std::array<std::string_view, 4> kUnitRateStrings = {"", "/s", "/m", "/h"};
constexpr std::array<std::chrono::nanoseconds, 4> kUnitRateDurations = {1min, 1s, 1min, 1h};
constexpr std::array<std::string_view, kAggregateCount> kAggregateStrings = {"Avg", "Median", "P95", "Max",
                                                                             "Count"};

template <typename Table, typename Enum>
auto at(const Table& table, Enum value, typename Table::value_type fallback) noexcept {
  // A negative value becomes a huge index in the unsigned cast, so one comparison catches both
  // ends: Unit 12 or -1 gives the fallback.
  const auto index = static_cast<std::size_t>(value);
  return index < table.size() ? table[index] : fallback;
}

}  // namespace

std::string_view String(MetricType t) noexcept { return at(kMetricTypeStrings, t, {}); }
std::string_view String(Unit u) noexcept { return at(kUnitStrings, u, {}); }
std::string_view String(UnitRate r) noexcept { return at(kUnitRateStrings, r, {}); }
std::string_view String(Aggregate a) noexcept { return at(kAggregateStrings, a, {}); }
std::chrono::nanoseconds Duration(UnitRate r) noexcept { return at(kUnitRateDurations, r, 1min); }

}  // namespace kestrel::chainmonitoring
