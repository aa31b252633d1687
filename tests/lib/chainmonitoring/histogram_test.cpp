#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capture_log.h"
#include "chainmonitoring/aggregation.h"
#include "chainmonitoring/metrics_histogram.h"
#include "support/scoped_env.h"

namespace kestrel::chainmonitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = HistogramMetric::Clock;

// The histograms' clock in these tests; each test sets it.
Clock::time_point fakeNow;
Clock::time_point fakeClock() { return fakeNow; }

std::vector<double> range(int from, int to) {
  std::vector<double> values(static_cast<size_t>(to - from + 1));
  std::iota(values.begin(), values.end(), from);
  return values;
}

TEST(AggregateTest, Statistics) {
  struct Case {
    std::string_view label;
    std::vector<double> values;
    double avg, median, p95, max;
  };
  const Case cases[] = {
      {"empty", {}, 0, 0, 0, 0},
      {"one sample", {5}, 5, 5, 5, 5},
      {"two samples: k = 1.9", {20, 10}, 15, 15, 15, 20},
      {"worked example: k = 2.85", {40, 12, 15}, 67.0 / 3, 15, 27.5, 40},
      {"1..10: k = 9.5", range(1, 10), 5.5, 5.5, 9.5, 10},
      {"1..19: k = 18.05", range(1, 19), 10, 10, 18.5, 19},
      {"1..20: k = 19 exactly", range(1, 20), 10.5, 10.5, 19, 20},
      {"unsorted with repeats", {3, 1, 3, 2}, 2.25, 2.5, 3, 3},
      {"negative values", {-1, -3, -2}, -2, -2, -1.5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::Avg, c.values), c.avg);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::Median, c.values), c.median);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::P95, c.values), c.p95);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::Max, c.values), c.max);
    EXPECT_DOUBLE_EQ(ComputeAggregate(Aggregate::Count, c.values), static_cast<double>(c.values.size()));
  }
  EXPECT_EQ(ComputeAggregate(static_cast<Aggregate>(9), {1, 2}), 0);
}

TEST(AggregateTest, ANotANumberSampleKeepsTheSortSound) {
  // Sorted as 1, 3, NaN: the median is the middle one; nothing reads outside the list.
  EXPECT_EQ(ComputeAggregate(Aggregate::Median, {3, NAN, 1}), 3);
  std::vector<double> many(200, NAN);
  many[100] = 1;
  EXPECT_TRUE(std::isnan(ComputeAggregate(Aggregate::P95, many)));
}

// The statistics select the median and the percentile in place rather than
// sort: across odd and even sizes, repeats and both cases of k, they must
// give a full sort's answers exactly (and leave the sum in appending order).
TEST(AggregateTest, SelectionGivesTheSortsAnswers) {
  std::mt19937 random(20261218);
  for (std::size_t n = 1; n <= 300; n += (n < 50 ? 1 : 37)) {
    SCOPED_TRACE(n);
    std::uniform_int_distribution<int> ms(0, n % 3 == 0 ? 5 : 1000);  // some with many repeats
    std::vector<double> values(n);
    for (double& v : values) v = ms(random) + (n % 2 == 0 ? 0.25 : 0);
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const auto s = [&](std::size_t i) { return sorted[i - 1]; };  // s(1..n)
    double sum = 0;
    for (double v : values) sum += v;
    const double median = n % 2 == 1 ? s(n / 2 + 1) : (s(n / 2) + s(n / 2 + 1)) / 2;
    const double k = 0.95 * static_cast<double>(n);
    const auto whole = static_cast<std::size_t>(std::floor(k));
    const double p95 = n == 1 ? values[0] : k == std::floor(k) ? s(whole) : (s(whole) + s(whole + 1)) / 2;

    std::vector<double> work = values;
    const WindowStatistics got = ComputeStatistics(work);
    EXPECT_EQ(got.avg, sum / static_cast<double>(n));
    EXPECT_EQ(got.median, median);
    EXPECT_EQ(got.p95, p95);
    EXPECT_EQ(got.max, sorted.back());
  }
}

class HistogramTest : public ::testing::Test {
 protected:
  void SetUp() override { fakeNow = Clock::time_point(1000h); }
  std::shared_ptr<HistogramMetric> make(std::chrono::nanoseconds interval = 1min) {
    return NewHistogram("ToKAVO_Kestrel_2xx", interval, &fakeClock).value();
  }
};

TEST_F(HistogramTest, WorkedExampleLines) {
  auto h = make();
  h->WithUnit(Unit::Milliseconds);
  for (int i = 0; i < 14; ++i) h->Append(1000);  // leave the window before the read
  fakeNow += 2min;
  for (double v : {12.0, 15.0, 40.0}) h->Append(v);
  EXPECT_THAT(h->MarshalLines(), ElementsAre("multi,gauge:ms ToKAVO_Kestrel_2xx,Avg 22.3",
                                             "multi,gauge:ms ToKAVO_Kestrel_2xx,Median 15.0",
                                             "multi,gauge:ms ToKAVO_Kestrel_2xx,P95 27.5",
                                             "multi,gauge:ms ToKAVO_Kestrel_2xx,Max 40.0",
                                             "multi,rate:/m ToKAVO_Kestrel_2xx,Count 17"));
}

TEST_F(HistogramTest, ASampleExactlyOneIntervalOldHasExpired) {
  auto h = make(10s);
  h->Append(1);
  fakeNow += 1ns;
  h->Append(2);
  fakeNow += 10s - 1ns;  // the first is now exactly 10s old, the second just younger
  EXPECT_THAT(h->GetValues(), ElementsAre(2));
  fakeNow += 1ns;
  EXPECT_THAT(h->GetValues(), IsEmpty());
}

TEST_F(HistogramTest, AnEmptyWindowStillRendersFiveLinesWithTheTotalCount) {
  auto h = make(10s);
  EXPECT_THAT(h->MarshalLines(), ElementsAre("multi,gauge ToKAVO_Kestrel_2xx,Avg 0.0",
                                             "multi,gauge ToKAVO_Kestrel_2xx,Median 0.0",
                                             "multi,gauge ToKAVO_Kestrel_2xx,P95 0.0",
                                             "multi,gauge ToKAVO_Kestrel_2xx,Max 0.0",
                                             "multi,rate:/m ToKAVO_Kestrel_2xx,Count 0"));
  h->Append(4);
  h->Append(6);
  fakeNow += 11s;
  const auto lines = h->MarshalLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "multi,gauge ToKAVO_Kestrel_2xx,Avg 0.0");
  EXPECT_EQ(lines[3], "multi,gauge ToKAVO_Kestrel_2xx,Max 0.0");
  EXPECT_EQ(lines[4], "multi,rate:/m ToKAVO_Kestrel_2xx,Count 2");
}

TEST_F(HistogramTest, TheFirstUnitSticks) {
  auto h = make();
  h->WithUnit(Unit::None).WithUnit(Unit::Milliseconds).WithUnit(Unit::Seconds);
  h->Append(1);
  EXPECT_EQ(h->MarshalLines()[0], "multi,gauge:ms ToKAVO_Kestrel_2xx,Avg 1.0");
}

TEST_F(HistogramTest, IdentityAndInvalidTitles) {
  auto h = make();
  EXPECT_THAT(h->GetIdentifier(), ElementsAre("ToKAVO_Kestrel_2xx"));
  EXPECT_EQ(h->GetTitle(), "ToKAVO_Kestrel_2xx");
  EXPECT_EQ(h->GetMetricType(), MetricType::Histogram);
  EXPECT_EQ(h->GetInterval(), 1min);
  for (std::string_view title : {"to kavo", "to/kavo"}) {
    SCOPED_TRACE(title);
    auto bad = NewHistogram(title, 1min);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "invalid title, contains spaces or special characters");
  }
}

TEST_F(HistogramTest, SamplesLeaveTheWindowEvenWithoutAReader) {
  CaptureLog log;
  auto h = make(10s);
  h->Append(1);
  h->Append(2);
  fakeNow += 10s;
  h->Append(3);  // the two older samples are exactly one interval old now
  EXPECT_EQ(log.At(logging::Level::kTrace).size(), 2u) << "Append must drop what has expired";
  for (const auto& message : log.At(logging::Level::kTrace)) {
    EXPECT_THAT(message, ::testing::StartsWith("Removing expired value measured at "));
  }
  EXPECT_THAT(h->GetValues(), ElementsAre(3));
}

// A flooded window costs its samples' 16 bytes (time and value) and the
// blocks they sit in, nothing per sample besides; a flush's copy of the window
// is given back. Measured on the allocator's own count of bytes in use.
TEST_F(HistogramTest, AFloodedWindowCostsSixteenBytesASample) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps no count of its own";
#else
  constexpr std::size_t kSamples = 500'000;
  auto h = make(10min);
  const std::size_t before = ::mallinfo2().uordblks;
  for (std::size_t i = 0; i < kSamples; ++i) {
    fakeNow += 1ms;
    h->Append(static_cast<double>(i % 1000));
  }
  const std::size_t window = ::mallinfo2().uordblks - before;
  EXPECT_LE(static_cast<double>(window) / kSamples, 16.1) << window << " bytes for " << kSamples << " samples";
  EXPECT_GE(window, kSamples * 16) << "the allocator's count does not see the window";

  // A flush renders from a copy of the window and lets it go again.
  EXPECT_EQ(h->MarshalLines().size(), 5U);
  EXPECT_LE(::mallinfo2().uordblks - before, window + 4096) << "a flush left memory behind";

  // Expired samples give their blocks back: one block is left, and the
  // list of blocks.
  fakeNow += 11min;
  h->Append(1);
  EXPECT_LE(::mallinfo2().uordblks - before, 16 * 1024U);
#endif
}

// Sets the process's local time zone for one test, then restores it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz) {
    env_.emplace().Set("TZ", tz);
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

TEST_F(HistogramTest, ExpiredSamplesAreTracedWithTheirTimeInUtc) {
  using std::chrono::system_clock;
  ScopedTimeZone zone("XST-5");  // local time five hours ahead of UTC
  CaptureLog log;
  auto h = make(10s);
  h->Append(1);
  fakeNow += 12s;
  const auto before = system_clock::now();
  EXPECT_THAT(h->GetValues(), IsEmpty());
  const auto after = system_clock::now();

  const auto trace = log.At(logging::Level::kTrace);
  ASSERT_EQ(trace.size(), 1u);
  const std::string prefix = "Removing expired value measured at ";
  ASSERT_THAT(trace[0], ::testing::StartsWith(prefix));
  ASSERT_THAT(trace[0], ::testing::EndsWith(" +0000 UTC"));
  std::tm tm{};
  const char* end = ::strptime(trace[0].c_str() + prefix.size(), "%Y-%m-%d %H:%M:%S", &tm);
  ASSERT_NE(end, nullptr) << trace[0];
  const auto measured = system_clock::from_time_t(::timegm(&tm));
  // The sample was taken 12 s before the read, on the wall clock too.
  EXPECT_GE(measured, std::chrono::floor<std::chrono::seconds>(before - 12s)) << trace[0];
  EXPECT_LE(measured, after - 12s) << trace[0];
}

}  // namespace
}  // namespace kestrel::chainmonitoring
