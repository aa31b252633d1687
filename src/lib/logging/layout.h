// Line layouts of the logger: the text layout and the JSON layout.
//
// A layout turns one entry into one line ending in a line feed. Layouts are
// immutable after construction and safe to use from any thread.
//
//   Record r{.time = now, .utcOffsetSeconds = 3600, .level = Level::kInfo, .message = "Started"};
//   TextLayout(TimestampPrecision::kMilliseconds).Format(r, line);
//   // time="2024-11-08T12:53:40.123+01:00" level=info msg=Started\n
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "logging/level.h"

namespace kestrel::logging {

// One entry as the outputs see it. The only field an entry carries is
// "error", present when `error` is non-empty. The views stay valid only for
// the duration of the call that receives the record.
struct Record {
  std::chrono::system_clock::time_point time;
  long utcOffsetSeconds = 0;  // of the local zone at `time`; 0 is written "Z"
  Level level{};
  std::string_view message;
  const kestrel::Error* error = nullptr;  // may be null or empty: no field
};

enum class TimestampPrecision { kSeconds, kMilliseconds };

// Appends the local time of `time` as 2024-11-08T12:53:40.123+01:00 (or with
// a trailing "Z" when the offset is zero; without ".123" for kSeconds).
// Milliseconds are truncated, not rounded.
// Seconds east of UTC of the process's local zone (TZ) at `time`; 0 when
// it cannot be had.
long LocalUtcOffset(std::chrono::system_clock::time_point time);

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point time, long utcOffsetSeconds,
                     TimestampPrecision precision);

class Layout {
 public:
  virtual ~Layout() = default;
  // Appends the entry's line, line feed included, to `out`.
  virtual void Format(const Record& record, std::string& out) const = 0;
};

// time=... level=... msg=... error=...: values made only of ASCII letters,
// digits and - . / @ ^ _ + are written as they are, others in double quotes
// with backslash escapes; msg is left out when the message is empty.
class TextLayout final : public Layout {
 public:
  explicit TextLayout(TimestampPrecision precision) : precision_(precision) {}
  void Format(const Record& record, std::string& out) const override;

 private:
  TimestampPrecision precision_;
};

// {"@timestamp":...,"error":...,"level":...,"message":...}: member names in
// byte order, "message" always present, millisecond timestamps; strings
// escaped by text::AppendJsonString with JsonEscaping::kScriptSafe (<, > and
// & written \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, each byte of
// invalid UTF-8 written \ufffd).
class JsonLayout final : public Layout {
 public:
  void Format(const Record& record, std::string& out) const override;
};

}  // namespace kestrel::logging
