/*
 * Maps level names to Level values and back. ParseLevel lower-cases a name into a small buffer and
 * looks it up in a table, while LevelText indexes an array by the level's number.
 */
#include "logging/level.h"

#include <array>
#include <utility>

namespace kestrel::logging {
namespace {

std::optional<Level> levelFromLowerName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Level>, 8> kNames{{
      {"panic", Level::kPanic},
      {"fatal", Level::kFatal},
      {"error", Level::kError},
      {"warn", Level::kWarning},
      {"warning", Level::kWarning},
      {"info", Level::kInfo},
      {"debug", Level::kDebug},
      {"trace", Level::kTrace},
  }};
  for (const auto& [n, level] : kNames) {
    if (n == name) return level;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) noexcept {
  char lower[8];
  // The longest known name has 7 letters, so a name over 8 bytes cannot match, and refusing it
  // here keeps the copy inside `lower`.
  if (name.empty() || name.size() > sizeof lower) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    lower[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return levelFromLowerName(std::string_view(lower, name.size()));
}

std::string_view LevelText(Level level) noexcept {
  // The order must follow the numbers of the enum.
  static constexpr std::array<std::string_view, kLevelCount> kTexts{"panic", "fatal", "error", "warning",
                                                                    "info",  "debug", "trace"};
  const auto i = static_cast<std::size_t>(level);
  // A negative number turns into a huge index and so gives "unknown" too.
  return i < kTexts.size() ? kTexts[i] : std::string_view("unknown");
}

}  // namespace kestrel::logging
