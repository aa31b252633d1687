/*
 * Turns a log record into one line, as key=value text or as a JSON object, by appending to the
 * caller's string; what the string already holds stays. Both Format methods write the time through
 * AppendTimestamp and the level through LevelText. They differ over message and error text: the
 * text layout quotes and escapes it here, the JSON one leaves that to text::AppendJsonString. The
 * zone offset comes in with the record.
 */
#include "logging/layout.h"

#include <ctime>

#include <fmt/format.h>

#include <iterator>

#include "text/json_string.h"
#include "text/utf8.h"

namespace kestrel::logging {
namespace {

// Writes exactly `width` digits, filling the buffer from the last one back: 7 at width 3 gives
// "007". Digits beyond the width are lost, `value` must not be negative, and `width` may be at
// most 8, the size of the buffer.
void appendDigits(std::string& out, long value, int width) {
  char buf[8];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Rounds towards negative infinity where `/` rounds towards zero: -1 by 1000 gives 0 - 1 = -1, so
// times before 1970 still leave a remainder of zero or more.
long floorDiv(long long a, long long b) { return static_cast<long>(a / b - ((a % b != 0) && ((a < 0) != (b < 0)))); }

bool isPlainTextChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// A text-layout value: unchanged when every character is plain, else quoted.
void appendTextValue(std::string& out, std::string_view s) {
  // An empty value counts as plain and adds nothing, not even quotes.
  bool plain = true;
  for (unsigned char c : s) {
    if (!isPlainTextChar(c)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += s;
    return;
  }
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII other than quote and backslash goes through in runs.
    std::size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\') ++run;
    // Bytes from 0x80 up end the run whether char is signed or not, so they reach the decoder
    // below.
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const text::Utf8Char ch = text::DecodeUtf8(s.substr(i));
    // A byte that does not decode is written in hex, 0xFF as \xff, and stepped over by hand:
    // adding a length of 0 would keep the loop on it forever.
    if (ch.length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned long>(ch.codePoint);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else if (c >= 0x80 && c <= 0x9F) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out.append(s.substr(i, ch.length));
        }
    }
    i += ch.length;
  }
  out += '"';
}

}  // namespace

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point time, long utcOffsetSeconds,
                     TimestampPrecision precision) {
  using namespace std::chrono;
  const long long ms = floor<milliseconds>(time).time_since_epoch().count();
  const long long utcSeconds = floorDiv(ms, 1000);
  const long millis = static_cast<long>(ms - utcSeconds * 1000);
  const long long local = utcSeconds + utcOffsetSeconds;
  // The offset is added before the split into days so that the date moves with it: second 0 at
  // offset -3600 gives day -1 and second 82800, which is 1969-12-31T23:00:00.
  const long dayNumber = floorDiv(local, 86400);
  const long secondOfDay = static_cast<long>(local - static_cast<long long>(dayNumber) * 86400);
  const year_month_day date{sys_days{days{dayNumber}}};

  const int year = static_cast<int>(date.year());
  // appendDigits would cut a fifth digit and garble a negative year.
  if (year >= 0 && year <= 9999) {
    appendDigits(out, year, 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", year);
  }
  out += '-';
  appendDigits(out, static_cast<long>(static_cast<unsigned>(date.month())), 2);
  out += '-';
  appendDigits(out, static_cast<long>(static_cast<unsigned>(date.day())), 2);
  out += 'T';
  appendDigits(out, secondOfDay / 3600, 2);
  out += ':';
  appendDigits(out, secondOfDay / 60 % 60, 2);
  out += ':';
  appendDigits(out, secondOfDay % 60, 2);
  if (precision == TimestampPrecision::kMilliseconds) {
    out += '.';
    appendDigits(out, millis, 3);
  }
  if (utcOffsetSeconds == 0) {
    out += 'Z';
    return;
  }
  const long magnitude = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
  out += utcOffsetSeconds < 0 ? '-' : '+';
  // Only hours and minutes are written: 19800 gives +05:30, and leftover seconds are dropped.
  appendDigits(out, magnitude / 3600 % 100, 2);
  out += ':';
  appendDigits(out, magnitude / 60 % 60, 2);
}

void TextLayout::Format(const Record& record, std::string& out) const {
  out += "time=\"";  // a timestamp always holds ':' and so is always quoted
  AppendTimestamp(out, record.time, record.utcOffsetSeconds, precision_);
  out += "\" level=";
  out += LevelText(record.level);
  if (!record.message.empty()) {
    out += " msg=";
    appendTextValue(out, record.message);
  }
  if (record.error != nullptr && *record.error) {
    out += " error=";
    appendTextValue(out, record.error->Text());
  }
  out += '\n';
}

void JsonLayout::Format(const Record& record, std::string& out) const {
  out += "{\"@timestamp\":\"";
  AppendTimestamp(out, record.time, record.utcOffsetSeconds, TimestampPrecision::kMilliseconds);
  out += '"';
  // The optional member brings its own leading comma, so the object stays well formed with or
  // without it.
  if (record.error != nullptr && *record.error) {
    out += ",\"error\":";
    text::AppendJsonString(out, record.error->Text(), text::JsonEscaping::kScriptSafe);
  }
  out += ",\"level\":\"";
  out += LevelText(record.level);
  out += "\",\"message\":";
  text::AppendJsonString(out, record.message, text::JsonEscaping::kScriptSafe);
  out += "}\n";
}

long LocalUtcOffset(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace kestrel::logging
