// The `config` command-line flag: the path of the configuration file.
//
// Accepted forms: -config PATH, -config=PATH, --config PATH, --config=PATH.
// Parsing stops at the first argument that is not a flag (or after "--"); the
// rest is ignored. -h, -help and --help ask for the usage text. Flag names
// must be written in full.
//
// The entry records its command line once with SetCommandLine; the loader then
// calls GetConfigFilePathFromFlag, the only place that may end the process
// (status 2 on a bad command line, 0 after the usage text was asked for).
// Parsing uses getopt's process-wide state: call from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::config {

// "/etc/kavo/<serviceName>.yml".
std::string DefaultConfigFilePath(std::string_view serviceName);

struct FlagParseResult {
  // The configuration file path when parsing succeeded.
  std::optional<std::string> path;
  // When `path` is empty: the status the process should end with.
  int exitStatus = 0;
  // Text for the standard error stream (error and usage, or usage alone).
  std::string output;
};

// Parses `args` (args[0] is the program name) for the `config` flag.
FlagParseResult ParseConfigFlag(std::string_view serviceName, const std::vector<std::string>& args);

// Records the process's command line for GetConfigFilePathFromFlag.
void SetCommandLine(int argc, const char* const* argv);

// Parses the recorded command line and returns the configuration file path;
// on a bad command line or a help request it prints to the standard error
// stream and ends the process.
std::string GetConfigFilePathFromFlag(std::string_view serviceName);

}  // namespace kestrel::config
