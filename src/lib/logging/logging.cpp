// Stand-in until the configurable outputs land: entries of level info and more
// severe go to standard error in the text layout with whole-second timestamps.
#include "logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

namespace kestrel::logging {
namespace {

std::atomic<int> gate{static_cast<int>(Level::kInfo)};

const char* LevelText(Level level) {
  static constexpr const char* kTexts[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  return kTexts[static_cast<int>(level)];
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out += s;
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

}  // namespace

bool Enabled(Level level) noexcept { return static_cast<int>(level) <= gate.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view message, const kestrel::Error& error) {
  if (!Enabled(level)) return;
  std::string line = "time=";
  AppendValue(line, Timestamp());
  line += " level=";
  line += LevelText(level);
  if (!message.empty()) {
    line += " msg=";
    AppendValue(line, message);
  }
  if (error) {
    line += " error=";
    AppendValue(line, error.Text());
  }
  line += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void WriteFatal(std::string_view message, const kestrel::Error& error) {
  Write(Level::kFatal, message, error);
  std::_Exit(1);
}

}  // namespace kestrel::logging
