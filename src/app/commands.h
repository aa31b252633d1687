// Operator commands: -version, -check-config and -h.
//
// They answer before the service reads its identity, so they work in a shell
// without KAVO_RSU_NR and friends, and they start nothing. A command line
// that names none of them is left alone: the service then starts in its
// usual order, and its configuration loader judges the command line (so an
// unknown flag on a train type that is not served is never noticed).
//
// The flags follow the `config` flag's rules: one or two dashes, a value as
// the next argument or after "=", parsing stops at the first argument that is
// not a flag, after "--" or after -h (so "-h -bogus" prints the usage, while
// "-bogus -h" is a bad command line).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrel::app {

enum class Command { kNone, kHelp, kVersion, kCheckConfig };

struct CommandLine {
  // The operator command asked for; kNone when the command line names none.
  // -h wins over -version, which wins over -check-config.
  Command command = Command::kNone;
  std::string configPath;  // from -config, else the default path
  // The first thing wrong with the command line, when there is a command.
  std::string error;
};

// Reads `args` (args[0] is the program name).
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text, naming every flag.
std::string Usage(const std::string& program);

// What a command prints and the status it ends with.
struct CommandResult {
  int exitStatus = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Name, version, commit and build date.
CommandResult VersionCommand();

// Loads the configuration from `configPath` and the KESTREL__ variables as a
// start does and tells what a start would do. Status 1 only for what would
// stop a start (the file does not load, "invalid configuration", chain
// monitoring that cannot be configured, a UDP port that cannot be bound),
// each with the start's own text, on standard error. Otherwise status 0 and
// the effective configuration as YAML on standard output: the defaults a
// start applies filled in (and marked by a comment), the password of
// out_endpoint masked. Either way warnings on standard error for what a
// start accepts but a train rarely wants (no time-out, a UDP port of 0, an
// endpoint no document can be sent to, levels that do not parse...) and for
// every key the configuration does not know, with its line.
CommandResult CheckConfigCommand(const std::string& configPath);

// Runs the operator command that `args` names and gives its exit status, or
// nullopt when it names none. A bad command line that names one ends with
// status 2 and the usage.
std::optional<int> RunOperatorCommand(int argc, const char* const* argv);

}  // namespace kestrel::app
