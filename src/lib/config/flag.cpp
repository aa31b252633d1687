/*
 * Finds the configuration file path on the command line. SetCommandLine stores the arguments under
 * a mutex; GetConfigFilePathFromFlag copies them, has ParseConfigFlag read them, and either
 * returns the path or prints the result's text and exits. With nothing recorded, the default path
 * is used. ParseConfigFlag itself neither prints nor exits, but it resets and advances getopt's
 * global state.
 */
#include "config/flag.h"

#include <fmt/format.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kestrel::config {
namespace {

std::mutex commandLineMu;
std::vector<std::string> commandLine;  // guarded by commandLineMu

enum LongOption : int { kConfigOption = 1, kHelpOption = 2 };

// getopt_long_only matches these names after a single dash too, which is why "h" is listed as a
// long name. The row of nulls ends the table.
constexpr option kLongOptions[] = {
    {"config", required_argument, nullptr, kConfigOption},
    {"help", no_argument, nullptr, kHelpOption},
    {"h", no_argument, nullptr, kHelpOption},
    {nullptr, 0, nullptr, 0},
};

std::string usage(std::string_view program, std::string_view serviceName) {
  return fmt::format("Usage of {}:\n  -config string\n    \tpath to the configuration file (default {:?})\n", program,
                     DefaultConfigFilePath(serviceName));
}

// "--config=x" -> "config".
std::string_view flagName(std::string_view token) {
  token.remove_prefix(token.starts_with("--") ? 2 : 1);
  return token.substr(0, token.find('='));
}

}  // namespace

std::string DefaultConfigFilePath(std::string_view serviceName) {
  return fmt::format("/etc/kavo/{}.{}", serviceName, "yml");
}

FlagParseResult ParseConfigFlag(std::string_view serviceName, const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string(serviceName) : args.front();
  // getopt wants mutable C strings; work on copies.
  std::vector<std::string> owned = args.empty() ? std::vector<std::string>{program} : args;
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(owned.size());

  const auto fail = [&](const std::string& message) {
    return FlagParseResult{std::nullopt, 2, message + "\n" + usage(program, serviceName)};
  };

  std::string path = DefaultConfigFilePath(serviceName);
  optind = 0;  // glibc: start afresh, also forgetting any earlier parse
  opterr = 0;  // the messages are ours
  while (true) {
    // Remembered before the call, which moves optind on, so that messages can name the argument
    // just read. After the reset to 0, reading starts at argument 1.
    const int tokenIndex = optind == 0 ? 1 : optind;
    int index = -1;
    // "+": stop at the first argument that is not a flag; ":": report a
    // missing value apart from an unknown flag.
    const int c = getopt_long_only(argc, argv.data(), "+:", kLongOptions, &index);
    if (c == -1) break;
    const std::string_view token = tokenIndex < argc ? owned[tokenIndex] : std::string_view{};
    const std::string_view name = flagName(token);
    const bool known = name == "config" || name == "help" || name == "h";
    if (c == ':') return fail(fmt::format("flag needs an argument: -{}", name));
    // A known name is rejected when, for example, a value is attached to a flag that takes none,
    // as in "--help=x".
    if (c == '?' && known) return fail(fmt::format("bad flag syntax: {}", token));
    // getopt also takes unambiguous abbreviations ("-con"); only full names count.
    if (c == '?' || index < 0 || name != kLongOptions[index].name) {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // Help ends the parse at once, so later arguments are not checked.
    if (c == kHelpOption) return FlagParseResult{std::nullopt, 0, usage(program, serviceName)};
    // The last of several config flags wins. The text is copied because optarg points into the
    // local `owned` strings.
    path = optarg != nullptr ? optarg : "";
  }
  return FlagParseResult{std::move(path), 0, {}};
}

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::lock_guard lock(commandLineMu);
  commandLine = std::move(args);
}

std::string GetConfigFilePathFromFlag(std::string_view serviceName) {
  std::vector<std::string> args;
  {
    // Held only for the copy, so parsing and a possible exit run without the lock.
    std::lock_guard lock(commandLineMu);
    args = commandLine;
  }
  FlagParseResult result = ParseConfigFlag(serviceName, args);
  if (result.path) return std::move(*result.path);
  std::fputs(result.output.c_str(), stderr);
  std::fflush(stderr);
  std::exit(result.exitStatus);
}

}  // namespace kestrel::config
