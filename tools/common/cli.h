// What the three tools share on the command line: usage errors (exit status
// 2), number arguments, reading a whole input, and waiting for SIGINT or
// SIGTERM without a handler.
#pragma once

#include <getopt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace kestrel::tools {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Prints "<program>: <message>" and a hint to --help on standard error and
// ends the process with status 2.
[[noreturn]] void UsageError(std::string_view program, std::string_view message);

// Walks the command line with getopt_long. `longOptions` ends with a zero
// entry; ids below 256 other than 'h' are not used. Calls `onOption(id,
// value)` for every option in order. -h and --help print `help` and end the
// process with status 0; an unknown option or one without its value is a
// usage error. Returns the index of the first argument that is not an option.
int ParseCommandLine(int argc, char** argv, std::string_view program, const option* longOptions,
                     std::string_view help, const std::function<void(int id, const std::string& value)>& onOption);

// A decimal integer within [min, max], the whole text; nullopt otherwise.
std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max);

// A decimal number within (0, max], the whole text; nullopt otherwise.
std::optional<double> ParsePositive(std::string_view text, double max);

// A port 1 to 65535 (0 too when `allowZero`); a usage error otherwise.
std::uint16_t PortArgument(std::string_view program, std::string_view option, std::string_view text,
                           bool allowZero = false);

// The whole content of `path`, or of standard input when `path` is "-";
// an error when it cannot be read or holds more than `maxBytes`.
kestrel::Result<std::string> ReadInput(const std::string& path, std::size_t maxBytes);

// Blocks SIGINT and SIGTERM in the calling thread (call it before any other
// thread starts, so that every thread inherits the mask) and restores their
// default action, so that WaitForStopSignal sees them even when the parent
// started this process with them ignored.
void BlockStopSignals();

// Waits for SIGINT or SIGTERM, at most `timeout` (forever when nullopt).
// True when one arrived. Requires BlockStopSignals.
bool WaitForStopSignal(std::optional<std::chrono::nanoseconds> timeout);

}  // namespace kestrel::tools
