/*
 * Checks how a point in time becomes the status document's UTC text with milliseconds, and how
 * StatusTime stores such text. The formatting cases cover truncation, the epoch and the local
 * zone; the StatusTime cases cover the capacity limit and equality.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "service/status/device_status.h"

namespace kestrel::status {
namespace {

using namespace std::chrono;

sys_time<nanoseconds> At(year_month_day day, hours h, minutes m, seconds s, nanoseconds ns) {
  return sys_days{day} + h + m + s + ns;
}

TEST(FormatStatusTimestamp, Cases) {
  struct Case {
    const char* label;
    sys_time<nanoseconds> time;
    const char* want;
  };
  // Digits below a millisecond are dropped: 45.9 ms gives .045. One nanosecond before the epoch
  // must round down to 23:59:59.999 of the day before, where cutting toward zero would give 1970.
  const Case cases[] = {
      {"worked example", At(2024y / March / 5, 7h, 8min, 9s, 45'900'000ns), "2024-03-05T07:08:09.045Z"},
      {"999999999 ns truncated, not rounded into the next second",
       At(2023y / December / 31, 23h, 59min, 59s, 999'999'999ns), "2023-12-31T23:59:59.999Z"},
      {"midnight on 1 January", At(2025y / January / 1, 0h, 0min, 0s, 0ns), "2025-01-01T00:00:00.000Z"},
      {"one millisecond less one nanosecond", At(2024y / February / 29, 12h, 0min, 0s, 999'999ns),
       "2024-02-29T12:00:00.000Z"},
      {"epoch", sys_time<nanoseconds>{}, "1970-01-01T00:00:00.000Z"},
      {"before the epoch stays on its own day", sys_time<nanoseconds>{} - 1ns, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FormatStatusTimestamp(time_point_cast<system_clock::duration>(c.time)), c.want);
  }
}

// The text is UTC whatever the process's local zone: a moment just after
// local midnight in a zone ahead of UTC still belongs to the previous UTC day.
TEST(FormatStatusTimestamp, IgnoresLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // POSIX counts the offset westward, so CET-1 is one hour ahead of UTC.
  setenv("TZ", "CET-1", 1);
  tzset();
  // 00:30 local time on 6 March in a zone one hour ahead is 23:30 UTC on 5 March.
  const auto t = sys_days{2024y / March / 5} + 23h + 30min + 500ms;
  const std::string got = FormatStatusTimestamp(t);
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(got, "2024-03-05T23:30:00.500Z");
}

TEST(StatusTime, HoldsTimestampsAndCutsLongerText) {
  const StatusTime t = FormatStatusTimestamp(sys_days{2024y / March / 5});
  EXPECT_EQ(t.View(), "2024-03-05T00:00:00.000Z");
  EXPECT_EQ(StatusTime().View(), "");
  const std::string longText(40, 'x');
  // Text beyond kCapacity is cut off, keeping its beginning.
  EXPECT_EQ(StatusTime(longText).View(), longText.substr(0, StatusTime::kCapacity));
}

TEST(StatusTime, EqualExactlyWhenTextsAreEqual) {
  const std::string text = "2024-03-05T00:00:00.000Z";
  StatusTime reused = std::string(StatusTime::kCapacity, 'x');
  // The x characters left from the longer text must not take part in the comparison.
  reused = StatusTime(text);  // shorter text over a longer one
  EXPECT_EQ(reused, StatusTime(text));
  EXPECT_EQ(StatusTime(""), StatusTime());
  EXPECT_NE(StatusTime(text), StatusTime("2024-03-05T00:00:00.001Z"));
  // The explicit length 5 keeps the trailing NUL, so the length has to count: zero-padded contents
  // alone would look equal.
  EXPECT_NE(StatusTime("2024"), StatusTime(std::string_view("2024\0", 5)));
}

}  // namespace
}  // namespace kestrel::status
