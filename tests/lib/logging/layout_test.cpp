/*
 * Compares log output, byte for byte, with tables of expected strings, from single level names and
 * timestamps up to whole lines in the text and JSON layouts. FormatWith is the common path for the
 * layout tests: it turns a table row into a Record at the fixed ExampleTime and returns what the
 * layout wrote, including the newline. Most expected strings therefore depend on that one instant,
 * and changing it means changing them too. The tests share no mutable state and can run in any
 * order.
 */
#include "logging/layout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/level.h"
#include "test_support.h"

namespace kestrel::logging {
namespace {

using namespace std::chrono_literals;
using testing::ExampleTime;

// The whole name must match apart from case. A leading space, a shortened name and a longer word
// are all refused, and so are the empty string and a number.
TEST(LevelTest, ParsesNamesInAnyCaseAndNothingElse) {
  struct Case {
    const char* name;
    std::optional<Level> want;
  };
  const Case cases[] = {
      {"panic", Level::kPanic}, {"FATAL", Level::kFatal},   {"Error", Level::kError},
      {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"wArN", Level::kWarning},
      {"info", Level::kInfo},   {"DEBUG", Level::kDebug},   {"trace", Level::kTrace},
      {"", std::nullopt},       {"verbose", std::nullopt},  {"warnings", std::nullopt},
      {" info", std::nullopt},  {"inf", std::nullopt},      {"information", std::nullopt},
      {"4", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLevel(c.name), c.want);
  }
}

TEST(LevelTest, WarnIsWrittenAsWarning) {
  // "warn" and "warning" parse to the same level, so the spelling that was read is not kept. The
  // dereference relies on the parse succeeding.
  EXPECT_EQ(LevelText(*ParseLevel("warn")), "warning");
  EXPECT_EQ(LevelText(Level::kTrace), "trace");
}

TEST(TimestampTest, LocalTimeWithOffsetOrZ) {
  struct Case {
    const char* label;
    std::chrono::system_clock::time_point time;
    // Seconds to add to UTC, negative to the west: -(3 * 3600 + 1800) is -12600, which moves
    // 11:53:40 back to 08:23:40 and is written as -03:30.
    long offset;
    TimestampPrecision precision;
    const char* want;
  };
  const auto t = ExampleTime();  // 2024-11-08T11:53:40.123Z
  // Adding 876999 us to .123 gives .999999, which must be cut to .999; rounding would carry into
  // the next second. Taking 116 ms away leaves 7 ms, written as 007. One millisecond before the
  // epoch needs rounding down to second -1 with 999 ms; rounding toward zero would leave a
  // negative fraction.
  const Case cases[] = {
      {"utc", t, 0, TimestampPrecision::kMilliseconds, "2024-11-08T11:53:40.123Z"},
      {"east", t, 3600, TimestampPrecision::kMilliseconds, "2024-11-08T12:53:40.123+01:00"},
      {"west half hour", t, -(3 * 3600 + 1800), TimestampPrecision::kMilliseconds, "2024-11-08T08:23:40.123-03:30"},
      {"quarter hour", t, 5 * 3600 + 45 * 60, TimestampPrecision::kMilliseconds, "2024-11-08T17:38:40.123+05:45"},
      {"whole seconds", t, 3600, TimestampPrecision::kSeconds, "2024-11-08T12:53:40+01:00"},
      {"whole seconds utc", t, 0, TimestampPrecision::kSeconds, "2024-11-08T11:53:40Z"},
      {"truncated not rounded", t + 876999us, 0, TimestampPrecision::kMilliseconds, "2024-11-08T11:53:40.999Z"},
      {"leading zero millis", t - 116ms, 0, TimestampPrecision::kMilliseconds, "2024-11-08T11:53:40.007Z"},
      {"across new year", std::chrono::sys_days{std::chrono::year{2024} / 12 / 31} + 23h + 30min, 3600,
       TimestampPrecision::kMilliseconds, "2025-01-01T00:30:00.000+01:00"},
      {"before the epoch", std::chrono::system_clock::time_point{} - 1ms, 0, TimestampPrecision::kMilliseconds,
       "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new string for each case, because AppendTimestamp adds to what is there.
    std::string out;
    AppendTimestamp(out, c.time, c.offset, c.precision);
    EXPECT_EQ(out, c.want);
  }
}

struct LayoutCase {
  const char* label;
  Level level;
  std::string message;
  // nullopt means no error at all, while an empty string is an error without text; the text layout
  // writes the latter as "error=".
  std::optional<std::string> error;
  const char* want;
};

std::string FormatWith(const Layout& layout, const LayoutCase& c, long offset = 0) {
  // Without an error the record points to a default-constructed Error, not to null. The object is
  // a local because the record holds just its address, which must stay valid during Format.
  const kestrel::Error err = c.error ? kestrel::Error::New(*c.error) : kestrel::Error();
  std::string out;
  layout.Format(Record{.time = ExampleTime(), .utcOffsetSeconds = offset, .level = c.level, .message = c.message,
                       .error = &err},
                out);
  return out;
}

TEST(TextLayoutTest, PairsInOrderQuotedOnlyWhenNeeded) {
  // One character outside the plain set puts the whole value in quotes: "a=b:c" needs them and
  // "aZ09-./@^_+" does not. An empty message drops its key, but an empty error keeps its own. The
  // literal is split after \xbc because the "e" of "ezi" would otherwise be read as another hex
  // digit.
  const LayoutCase cases[] = {
      {"plain message", Level::kInfo, "Started", std::nullopt,
       "time=\"2024-11-08T11:53:40.123Z\" level=info msg=Started\n"},
      {"error field", Level::kError, "Failed to flush Chain Monitoring data",
       "failed to create temporary stats spool file",
       "time=\"2024-11-08T11:53:40.123Z\" level=error msg=\"Failed to flush Chain Monitoring data\" "
       "error=\"failed to create temporary stats spool file\"\n"},
      {"empty message leaves out msg", Level::kWarning, "", "boom",
       "time=\"2024-11-08T11:53:40.123Z\" level=warning error=boom\n"},
      {"every plain character", Level::kDebug, "aZ09-./@^_+", std::nullopt,
       "time=\"2024-11-08T11:53:40.123Z\" level=debug msg=aZ09-./@^_+\n"},
      {"equals sign and colon", Level::kInfo, "a=b:c", std::nullopt,
       "time=\"2024-11-08T11:53:40.123Z\" level=info msg=\"a=b:c\"\n"},
      {"quote, backslash and controls", Level::kInfo, "say \"hi\"\\\n\t\r\x01\x7f", std::nullopt,
       "time=\"2024-11-08T11:53:40.123Z\" level=info msg=\"say \\\"hi\\\"\\\\\\n\\t\\r\\x01\\x7f\"\n"},
      {"non-ASCII kept inside quotes", Level::kInfo, "gr\xc3\xbc" "ezi", std::nullopt,
       "time=\"2024-11-08T11:53:40.123Z\" level=info msg=\"gr\xc3\xbc" "ezi\"\n"},
      {"invalid UTF-8 escaped", Level::kInfo, "a\xff", std::nullopt,
       "time=\"2024-11-08T11:53:40.123Z\" level=info msg=\"a\\xff\"\n"},
      {"error with an empty text", Level::kError, "x", "",
       "time=\"2024-11-08T11:53:40.123Z\" level=error msg=x error=\n"},
  };
  const TextLayout layout(TimestampPrecision::kMilliseconds);
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FormatWith(layout, c), c.want);
  }
}

TEST(TextLayoutTest, WholeSecondsAndOffset) {
  const TextLayout layout(TimestampPrecision::kSeconds);
  // The label and the expected text of this row are unused. Precision comes from the layout and
  // the offset from the record, so this checks the two together.
  EXPECT_EQ(FormatWith(layout, {"", Level::kInfo, "Started", std::nullopt, ""}, 3600),
            "time=\"2024-11-08T12:53:40+01:00\" level=info msg=Started\n");
}

TEST(JsonLayoutTest, MembersInByteOrderWithHtmlSafeEscaping) {
  const LayoutCase cases[] = {
      {"error field", Level::kError, "Failed to flush Chain Monitoring data",
       "failed to create temporary stats spool file",
       R"({"@timestamp":"2024-11-08T11:53:40.123Z","error":"failed to create temporary stats spool file",)"
       R"("level":"error","message":"Failed to flush Chain Monitoring data"})"
       "\n"},
      {"empty message kept", Level::kInfo, "", std::nullopt,
       R"({"@timestamp":"2024-11-08T11:53:40.123Z","level":"info","message":""})"
       "\n"},
      {"warn written as warning", Level::kWarning, "w", std::nullopt,
       R"({"@timestamp":"2024-11-08T11:53:40.123Z","level":"warning","message":"w"})"
       "\n"},
      {"html characters", Level::kInfo, "<a href=\"x\">&</a>", "1 < 2 & 3 > 2",
       R"({"@timestamp":"2024-11-08T11:53:40.123Z","error":"1 \u003c 2 \u0026 3 \u003e 2","level":"info",)"
       R"("message":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})"
       "\n"},
      {"controls and backslash", Level::kInfo, std::string("a\\b\n\r\t\x01\x1f\x7f"), std::nullopt,
       R"({"@timestamp":"2024-11-08T11:53:40.123Z","level":"info","message":"a\\b\n\r\t\u0001\u001f)"
       "\x7f"
       R"("})"
       "\n"},
      {"backspace and form feed as \\u00XX", Level::kInfo, "\b\f", std::nullopt,
       R"({"@timestamp":"2024-11-08T11:53:40.123Z","level":"info","message":"\u0008\u000c"})"
       "\n"},
      {"NUL byte", Level::kInfo, std::string("a\0b", 3), std::nullopt,
       R"({"@timestamp":"2024-11-08T11:53:40.123Z","level":"info","message":"a\u0000b"})"
       "\n"},
      {"non-ASCII kept, invalid UTF-8 replaced", Level::kInfo,
       "gr\xc3\xbc" "ezi \xff \xc3 \xed\xa0\x80 \xe2\x80\xa8", std::nullopt,
       R"({"@timestamp":"2024-11-08T11:53:40.123Z","level":"info","message":"gr)"
       "\xc3\xbc"
       R"(ezi \ufffd \ufffd \ufffd\ufffd\ufffd \u2028"})"
       "\n"},
  };
  const JsonLayout layout;
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string line = FormatWith(layout, c);
    EXPECT_EQ(line, c.want);
    // Whatever the input, a line is one valid JSON document.
    const auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded());
    // The member must be absent, not empty or null, when the record has no error.
    EXPECT_EQ(parsed.contains("error"), c.error.has_value());
  }
}

}  // namespace
}  // namespace kestrel::logging
