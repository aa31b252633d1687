/*
 * Checks how metrics are created, found again, ordered and walked in a store, and how the
 * package-level calls and recorders choose the check they file under. The store tests each build a
 * local store and read it back through the walk helper, which flattens it into pairs. The fixture
 * tests go through process-wide state instead, so they reset it around each test, and the order of
 * recording, configuring and resetting decides where a count lands. Log capture shows which
 * requests added a metric and which were refused.
 */
#include "chainmonitoring/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "capture_log.h"
#include "chainmonitoring/chainmonitoring.h"
#include "chainmonitoring/spooler.h"

namespace kestrel::chainmonitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// (check, title) of every entry a walk visits, in order.
std::vector<std::pair<std::string, std::string>> walk(Store& store) {
  std::vector<std::pair<std::string, std::string>> seen;
  // An Error tests true when it holds a failure, so this also requires that a walk whose calls all
  // succeed reports none.
  EXPECT_FALSE(store.ForEachMetric([&](const std::string& check, Identifiable& entry) {
    seen.emplace_back(check, entry.GetTitle());
    return Error();
  }));
  return seen;
}

TEST(StoreTest, ANameIsCreatedOnceAndFoundAfterwards) {
  CaptureLog log;
  Store store;
  auto first = store.Rate("S", "A", "b");
  auto again = store.Rate("S", "A", "b");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  // Two requests but a single debug entry: the second call found the metric and added nothing.
  EXPECT_THAT(log.At(logging::Level::kDebug), ElementsAre("Added Chain Monitoring rate metric A,b"));

  auto histogram = store.Histogram("S", "H", 30s);
  EXPECT_EQ(store.Histogram("S", "H", 5s), histogram);
  EXPECT_EQ(histogram->GetInterval(), 30s) << "a found histogram keeps its first interval";
  EXPECT_EQ(log.With("Added Chain Monitoring histogram metric H").size(), 1u);
}

TEST(StoreTest, NameTypeAndCheckEachTellMetricsApart) {
  Store store;
  auto withSubtitle = store.Rate("S", "A", "b");
  auto withoutSubtitle = store.Rate("S", "A", "");
  auto histogram = store.Histogram("S", "A", 1min);
  auto otherCheck = store.Rate("T", "A", "b");
  // Untyped pointers let rates and histograms share one set. The shared pointers above keep all
  // four alive, so no address can be reused and make two metrics look equal.
  const std::set<const void*> distinct = {withSubtitle.get(), withoutSubtitle.get(), histogram.get(),
                                          otherCheck.get()};
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(store.Rate("S", "A", ""), withoutSubtitle);
  // A rate named like an existing histogram is a metric of its own, not the histogram.
  EXPECT_THAT(walk(store), ElementsAre(std::pair<std::string, std::string>{"S", "A"},
                                       std::pair<std::string, std::string>{"S", "A"},
                                       std::pair<std::string, std::string>{"S", "A,b"},
                                       std::pair<std::string, std::string>{"T", "A,b"}));
}

TEST(StoreTest, EachCheckStaysSortedByTitleInByteOrder) {
  Store store;
  store.Rate("S", "a", "");
  store.Histogram("S", "X_2xx", 1min);
  store.Rate("S", "X-a", "");
  store.Rate("S", "X", "Count");
  store.Rate("S", "B", "");
  std::vector<std::string> titles;
  for (const auto& [check, title] : walk(store)) titles.push_back(title);
  // In byte order ',' (0x2C) comes before '-' (0x2D), which comes before '_' (0x5F), and upper
  // case comes before lower case. The subtitle takes part as "X,Count", and the histogram is
  // sorted in among the rates.
  EXPECT_THAT(titles, ElementsAre("B", "X,Count", "X-a", "X_2xx", "a"));
}

TEST(StoreTest, EqualTitlesKeepTheirOrderOfAddition) {
  Store store;
  store.Rate("S", "A", "");
  store.Histogram("S", "A", 1min);
  // T adds the two types in the opposite order to S, so a tie broken by metric type rather than by
  // addition would fail for one of the checks.
  store.Histogram("T", "A", 1min);
  store.Rate("T", "A", "");
  std::vector<std::pair<std::string, MetricType>> order;
  store.ForEachMetric([&](const std::string& check, Identifiable& entry) {
    order.emplace_back(check, entry.GetMetricType());
    return Error();
  });
  EXPECT_THAT(order, ElementsAre(std::pair{std::string("S"), MetricType::Rate},
                                 std::pair{std::string("S"), MetricType::Histogram},
                                 std::pair{std::string("T"), MetricType::Histogram},
                                 std::pair{std::string("T"), MetricType::Rate}));
}

TEST(StoreTest, AnInvalidNameGivesNoneAndIsLoggedEveryTime) {
  CaptureLog log;
  Store store;
  EXPECT_EQ(store.Rate("S", "frames received", ""), nullptr);
  EXPECT_EQ(store.Rate("S", "frames", "ok/nok"), nullptr);
  EXPECT_EQ(store.Histogram("S", "to kavo", 1min), nullptr);
  EXPECT_EQ(store.Rate("S", "frames received", ""), nullptr);
  const auto rateErrors = log.With("Cannot add Chain Monitoring rate metric");
  // Two different bad names plus one repeat make three entries: a refusal is not remembered, so
  // asking again logs again.
  ASSERT_EQ(rateErrors.size(), 3u);
  for (const auto& e : rateErrors) {
    EXPECT_EQ(e.Level, logging::Level::kError);
    EXPECT_EQ(e.Error, "invalid title, contains spaces or special characters");
  }
  EXPECT_EQ(log.With("Cannot add Chain Monitoring histogram metric").size(), 1u);
  EXPECT_THAT(walk(store), IsEmpty());
}

TEST(StoreTest, WalksJoinTheErrorsOfTheirCalls) {
  Store store;
  int calls = 0;
  auto count = [&](const std::string&, Identifiable&) {
    ++calls;
    return Error();
  };
  EXPECT_FALSE(store.ForEachMetric(count));
  EXPECT_FALSE(store.ForEachStat(count));
  // An empty store makes no calls, and joining no errors gives no error.
  EXPECT_EQ(calls, 0);

  store.Rate("S", "a", "");
  store.Rate("S", "b", "");
  store.Rate("S", "c", "");
  // The middle entry succeeds between two failures. The walk must go on after "a" fails, and the
  // success must leave no blank line in the joined text.
  const Error joined = store.ForEachMetric([](const std::string&, Identifiable& entry) {
    return entry.GetTitle() == "b" ? Error() : Error::New("failed " + entry.GetTitle());
  });
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined.Text(), "failed a\nfailed c");
}

TEST(StoreTest, ConcurrentRequestsForOneNameGetOneMetric) {
  Store store;
  constexpr int kThreads = 4;
  std::vector<std::shared_ptr<RateMetric>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // Each thread writes only its own slot, and the vector has its full size before the
        // threads start, so the slots need no lock.
        got[t] = store.Rate("S", "frames", "ok");
        got[t]->IncrementBy(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& metric : got) EXPECT_EQ(metric, got[0]);
  // 4 threads times 1000 increments gives 4000. A lost update, or a short-lived second metric that
  // took some counts, would leave the sum lower even if the final pointers agreed.
  EXPECT_EQ(got[0]->GetValue(), uint64_t{kThreads * 1000});
  EXPECT_EQ(walk(store).size(), 1u);
}

// The package-level calls on the process-wide store and spooler.
class RecordingApiTest : public ::testing::Test {
 protected:
  // Store and configuration outlive a single test, so they are cleared before it as well as after
  // it.
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
};

TEST_F(RecordingApiTest, MetricsAreFiledUnderTheServiceOnceConfigured) {
  auto early = Rate("FromRS_NVR", "diag_received_ok");
  ASSERT_NE(early, nullptr);
  // One minute is the interval in force before any configuration.
  EXPECT_EQ(Histogram("ToKAVO_Kestrel_2xx")->GetInterval(), 1min);

  Config config;
  config.Service = "kestrel";
  config.AggregationInterval = 30s;
  ASSERT_FALSE(Configure(config));
  auto late = Rate("FromRS_NVR", "diag_received_ok");
  ASSERT_NE(late, nullptr);
  EXPECT_NE(late, early) << "the same name under the service name is a second metric";
  EXPECT_EQ(Rate("FromRS_NVR", "diag_received_ok"), late);
  EXPECT_EQ(Histogram("ToKAVO_Kestrel_4xx")->GetInterval(), 30s);
  // Until a service is configured the check is the literal placeholder text. Configuring does not
  // move metrics already filed there.
  EXPECT_EQ(RateWithCheck("{{.Service}}", "FromRS_NVR", "diag_received_ok"), early);
  EXPECT_NE(HistogramWithCheck("other", "ToKAVO_Kestrel_2xx"), nullptr);

  std::vector<std::pair<std::string, std::string>> seen = walk(StoreInstance());
  // Sorting makes the comparison independent of the order in which checks are walked. '{' sorts
  // after the lower-case letters, so the placeholder entries come last.
  std::sort(seen.begin(), seen.end());
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, std::string>{"kestrel", "FromRS_NVR,diag_received_ok"},
                                std::pair<std::string, std::string>{"kestrel", "ToKAVO_Kestrel_4xx"},
                                std::pair<std::string, std::string>{"other", "ToKAVO_Kestrel_2xx"},
                                std::pair<std::string, std::string>{"{{.Service}}", "FromRS_NVR,diag_received_ok"},
                                std::pair<std::string, std::string>{"{{.Service}}", "ToKAVO_Kestrel_2xx"}));
}

TEST_F(RecordingApiTest, CallersGetNoneForABadName) {
  CaptureLog log;
  EXPECT_EQ(Rate("frames received", ""), nullptr);
  EXPECT_EQ(Histogram("a/b"), nullptr);
  EXPECT_EQ(log.At(logging::Level::kError).size(), 2u);
}

// A recorder looks its metric up once and then counts into it, but files
// where the recording calls would at that moment: it looks again after a
// new configuration (another check) and after the store was emptied.
TEST_F(RecordingApiTest, RecordersFileWhereTheRecordingCallsWould) {
  RateRecorder frames("FromRS_NVR", "diag_received_ok");
  HistogramRecorder durations("ToKAVO_Kestrel_2xx");
  frames.IncrementBy(2);
  durations.Append(12, Unit::Milliseconds);
  EXPECT_EQ(RateWithCheck("{{.Service}}", "FromRS_NVR", "diag_received_ok")->GetValue(), 2U);

  Config config;
  config.Service = "kestrel";
  ASSERT_FALSE(Configure(config));
  frames.IncrementBy(1);
  durations.Append(15, Unit::Milliseconds);
  EXPECT_EQ(RateWithCheck("kestrel", "FromRS_NVR", "diag_received_ok")->GetValue(), 1U);
  EXPECT_EQ(RateWithCheck("{{.Service}}", "FromRS_NVR", "diag_received_ok")->GetValue(), 2U);
  // The earlier 12 stayed with the placeholder's histogram. Had it been carried over, the average
  // below would be 13.5 instead of 15.0.
  EXPECT_THAT(HistogramWithCheck("kestrel", "ToKAVO_Kestrel_2xx")->GetValues(), ElementsAre(15));
  EXPECT_EQ(HistogramWithCheck("kestrel", "ToKAVO_Kestrel_2xx")->MarshalLines()[0],
            "multi,gauge:ms ToKAVO_Kestrel_2xx,Avg 15.0");

  ResetForTesting();
  frames.IncrementBy(5);
  // A recorder still holding its old metric would count into one the store no longer has, and this
  // lookup would create a new one without the 5.
  EXPECT_EQ(Rate("FromRS_NVR", "diag_received_ok")->GetValue(), 5U) << "the emptied store gets the count";

  CaptureLog log;
  RateRecorder bad("frames received", "");
  bad.IncrementBy(1);
  bad.IncrementBy(1);
  // One entry per increment, so constructing the recorder logs no error, and counting without a
  // metric does nothing beyond the logging.
  EXPECT_EQ(log.At(logging::Level::kError).size(), 2u) << "a name that cannot be had is tried, and logged, each time";
}

}  // namespace
}  // namespace kestrel::chainmonitoring
