/*
 * Checks path patterns, title clean-up and the arithmetic of a trace without any network. Traces
 * are driven by hand: a test reports stages with explicit times, sets a manual clock to the end
 * time and calls End, which reads that clock and records a sample. The histogram name is built
 * from the title, the matched pattern and the status class. Samples go to a shared store, which is
 * why the fixture and several loops reset it.
 */
#include "chainmonitoring/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "chainmonitoring/chainmonitoring.h"
#include "chainmonitoring/store.h"

namespace kestrel::chainmonitoring::http {
namespace {

using namespace std::chrono_literals;
using Clock = HttpClientTrace::Clock;

TEST(PathPatternMatcherTest, MatchesSegmentsParametersAndTrailingWildcard) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/api/devices/:id", "/api/devices/7", true},
      {"/api/devices/:id", "/api/devices/", true},  // a parameter matches an empty segment
      {"/api/devices/:id", "/api/devices", false},
      {"/api/devices/:id", "/api/devices/7/x", false},
      {"/api/devices/:id", "/api/Devices/7", false},  // case-sensitive
      {"/files/*", "/files/", true},
      {"/files/*", "/files/a/b", true},
      {"/files/*", "/files", false},
      {"/files/*", "/filesx/a", false},
      {"/", "/", true},
      {"/", "/a", false},
      {"/*", "/", true},
      {"/a/:x/c", "/a/b/c", true},
      {"/a/:x/c", "/a/b/d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.path);
    // A fresh matcher for each row, so a pattern from an earlier row cannot answer.
    PathPatternMatcher pm;
    ASSERT_FALSE(pm.AddPattern(c.pattern));
    auto match = pm.GetMatch(c.path);
    if (c.matches) {
      ASSERT_TRUE(match.has_value()) << match.error().Text();
      // The match is the pattern as it was added, not the request path.
      EXPECT_EQ(*match, c.pattern);
    } else {
      ASSERT_FALSE(match.has_value());
      EXPECT_EQ(match.error().Text(), "path \"" + std::string(c.path) + "\" cannot be matched to a pattern");
    }
  }
}

TEST(PathPatternMatcherTest, NewestPatternWinsAndBadPatternsAreRejected) {
  PathPatternMatcher pm;
  ASSERT_FALSE(pm.AddPattern("/api/status/:id"));
  ASSERT_FALSE(pm.AddPattern("/api/*"));
  // Both patterns fit this path. The one added last wins, although the older one is more specific.
  EXPECT_EQ(pm.GetMatch("/api/status/42").value(), "/api/*");
  EXPECT_EQ(pm.GetMatch("/api/other").value(), "/api/*");

  // A pattern must start with a slash, and a star must be a whole segment and the last one.
  for (const char* bad : {"", "api/x", "/a*", "/*/b", "/a/*x"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(pm.AddPattern(bad));
  }
  // The rejected patterns have left the matcher as it was.
  EXPECT_EQ(pm.GetMatch("/api/status/42").value(), "/api/*");
}

TEST(TitleHelpersTest, TitleSuffixByStatusClass) {
  struct Case {
    int code;
    const char* suffix;  // null: rejected
  };
  // The rows sit on the edges of each class: 199 and 399 are refused while 200 and 400 are
  // accepted, and 600 lies just past the end.
  const Case cases[] = {{200, "2xx"}, {204, "2xx"}, {299, "2xx"}, {400, "4xx"}, {499, "4xx"},
                        {500, "5xx"}, {599, "5xx"}, {101, nullptr}, {199, nullptr}, {302, nullptr},
                        {399, nullptr}, {600, nullptr}, {0, nullptr}, {-1, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto suffix = GetTitleSuffix(c.code);
    if (c.suffix) {
      EXPECT_EQ(suffix.value(), c.suffix);
    } else {
      ASSERT_FALSE(suffix.has_value());
      EXPECT_EQ(suffix.error().Text(), "not interested in response code " + std::to_string(c.code));
    }
  }
}

// Underscores at either end go and a run inside shrinks to one, so "__api__status_" gives
// "api_status". A text of nothing but underscores becomes empty.
TEST(TitleHelpersTest, RemoveExtraSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},       {"_", ""},      {"__", ""},           {"__api__status_", "api_status"},
      {"a_", "a"},    {"_a_", "a"},   {"a__b", "a_b"},      {"api", "api"},
      {"_api_", "api"}, {"a", "a"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(RemoveExtraSeparators(in), out);
  }
}

TEST(NewHttpClientTraceTest, RejectsEmptyAndInvalidTitles) {
  for (const char* bad : {"", "To KAVO", "a/b", "title\n"}) {
    SCOPED_TRACE(bad);
    auto trace = NewHttpClientTrace(bad, nullptr);
    ASSERT_FALSE(trace.has_value());
    EXPECT_EQ(trace.error().Text(), "invalid title name, contains spaces or special characters");
  }
  // Hyphens, dots and underscores are allowed in a title. Until End is called the trace is no
  // success and its duration is an error, not zero.
  auto trace = NewHttpClientTrace("ToKAVO_Kestrel-1.0", nullptr);
  ASSERT_TRUE(trace.has_value());
  EXPECT_FALSE((*trace)->IsSuccess());
  EXPECT_EQ((*trace)->GetDuration().error().Text(), "cannot calculate duration from zero end time");
}

// A clock the test moves by hand.
class ManualClock {
 public:
  // The stored nanosecond count is used directly as clock ticks, so it lines up with at() when one
  // tick is one nanosecond.
  Clock::time_point Now() const { return Clock::time_point(Clock::duration(ns_.load())); }
  void Set(std::chrono::nanoseconds since) { ns_ = since.count(); }
  HttpClientTrace::NowFunc AsFunction() {
    // The function holds a pointer to this clock, so the clock must outlive each trace that uses
    // it.
    return [this] { return Now(); };
  }

 private:
  std::atomic<Clock::rep> ns_{0};
};

// A time of zero would equal an unset time point, so the tests report their stages at later times.
Clock::time_point at(std::chrono::nanoseconds since) { return Clock::time_point(since); }

class TraceEndTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }

  std::shared_ptr<HttpClientTrace> newTrace(std::shared_ptr<const PathPatternMatcher> pm = nullptr) {
    return NewHttpClientTrace("ToKAVO_Kestrel", std::move(pm), clock_.AsFunction()).value();
  }

  // The samples of the histogram `title`, or none when it does not exist.
  static std::optional<std::vector<double>> samples(const std::string& title) {
    // Stays nullopt when no entry has the title, which lets a test tell a missing histogram from
    // an empty one.
    std::optional<std::vector<double>> found;
    (void)StoreInstance().ForEachMetric([&](const std::string&, Identifiable& entry) -> Error {
      // The store hands out entries by their base type, so the cast skips those that are not
      // histograms.
      if (auto* h = dynamic_cast<HistogramMetric*>(&entry); h && h->GetTitle() == title) found = h->GetValues();
      return {};
    });
    return found;
  }

  ManualClock clock_;
};

// The earliest stage reported is the start. With the end at 20 ms, that gives 20 - 1 = 19, 20 - 3
// = 17 and 20 - 6 = 14 ms.
TEST_F(TraceEndTest, DurationRunsFromLookupElseFirstAttemptElseConnection) {
  struct Case {
    const char* label;
    bool lookup, attempt;
    std::chrono::nanoseconds expected;
  };
  // Lookup at 1 ms, first attempt at 3 ms, connection at 6 ms, end at 20 ms.
  const Case cases[] = {
      {"new connection to a host name", true, true, 19ms},
      {"new connection to an address", false, true, 17ms},
      {"reused connection", false, false, 14ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto trace = newTrace();
    if (c.lookup) trace->NameLookupStarted(at(1ms));
    if (c.attempt) trace->ConnectStarted(at(3ms));
    if (c.attempt) trace->ConnectDone(at(5ms));
    trace->GotConnection(at(6ms));
    // End takes no time argument, so the clock has to be moved before the call.
    clock_.Set(20ms);
    ASSERT_FALSE(trace->End({.StatusCode = 204, .Path = {}}));
    EXPECT_EQ(trace->GetDuration().value(), c.expected);
  }
}

// t1 is written once: the end of the lookup at 2 ms fills it, and the attempts at 3 and 4 ms leave
// it alone. Without a lookup the first attempt fills it.
TEST_F(TraceEndTest, ConnectionAttemptKeepsTheLookupEnd) {
  auto trace = newTrace();
  trace->NameLookupStarted(at(1ms));
  trace->NameLookupDone(at(2ms));
  trace->ConnectStarted(at(3ms));
  trace->ConnectStarted(at(4ms));
  EXPECT_EQ(trace->GetTimes().t1, at(2ms));

  auto direct = newTrace();
  direct->ConnectStarted(at(3ms));
  direct->ConnectStarted(at(4ms));  // a later attempt of the same request
  EXPECT_EQ(direct->GetTimes().t1, at(3ms));
}

TEST_F(TraceEndTest, RecordsWholeMillisecondsByStatusClass) {
  struct Case {
    int status;
    std::chrono::nanoseconds took;
    const char* histogram;  // null: nothing recorded
    double sample;
    bool success;
  };
  // Durations are cut down to whole milliseconds, not rounded: 12.9 ms gives 12, 1.999 ms gives 1
  // and 0.4 ms gives 0. Success and recording are separate: 101 counts as a success but has no
  // histogram, and 302 is neither.
  const Case cases[] = {
      {204, 12'900us, "ToKAVO_Kestrel_2xx", 12, true},
      {200, 400us, "ToKAVO_Kestrel_2xx", 0, true},
      {404, 3ms, "ToKAVO_Kestrel_4xx", 3, false},
      {503, 1999us, "ToKAVO_Kestrel_5xx", 1, false},
      {302, 5ms, nullptr, 0, false},
      {101, 5ms, nullptr, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The 204 and 200 rows share a histogram, and each row expects exactly one sample in it.
    ResetForTesting();
    auto trace = newTrace();
    // The only stage reported, so the duration is exactly `took`.
    trace->GotConnection(at(100ms));
    clock_.Set(100ms + c.took);
    Error err = trace->End({.StatusCode = c.status, .Path = {}});
    EXPECT_EQ(trace->IsSuccess(), c.success);
    if (c.histogram == nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "not interested in response code " + std::to_string(c.status));
      for (const char* name : {"ToKAVO_Kestrel_2xx", "ToKAVO_Kestrel_4xx", "ToKAVO_Kestrel_5xx"}) {
        EXPECT_FALSE(samples(name).has_value()) << name;
      }
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(samples(c.histogram), std::vector<double>{c.sample});
    // The unit is milliseconds: the rendered gauge lines say so.
    auto lines = Histogram(c.histogram)->MarshalLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(":ms "), std::string::npos) << lines.front();
  }
}

TEST_F(TraceEndTest, PathPatternBecomesPartOfTheName) {
  auto both = std::make_shared<PathPatternMatcher>();
  ASSERT_FALSE(both->AddPattern("/api/status/:id"));
  ASSERT_FALSE(both->AddPattern("/api/*"));
  auto one = std::make_shared<PathPatternMatcher>();
  ASSERT_FALSE(one->AddPattern("/api/status/:id"));
  auto root = std::make_shared<PathPatternMatcher>();
  ASSERT_FALSE(root->AddPattern("/*"));

  struct Case {
    std::shared_ptr<const PathPatternMatcher> pm;
    const char* histogram;
  };
  const Case cases[] = {
      {both, "ToKAVO_Kestrel_api_2xx"},
      {one, "ToKAVO_Kestrel_api_status_id_2xx"},
      {root, "ToKAVO_Kestrel_2xx"},  // nothing of the pattern is left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.histogram);
    ResetForTesting();
    auto trace = newTrace(c.pm);
    trace->GotConnection(at(1ms));
    clock_.Set(2ms);
    ASSERT_FALSE(trace->End({.StatusCode = 204, .Path = "/api/status/42"}));
    EXPECT_EQ(samples(c.histogram), std::vector<double>{1});
  }

  ResetForTesting();
  auto trace = newTrace(one);
  trace->GotConnection(at(1ms));
  clock_.Set(2ms);
  // A path that fits no pattern makes End fail, and nothing is recorded under the bare title
  // either.
  Error err = trace->End({.StatusCode = 204, .Path = "/other"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "path \"/other\" cannot be matched to a pattern");
  EXPECT_FALSE(samples("ToKAVO_Kestrel_2xx").has_value());
}

}  // namespace
}  // namespace kestrel::chainmonitoring::http
