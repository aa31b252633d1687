/*
 * Checks how metrics become a page that a scraper can read. FormatFor picks the format from an
 * Accept header, ContentType names it, and a Writer appends families and samples to a string. Both
 * writer tests use the same samplePage calls, so their expected texts differ only where the two
 * formats do. The last test reads the figures of the running process and compares them with what
 * the system reports.
 */
#include "exposition/exposition.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "exposition/process.h"

namespace kestrel::exposition {
namespace {

TEST(FormatForTest, OpenMetricsOnlyWhenTheAcceptHeaderAsksForIt) {
  struct Case {
    const char* accept;
    Format want;
  };
  // Being listed is enough: OpenMetrics wins with q=0.5 against 0.9 for plain text, and only q=0
  // rules it out. The name is compared whole and without regard to case, so "openmetrics-textual"
  // does not count.
  const Case cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"text/plain; version=0.0.4", Format::kText},
      {"application/openmetrics-text", Format::kOpenMetrics},
      {"Application/OpenMetrics-Text; version=1.0.0", Format::kOpenMetrics},
      // What Prometheus 2 sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics},
      {"text/plain;q=0.9, application/openmetrics-text;q=0.5", Format::kOpenMetrics},
      {"application/openmetrics-text;q=0, text/plain", Format::kText},
      {"application/openmetrics-textual", Format::kText},
      {"application/json", Format::kText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFor(c.accept), c.want) << c.accept;
  }
  EXPECT_EQ(ContentType(Format::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(Format::kOpenMetrics), "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

// One page of each kind of family, written in both formats.
std::string samplePage(Format format) {
  std::string page;
  Writer w(format, page);
  // Carries a backslash, a newline and quotes to show the escaping of help text: both formats
  // escape the first two, but only OpenMetrics escapes the quotes.
  w.Family("t_frames", Type::kCounter, "Frames \\ taken\nper \"feed\".");
  w.Sample({{"feed", "diag"}}, std::uint64_t{12});
  w.Sample({{"feed", "a\"b\\c\nd"}}, std::uint64_t{0});
  w.Family("t_up", Type::kGauge, "Up.");
  w.Sample({}, std::uint64_t{1});
  w.Family("t_time_seconds", Type::kGauge, "A time.");
  w.Sample({{"feed", "diag"}}, 1797579637.039);
  // A floating-point zero is "0" in the text format and "0.0" in OpenMetrics; the integer samples
  // above look the same in both.
  w.Sample({{"feed", "swv"}}, 0.0);
  w.Family("t_duration_seconds", Type::kHistogram, "Durations.");
  const std::array<double, 3> bounds{0.001, 0.5, 1.0};
  // One count more than there are bounds, the last for values above 1.0. These are counts per
  // bucket, while the page shows running totals: 1, 1 + 0 = 1, 1 + 2 = 3 and 3 + 1 = 4, which is
  // also the _count line.
  const std::array<std::uint64_t, 4> counts{1, 0, 2, 1};
  w.Histogram({}, bounds, counts, 2.25);
  // Has to come last: in OpenMetrics it writes the closing "# EOF" line, and in the text format it
  // adds nothing.
  w.End();
  return page;
}

// The counter's HELP and TYPE lines carry the _total suffix here, whereas OpenMetrics puts it on
// the samples only.
TEST(WriterTest, WritesTheTextFormat) {
  EXPECT_EQ(samplePage(Format::kText),
            "# HELP t_frames_total Frames \\\\ taken\\nper \"feed\".\n"
            "# TYPE t_frames_total counter\n"
            "t_frames_total{feed=\"diag\"} 12\n"
            "t_frames_total{feed=\"a\\\"b\\\\c\\nd\"} 0\n"
            "# HELP t_up Up.\n"
            "# TYPE t_up gauge\n"
            "t_up 1\n"
            "# HELP t_time_seconds A time.\n"
            "# TYPE t_time_seconds gauge\n"
            "t_time_seconds{feed=\"diag\"} 1797579637.039\n"
            "t_time_seconds{feed=\"swv\"} 0\n"
            "# HELP t_duration_seconds Durations.\n"
            "# TYPE t_duration_seconds histogram\n"
            "t_duration_seconds_bucket{le=\"0.001\"} 1\n"
            "t_duration_seconds_bucket{le=\"0.5\"} 1\n"
            "t_duration_seconds_bucket{le=\"1\"} 3\n"
            "t_duration_seconds_bucket{le=\"+Inf\"} 4\n"
            "t_duration_seconds_sum 2.25\n"
            "t_duration_seconds_count 4\n");
}

TEST(WriterTest, WritesOpenMetrics) {
  EXPECT_EQ(samplePage(Format::kOpenMetrics),
            "# HELP t_frames Frames \\\\ taken\\nper \\\"feed\\\".\n"
            "# TYPE t_frames counter\n"
            "t_frames_total{feed=\"diag\"} 12\n"
            "t_frames_total{feed=\"a\\\"b\\\\c\\nd\"} 0\n"
            "# HELP t_up Up.\n"
            "# TYPE t_up gauge\n"
            "t_up 1\n"
            "# HELP t_time_seconds A time.\n"
            "# TYPE t_time_seconds gauge\n"
            "t_time_seconds{feed=\"diag\"} 1797579637.039\n"
            "t_time_seconds{feed=\"swv\"} 0.0\n"
            "# HELP t_duration_seconds Durations.\n"
            "# TYPE t_duration_seconds histogram\n"
            "t_duration_seconds_bucket{le=\"0.001\"} 1\n"
            "t_duration_seconds_bucket{le=\"0.5\"} 1\n"
            "t_duration_seconds_bucket{le=\"1.0\"} 3\n"
            "t_duration_seconds_bucket{le=\"+Inf\"} 4\n"
            "t_duration_seconds_sum 2.25\n"
            "t_duration_seconds_count 4\n"
            "# EOF\n");
}

TEST(ProcessStatsTest, ReadsThisProcess) {
  const auto before = std::chrono::system_clock::now();
  const std::optional<ProcessStats> stats = ReadProcessStats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_GE(stats->cpuSeconds, 0);
  EXPECT_GT(stats->residentBytes, 512 * 1024);
  // Standard input, output and error at least; one more is seen here.
  EXPECT_GE(stats->openFds, 3);
  // The difference of exactly one holds only while nothing else in the process opens or closes a
  // descriptor between the two readings.
  const int fd = ::dup(1);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadProcessStats()->openFds, stats->openFds + 1);
  ::close(fd);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit, which is the one in force, and not the hard limit it may be raised to.
  EXPECT_EQ(stats->maxFds, static_cast<double>(limit.rlim_cur));
  // This test's process started moments ago.
  const double now = std::chrono::duration<double>(before.time_since_epoch()).count();
  // The second of slack allows for a start time that is coarser than the clock read above.
  EXPECT_LE(stats->startTimeSeconds, now + 1);
  EXPECT_GT(stats->startTimeSeconds, now - 3600);
}

}  // namespace
}  // namespace kestrel::exposition
