// Build identity, fixed when the program is built.
#pragma once

#include <string_view>

namespace kestrel::app {

// Given to the configuration loader (file base name and environment prefix),
// the health router and the start-up line.
inline constexpr std::string_view kServiceName = "kestrel";

extern const std::string_view Version;    // release version; "unknown" parts when the build had no git
extern const std::string_view Commit;     // the commit built, as git describe names it; "unknown" without git
extern const std::string_view BuildDate;  // UTC date and time of the build
}  // namespace kestrel::app
