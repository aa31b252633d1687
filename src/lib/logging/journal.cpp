/*
 * Decides whether a descriptor leads to the journal by comparing its device and inode with the
 * environment's pair, and formats log text to match. The caller passes that verdict to the line
 * formatter, which looks up the priority prefix for each line.
 */
#include "logging/journal.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace kestrel::logging {
namespace {

// A whole unsigned decimal number, nothing before or after it.
bool parseDecimal(std::string_view text, std::uintmax_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "12x"; a sign, a leading space or an
  // overflowing number already fails in from_chars.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool IsJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  const std::string_view text(stream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  if (!parseDecimal(text.substr(0, colon), device) || !parseDecimal(text.substr(colon + 1), inode)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Both must match, since inode numbers are unique only within one device.
  return static_cast<std::uintmax_t>(st.st_dev) == device && static_cast<std::uintmax_t>(st.st_ino) == inode;
}

std::string_view JournalPriority(Level level) noexcept {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return "<2>";
    case Level::kError:
      return "<3>";
    case Level::kWarning:
      return "<4>";
    case Level::kInfo:
      return "<6>";
    case Level::kDebug:
    case Level::kTrace:
      break;
  }
  return "<7>";
}

void AppendLines(std::string& out, std::string_view text, Level level, bool journal) {
  if (!journal) {
    out += text;
    return;
  }
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // The newline stays with its line, so "a\nb" at error becomes "<3>a\n<3>b", with no newline
    // added at the end.
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    out += JournalPriority(level);
    out += text.substr(0, length);
    text.remove_prefix(length);
  }
}

}  // namespace kestrel::logging
