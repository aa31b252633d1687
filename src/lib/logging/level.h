// Log levels: their order, their names in the configuration and in lines.
#pragma once

#include <optional>
#include <string_view>

namespace kestrel::logging {

// Levels from most severe to most verbose; the number orders them. An entry
// passes a gate or a filter when its number is at most the gate's.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

inline constexpr int kLevelCount = 7;

// panic, fatal, error, warn or warning, info, debug, trace in any letter
// case; std::nullopt for anything else, the empty name included.
std::optional<Level> ParseLevel(std::string_view name) noexcept;

// The text written in lines: "warning" for kWarning, the lower-case name
// otherwise.
std::string_view LevelText(Level level) noexcept;

}  // namespace kestrel::logging
