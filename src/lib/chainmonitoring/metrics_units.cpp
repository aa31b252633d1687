#include "chainmonitoring/metrics_units.h"

#include <array>
#include <cstddef>

namespace kestrel::chainmonitoring {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 8> metricTypeStrings = {
    "unknown", "gauge", "rate", "string", "state", "timestamp", "histogram", "stats"};
constexpr std::array<std::string_view, 12> unitStrings = {"",  "b",  "B",  "Kb", "kB", "Mb",
                                                          "MB", "Gb", "GB", "S",  "ms", "Min"};
constexpr std::array<std::string_view, 4> unitRateStrings = {"", "/s", "/m", "/h"};
constexpr std::array<std::chrono::nanoseconds, 4> unitRateDurations = {1min, 1s, 1min, 1h};
constexpr std::array<std::string_view, kAggregateCount> aggregateStrings = {"Avg", "Median", "P95", "Max",
                                                                            "Count"};

template <typename Table, typename Enum>
auto At(const Table& table, Enum value, typename Table::value_type fallback) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < table.size() ? table[index] : fallback;
}

}  // namespace

std::string_view String(MetricType t) noexcept { return At(metricTypeStrings, t, {}); }
std::string_view String(Unit u) noexcept { return At(unitStrings, u, {}); }
std::string_view String(UnitRate r) noexcept { return At(unitRateStrings, r, {}); }
std::string_view String(Aggregate a) noexcept { return At(aggregateStrings, a, {}); }
std::chrono::nanoseconds Duration(UnitRate r) noexcept { return At(unitRateDurations, r, 1min); }

}  // namespace kestrel::chainmonitoring
