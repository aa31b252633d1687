/*
 * Checks the metrics that hold a single value, rates and gauges, together with the enumeration
 * texts, name rules and number formats that their lines are built from. A test creates a metric
 * with NewRate or NewGauge, unwraps the result, sets units and rates through chained With calls,
 * gives it a value and compares MarshalLines with the exact line. A metric renders no line until
 * it has a value, so a test that expects a line must set or increment first, if only by 0.
 */
#include "chainmonitoring/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "chainmonitoring/metrics_rate.h"
#include "chainmonitoring/metrics_units.h"

namespace kestrel::chainmonitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The highest count a rate can hold; the next increment restarts it at 0.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(EnumerationTest, TextsAndDurationsFollowTheirTables) {
  const std::vector<std::string_view> types = {"unknown", "gauge",     "rate",      "string",
                                               "state",   "timestamp", "histogram", "stats"};
  // The position in the list is the enumerator's numeric value, so the list must follow the order
  // of the enumeration. The loop ends with the list: an enumerator appended to MetricType goes
  // untested until its text is added here.
  for (int i = 0; i < static_cast<int>(types.size()); ++i) EXPECT_EQ(String(static_cast<MetricType>(i)), types[i]);
  const std::vector<std::string_view> units = {"", "b", "B", "Kb", "kB", "Mb", "MB", "Gb", "GB", "S", "ms", "Min"};
  for (int i = 0; i < static_cast<int>(units.size()); ++i) EXPECT_EQ(String(static_cast<Unit>(i)), units[i]);
  // Ties a text to an enumerator by name, which the loop over numeric values cannot do.
  EXPECT_EQ(String(Unit::Milliseconds), "ms");
  EXPECT_EQ(String(UnitRate::None), "");
  EXPECT_EQ(String(UnitRate::PerSecond), "/s");
  EXPECT_EQ(String(UnitRate::PerMinute), "/m");
  EXPECT_EQ(String(UnitRate::PerHour), "/h");
  EXPECT_EQ(Duration(UnitRate::None), 1min);
  EXPECT_EQ(Duration(UnitRate::PerSecond), 1s);
  EXPECT_EQ(Duration(UnitRate::PerMinute), 1min);
  EXPECT_EQ(Duration(UnitRate::PerHour), 1h);
  const std::vector<std::string_view> aggregates = {"Avg", "Median", "P95", "Max", "Count"};
  // Runs to kAggregateCount, not to the list's size, so a new aggregate needs its text in the list
  // above before the count grows.
  for (int i = 0; i < kAggregateCount; ++i) EXPECT_EQ(String(static_cast<Aggregate>(i)), aggregates[i]);
}

TEST(NameRuleTest, ValidityAndReplacement) {
  struct Case {
    std::string_view name;
    bool valid;
    std::string_view replaced;  // ReplaceInvalidCharacters(name, "_")
  };
  // A run of invalid bytes becomes a single replacement: in "temp/°C" the slash and the two UTF-8
  // bytes of the degree sign give one underscore. The empty name is valid.
  const Case cases[] = {
      {"FromRS_NVR", true, "FromRS_NVR"},
      {"a.b-c_1", true, "a.b-c_1"},
      {"", true, ""},
      {"frames received", false, "frames_received"},
      {"temp/°C", false, "temp_C"},
      {"GET /api/v1 status", false, "GET_api_v1_status"},
      {"tab\there", false, "tab_here"},
      {"  lead", false, "_lead"},
      {"trail!?", false, "trail_"},
      {"über", false, "_ber"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidName(c.name), c.valid);
    EXPECT_EQ(ReplaceInvalidCharacters(c.name, "_"), c.replaced);
  }
}

TEST(ValueTextTest, FloatsFollowTheFormatterAndIntegersPrintPlain) {
  struct Case {
    double value;
    unsigned precision;  // 1 is the default format
    std::string_view text;
  };
  // Rounding works on the stored binary value: 12.35 is held slightly below itself and gives 12.3,
  // while -2.25 is held exactly, a tie that goes to the even digit, -2.2. Precision 0 means a
  // plain "%f" with its six decimals, not zero decimals.
  const Case cases[] = {
      {12.345, 1, "12.3"}, {7, 1, "7.0"},       {0, 1, "0.0"},          {12.35, 1, "12.3"},
      {-2.25, 1, "-2.2"},  {2.5, 0, "2.500000"}, {1.23456, 3, "1.235"}, {NAN, 1, "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FloatFormatter formatter(c.precision);
    EXPECT_EQ(GetValueString(c.value, &formatter), c.text);
  }
  EXPECT_EQ(GetValueString(12.345), "12.3");
  EXPECT_EQ(GetValueString(uint64_t{42}), "42");
  // All twenty digits must survive; a detour through double would round them.
  EXPECT_EQ(GetValueString(kMax), "18446744073709551615");
  EXPECT_EQ(kDefaultFloatFormatter.GetFormatString(), "%.1f");
  EXPECT_EQ(FloatFormatter(0).GetFormatString(), "%f");
  EXPECT_EQ(FloatFormatter(12).GetFormatString(), "%.12f");
}

TEST(SimpleMetricTest, WorkedExampleLines) {
  auto received = NewRate("FromRS_NVR", "diag_received_ok").value();
  for (int i = 0; i < 42; ++i) received->IncrementBy(1);
  EXPECT_THAT(received->MarshalLines(), ElementsAre("multi,rate FromRS_NVR,diag_received_ok 42"));

  auto avg = NewGauge("ToKAVO_Kestrel_2xx", "Avg").value();
  avg->WithUnit(Unit::Milliseconds).SetValue(12.345);
  EXPECT_THAT(avg->MarshalLines(), ElementsAre("multi,gauge:ms ToKAVO_Kestrel_2xx,Avg 12.3"));

  auto count = NewRate("ToKAVO_Kestrel_2xx", "Count").value();
  count->WithRate(UnitRate::PerMinute).SetValue(17);
  EXPECT_THAT(count->MarshalLines(), ElementsAre("multi,rate:/m ToKAVO_Kestrel_2xx,Count 17"));

  // Never given a value, so there is no line at all rather than a line with 0.
  EXPECT_THAT(NewRate("frames", "").value()->MarshalLines(), IsEmpty());
}

TEST(SimpleMetricTest, TypeUnitText) {
  struct Case {
    std::string_view label;
    MetricType type;
    std::string_view subtitle;
    Unit unit;
    UnitRate rate;
    std::string_view line;
  };
  // "multi," appears exactly when there is a subtitle. Unit and rate share one colon, as in "B"
  // and "/s" giving ":B/s", and with neither the colon goes too. Gauges print 1.0 where rates,
  // being integers, print 1.
  const Case cases[] = {
      {"plain gauge", MetricType::Gauge, "", Unit::None, UnitRate::None, "gauge T 1.0"},
      {"gauge in ms", MetricType::Gauge, "s", Unit::Milliseconds, UnitRate::None, "multi,gauge:ms T,s 1.0"},
      {"plain rate", MetricType::Rate, "s", Unit::None, UnitRate::None, "multi,rate T,s 1"},
      {"rate per minute", MetricType::Rate, "s", Unit::None, UnitRate::PerMinute, "multi,rate:/m T,s 1"},
      {"bytes per second", MetricType::Rate, "", Unit::Bytes, UnitRate::PerSecond, "rate:B/s T 1"},
      {"rate, no unit", MetricType::Rate, "", Unit::None, UnitRate::PerSecond, "rate:/s T 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.type == MetricType::Gauge) {
      auto gauge = NewGauge("T", c.subtitle).value();
      gauge->WithUnit(c.unit).SetValue(1);
      EXPECT_THAT(gauge->MarshalLines(), ElementsAre(c.line));
    } else {
      auto rate = NewRate("T", c.subtitle).value();
      rate->WithUnit(c.unit).WithRate(c.rate).SetValue(1);
      EXPECT_THAT(rate->MarshalLines(), ElementsAre(c.line));
    }
  }
}

TEST(SimpleMetricTest, IdentityWithAndWithoutSubtitle) {
  auto multi = NewRate("A", "b").value();
  EXPECT_TRUE(multi->IsMulti());
  EXPECT_THAT(multi->GetIdentifier(), ElementsAre("A", "b"));
  EXPECT_EQ(multi->GetTitle(), "A,b");
  EXPECT_EQ(multi->GetMetricType(), MetricType::Rate);

  auto single = NewGauge("A", "").value();
  EXPECT_FALSE(single->IsMulti());
  EXPECT_THAT(single->GetIdentifier(), ElementsAre("A"));
  EXPECT_EQ(single->GetTitle(), "A");
  EXPECT_EQ(single->GetMetricType(), MetricType::Gauge);

  // An empty title passes the name rule and still yields one element, not an empty list.
  EXPECT_THAT(NewRate("", "").value()->GetIdentifier(), ElementsAre(""));
}

TEST(SimpleMetricTest, InvalidNamesAreRejected) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"frames received", ""}, {"temp/°C", "x"}, {"ok", "bad sub"}, {"ok", "a/b"}};
  for (const auto& [title, subtitle] : names) {
    SCOPED_TRACE(std::string(title) + "|" + std::string(subtitle));
    auto rate = NewRate(title, subtitle);
    ASSERT_FALSE(rate.has_value());
    EXPECT_TRUE(Is(rate.error(), ErrInvalidTitle));
    EXPECT_EQ(rate.error().Text(), "invalid title, contains spaces or special characters");
    EXPECT_FALSE(NewGauge(title, subtitle).has_value());
  }
}

TEST(RateMetricTest, IncrementRules) {
  auto rate = NewRate("frames", "").value();
  rate->IncrementBy(-5);
  EXPECT_THAT(rate->MarshalLines(), IsEmpty()) << "a negative increment must not set the metric";
  // Zero changes no count but marks the metric as set, so its line appears.
  rate->IncrementBy(0);
  EXPECT_THAT(rate->MarshalLines(), ElementsAre("rate frames 0"));
  rate->Increment();
  rate->IncrementBy(2);
  rate->IncrementBy(-5);
  EXPECT_EQ(rate->GetValue(), 3u);
}

TEST(RateMetricTest, CountRestartsAtZeroInsteadOfOverflowing) {
  auto rate = NewRate("frames", "").value();
  rate->SetValue(kMax - 1);
  rate->IncrementBy(1);
  EXPECT_EQ(rate->GetValue(), kMax);
  rate->IncrementBy(1);
  EXPECT_EQ(rate->GetValue(), 0u);
  rate->SetValue(kMax - 3);
  // The sum passes the maximum by far. Modular arithmetic would leave a large remainder here, so
  // the expected 0 shows that the count restarts and the increment is dropped.
  rate->IncrementBy(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(rate->GetValue(), 0u) << "the dropped increment does not carry over";

  EXPECT_EQ(AddWithOverflow(kMax, 0), kMax);
  EXPECT_EQ(AddWithOverflow(kMax - 5, 5), kMax);
  // One past the maximum is 0 under plain wrap-around as well; the large increment above is what
  // tells the two apart.
  EXPECT_EQ(AddWithOverflow(kMax - 5, 6), 0u);
}

TEST(RateMetricTest, ConcurrentIncrementsAreAllCounted) {
  auto rate = NewRate("frames", "").value();
  // Sets the metric before the threads start, so that the rendering loop below finds a line even
  // if no thread has counted yet.
  rate->IncrementBy(0);
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) rate->IncrementBy(1);
    });
  }
  // Render while the counters run: the line stays well-formed.
  for (int i = 0; i < 100; ++i) EXPECT_THAT(rate->MarshalLines(), ElementsAre(::testing::StartsWith("rate frames ")));
  // The total is exact only after all four threads have ended: 4 times 20000 is 80000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(rate->GetValue(), uint64_t{kThreads * kEach});
}

TEST(SimpleMetricTest, ThresholdIsAFourthFieldInTheDefaultFormat) {
  auto gauge = NewGauge("T", "").value();
  gauge->WithThreshold(80.25).WithFormatter(std::make_shared<FloatFormatter>(3)).SetValue(1.5);
  // The formatter with three decimals applies to the value alone. The threshold keeps one decimal,
  // and 80.25, an exact tie, goes to the even digit: 80.2.
  EXPECT_THAT(gauge->MarshalLines(), ElementsAre("gauge T 1.500 80.2"));
  EXPECT_EQ(gauge->GetThreshold(), 80.25);

  auto nanThreshold = NewGauge("T", "").value();
  nanThreshold->WithThreshold(NAN).SetValue(1);
  EXPECT_THAT(nanThreshold->MarshalLines(), ElementsAre("gauge T 1.0 nan"));
}

}  // namespace
}  // namespace kestrel::chainmonitoring
