#include "logging/layout.h"

#include <fmt/format.h>

#include <iterator>

namespace kestrel::logging {
namespace {

// A decoded UTF-8 sequence: `length` bytes, `codepoint` < 0 when the bytes at
// the position do not start a valid sequence (then `length` is 1).
struct Utf8Char {
  long codepoint;
  std::size_t length;
};

Utf8Char DecodeUtf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  long cp;
  long min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

void AppendDigits(std::string& out, long value, int width) {
  char buf[8];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

long FloorDiv(long long a, long long b) { return static_cast<long>(a / b - ((a % b != 0) && ((a < 0) != (b < 0)))); }

bool IsPlainTextChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// A text-layout value: unchanged when every character is plain, else quoted.
void AppendTextValue(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    if (!IsPlainTextChar(c)) {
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
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const Utf8Char ch = DecodeUtf8(s, i);
    const long c = ch.codepoint;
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
        if (c < 0) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
        } else if (c < 0x20 || c == 0x7F) {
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
  const long long utcSeconds = FloorDiv(ms, 1000);
  const long millis = static_cast<long>(ms - utcSeconds * 1000);
  const long long local = utcSeconds + utcOffsetSeconds;
  const long dayNumber = FloorDiv(local, 86400);
  const long secondOfDay = static_cast<long>(local - static_cast<long long>(dayNumber) * 86400);
  const year_month_day date{sys_days{days{dayNumber}}};

  const int year = static_cast<int>(date.year());
  if (year >= 0 && year <= 9999) {
    AppendDigits(out, year, 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", year);
  }
  out += '-';
  AppendDigits(out, static_cast<long>(static_cast<unsigned>(date.month())), 2);
  out += '-';
  AppendDigits(out, static_cast<long>(static_cast<unsigned>(date.day())), 2);
  out += 'T';
  AppendDigits(out, secondOfDay / 3600, 2);
  out += ':';
  AppendDigits(out, secondOfDay / 60 % 60, 2);
  out += ':';
  AppendDigits(out, secondOfDay % 60, 2);
  if (precision == TimestampPrecision::kMilliseconds) {
    out += '.';
    AppendDigits(out, millis, 3);
  }
  if (utcOffsetSeconds == 0) {
    out += 'Z';
    return;
  }
  const long magnitude = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
  out += utcOffsetSeconds < 0 ? '-' : '+';
  AppendDigits(out, magnitude / 3600 % 100, 2);
  out += ':';
  AppendDigits(out, magnitude / 60 % 60, 2);
}

void TextLayout::Format(const Record& record, std::string& out) const {
  out += "time=\"";  // a timestamp always holds ':' and so is always quoted
  AppendTimestamp(out, record.time, record.utcOffsetSeconds, precision_);
  out += "\" level=";
  out += LevelText(record.level);
  if (!record.message.empty()) {
    out += " msg=";
    AppendTextValue(out, record.message);
  }
  if (record.error != nullptr && *record.error) {
    out += " error=";
    AppendTextValue(out, record.error->Text());
  }
  out += '\n';
}

void JsonLayout::Format(const Record& record, std::string& out) const {
  out += "{\"@timestamp\":\"";
  AppendTimestamp(out, record.time, record.utcOffsetSeconds, TimestampPrecision::kMilliseconds);
  out += '"';
  if (record.error != nullptr && *record.error) {
    out += ",\"error\":";
    AppendJsonString(out, record.error->Text());
  }
  out += ",\"level\":\"";
  out += LevelText(record.level);
  out += "\",\"message\":";
  AppendJsonString(out, record.message);
  out += "}\n";
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    std::size_t length = 1;
    char buf[8];
    if (b < 0x80) {
      switch (b) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        case '<': escape = "\\u003c"; break;
        case '>': escape = "\\u003e"; break;
        case '&': escape = "\\u0026"; break;
        default:
          if (b < 0x20) {
            fmt::format_to_n(buf, sizeof buf, "\\u{:04x}", b);
            buf[6] = '\0';
            escape = buf;
          }
      }
    } else {
      const Utf8Char ch = DecodeUtf8(s, i);
      length = ch.length;
      if (ch.codepoint < 0) {
        escape = "\\ufffd";
      } else if (ch.codepoint == 0x2028) {
        escape = "\\u2028";  // valid JSON, but breaks JavaScript readers
      } else if (ch.codepoint == 0x2029) {
        escape = "\\u2029";
      }
    }
    if (escape != nullptr) {
      out.append(s.substr(run, i - run));
      out += escape;
      run = i + length;
    }
    i += length;
  }
  out.append(s.substr(run));
  out += '"';
}

}  // namespace kestrel::logging
