#include "app/commands.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string_view>
#include <type_traits>

#include "app/version.h"
#include "chainmonitoring/metrics.h"
#include "chainmonitoring/spooler.h"
#include "chainmonitoring/util.h"
#include "config/loader.h"
#include "httpclient/client.h"
#include "logging/level.h"
#include "logging/logging.h"
#include "service/config.h"
#include "udp/udp_conn.h"

namespace kestrel::app {
namespace {

constexpr int kExitBadCommandLine = 2;
constexpr int kExitProblems = 1;
constexpr int64_t kMaxPort = 65535;

bool isFlag(std::string_view token) { return token.size() > 1 && token.front() == '-'; }

// Writes any record that declares its keys with VisitFields, in the order of
// its keys; absent optional values are left out. A value whose dotted key
// has a note gets it as a comment.
class YamlWriter {
 public:
  YamlWriter(YAML::Emitter& out, const std::map<std::string, std::string>& notes) : out_(out), notes_(notes) {}

  template <typename F>
  void operator()(std::string_view key, F& field) {
    if constexpr (config::detail::IsOptional<F>::value) {
      if (!field) return;
    }
    out_ << YAML::Key << std::string(key) << YAML::Value;
    const std::size_t size = path_.size();
    path_ += path_.empty() ? std::string(key) : "." + std::string(key);
    Write(field);
    if (const auto note = notes_.find(path_); note != notes_.end()) out_ << YAML::Comment(note->second);
    path_.resize(size);
  }

  template <typename F>
  void Write(F& value) {
    if constexpr (std::is_same_v<F, bool>) {
      out_ << value;
    } else if constexpr (std::is_integral_v<F>) {
      out_ << static_cast<long long>(value);
    } else if constexpr (std::is_same_v<F, std::string>) {
      out_ << value;
    } else if constexpr (config::detail::IsDuration<F>::value) {
      out_ << chainmonitoring::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
    } else if constexpr (config::detail::IsOptional<F>::value) {
      Write(*value);
    } else if constexpr (config::detail::IsVector<F>::value) {
      out_ << YAML::BeginSeq;
      const std::size_t size = path_.size();
      for (std::size_t i = 0; i < value.size(); ++i) {
        path_ += fmt::format("[{}]", i);
        Write(value[i]);
        path_.resize(size);
      }
      out_ << YAML::EndSeq;
    } else {
      out_ << YAML::BeginMap;
      VisitFields(value, *this);
      out_ << YAML::EndMap;
    }
  }

 private:
  YAML::Emitter& out_;
  const std::map<std::string, std::string>& notes_;
  std::string path_;  // dotted key of the value being written
};

// What -check-config finds: what would stop a start (problems: exit status
// 1) and what a start takes but a train rarely wants (warnings).
struct Findings {
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
};

constexpr std::string_view kLevels = "panic, fatal, error, warn, info, debug, trace";

// A start binds each feed on "0.0.0.0:<port>": what it would refuse is
// refused here with its text.
void checkUdpPorts(const service::Config& cfg, Findings& found) {
  const struct {
    std::string_view key;
    int64_t port;
    const char* failure;
  } feeds[] = {{"port_diag", cfg.NvrDiagPort, "Failed to setup UDP listener on diag port"},
               {"port_swv", cfg.NvrSwvPort, "Failed to setup UDP listener on swv port"}};
  for (const auto& feed : feeds) {
    if (auto addr = udp::ResolveUDPAddr(fmt::format("0.0.0.0:{}", feed.port)); !addr) {
      found.problems.push_back(fmt::format("{}: {}: {}", feed.key, feed.failure, addr.error().Text()));
    } else if (feed.port == 0) {
      found.warnings.push_back(
          fmt::format("{}: 0: a port of the system's choice, which the NVR cannot know", feed.key));
    }
  }
  if (cfg.NvrDiagPort == cfg.NvrSwvPort && cfg.NvrDiagPort >= 1 && cfg.NvrDiagPort <= kMaxPort) {
    found.problems.push_back(fmt::format("port_swv: Failed to setup UDP listener on swv port: port {} is also port_diag",
                                         cfg.NvrSwvPort));
  }
}

// Checks `cfg` as a start would, in its order, and applies to `shown` the
// defaults a start applies, noting each in `notes` by its dotted key.
Findings check(const service::Config& cfg, service::Config& shown, std::map<std::string, std::string>& notes) {
  Findings found;
  if (Error err = cfg.Validate()) {
    found.problems.push_back(fmt::format("{}: invalid configuration: {}",
                                         cfg.Service.Port < 1 ? "service.port" : "service.address", err.Text()));
  } else if (cfg.Service.Port > kMaxPort) {
    found.warnings.push_back(fmt::format("service.port: {} is not a port (1 to {}): the health server does not serve",
                                         cfg.Service.Port, kMaxPort));
  }
  if (cfg.Service.Address.empty()) notes["service.address"] = "all interfaces";

  if (Error err = chainmonitoring::Validate(cfg.ChainMonitoring)) {
    found.problems.push_back(fmt::format("{}: cannot configure chain monitoring: {}",
                                         cfg.ChainMonitoring ? "chainmonitoring.service" : "chainmonitoring",
                                         err.Text()));
  }
  checkUdpPorts(cfg, found);

  if (cfg.Timeout < 1) {
    found.warnings.push_back(
        fmt::format("timeout_in_seconds: {}: the feeds are never reported offline", cfg.Timeout));
  }
  if (cfg.HoldDown < 0) {
    found.warnings.push_back(fmt::format("hold_down_in_seconds: {} is negative: no hold-down", cfg.HoldDown));
  }

  // The URL is never quoted back: it may hold a password.
  constexpr std::string_view kNoDocument = "no document can be sent";
  if (cfg.Endpoint.empty()) {
    found.warnings.push_back(fmt::format("out_endpoint: missing: {}", kNoDocument));
  } else if (auto endpoint = httpclient::Endpoint::Parse(cfg.Endpoint); !endpoint) {
    found.warnings.push_back(fmt::format("out_endpoint: {}: {}", endpoint.error().Text(), kNoDocument));
    shown.Endpoint = "xxxxx";
    notes["out_endpoint"] = "not a URL, not shown";
  } else {
    if (endpoint->Unsupported()) {
      found.warnings.push_back(fmt::format("out_endpoint: {}: {}", endpoint->Unsupported().Text(), kNoDocument));
    }
    shown.Endpoint = endpoint->Masked();
  }

  const logging::Config& log = cfg.Logging;
  if (!log.DisableStdout && !logging::ParseLevel(log.StdoutLevel)) {
    found.warnings.push_back(fmt::format("logging.stdout_level: {:?} is not a level ({}): error is used",
                                         log.StdoutLevel, kLevels));
    shown.Logging.StdoutLevel = "error";
    notes["logging.stdout_level"] = "default";
  }
  if (log.StdoutFormatter.empty()) {
    shown.Logging.StdoutFormatter = "text";
    notes["logging.stdout_formatter"] = "default";
  } else if (log.StdoutFormatter != "text" && log.StdoutFormatter != "json") {
    found.warnings.push_back(fmt::format(
        "logging.stdout_formatter: {:?} is neither text nor json: text with whole seconds is used",
        log.StdoutFormatter));
  }
  for (std::size_t i = 0; i < log.LogFiles.size(); ++i) {
    const logging::LogFile& file = log.LogFiles[i];
    logging::LogFile& effective = shown.Logging.LogFiles[i];
    const std::string key = fmt::format("logging.log_files[{}]", i);
    if (file.Filename.empty()) found.warnings.push_back(key + ".filename: missing: nothing is written");
    if (file.LevelFilter && !logging::ParseLevel(*file.LevelFilter)) {
      found.warnings.push_back(
          fmt::format("{}.level_filter: {:?} is not a level ({}): info is used", key, *file.LevelFilter, kLevels));
    }
    if (!file.LevelFilter || !logging::ParseLevel(*file.LevelFilter)) {
      effective.LevelFilter = "info";
      notes[key + ".level_filter"] = "default";
    }
    if (file.SizeLimit && *file.SizeLimit < 0) {
      found.warnings.push_back(fmt::format("{}.size_limit_in_mb: {} is negative: 5 is used", key, *file.SizeLimit));
    }
    if (!file.SizeLimit || *file.SizeLimit <= 0) {
      effective.SizeLimit = logging::SizeLimitBytes(file.SizeLimit) >> 20;
      notes[key + ".size_limit_in_mb"] = file.SizeLimit == 0 ? "0 means 100" : "default";
    }
  }

  if (cfg.ChainMonitoring && shown.ChainMonitoring && !chainmonitoring::Validate(cfg.ChainMonitoring)) {
    const chainmonitoring::Config& cm = *cfg.ChainMonitoring;
    chainmonitoring::Config& effective = *shown.ChainMonitoring;
    const auto useDefault = [&notes](std::string_view key, auto& field, auto value) {
      if (field == value) return;
      field = value;
      notes[fmt::format("chainmonitoring.{}", key)] = "default";
    };
    if (cm.SpoolDirectory.empty()) {
      useDefault("spool_directory", effective.SpoolDirectory, std::string(chainmonitoring::kDefaultSpoolDirectory));
    } else if (struct stat st {}; ::stat(cm.SpoolDirectory.c_str(), &st) != 0 && errno == ENOENT) {
      found.warnings.push_back(
          cm.SpoolDirectory == chainmonitoring::kDefaultSpoolDirectory
              ? fmt::format("chainmonitoring.spool_directory: {} is missing: no spool files until it exists",
                            cm.SpoolDirectory)
              : fmt::format("chainmonitoring.spool_directory: {} is missing: {} is used while it is",
                            cm.SpoolDirectory, chainmonitoring::kDefaultSpoolDirectory));
    }
    if (!cm.SpoolFileName.empty() && !chainmonitoring::IsValidName(cm.SpoolFileName)) {
      found.warnings.push_back(fmt::format("chainmonitoring.spool_file_name: {:?} is not a valid name: {} is used",
                                           cm.SpoolFileName, chainmonitoring::EffectiveSpoolFileName(cm)));
    }
    useDefault("spool_file_name", effective.SpoolFileName, chainmonitoring::EffectiveSpoolFileName(cm));
    useDefault("flush_interval", effective.FlushInterval, chainmonitoring::EffectiveFlushInterval(cm));
    useDefault("aggregation_interval", effective.AggregationInterval,
               chainmonitoring::EffectiveAggregationInterval(cm));
  }
  return found;
}

// "<key>: unknown key, ignored (line N)", or the variable that set it.
std::string unknownKeyWarning(const config::UnknownKey& unknown) {
  if (unknown.line > 0) return fmt::format("{}: unknown key, ignored (line {})", unknown.key, unknown.line);
  std::string variable = "KESTREL__";
  for (char c : unknown.key) {
    if (c == '.') {
      variable += "__";
    } else {
      variable += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  }
  return fmt::format("{}: unknown key, ignored (set by {})", unknown.key, variable);
}

// "<heading>:" and each item indented on lines of its own (an item may span
// lines: a load error has one per key).
std::string listing(const std::string& heading, const std::vector<std::string>& items) {
  std::string text = heading + ":\n";
  for (const std::string& item : items) {
    std::string_view rest = item;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      text += fmt::format("  {}\n", rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  }
  return text;
}

std::string counted(std::size_t n, std::string_view what) { return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s"); }

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  line.configPath = config::DefaultConfigFilePath(kServiceName);
  bool help = false;
  bool version = false;
  bool checkConfig = false;
  const auto fail = [&line](std::string message) {
    if (line.error.empty()) line.error = std::move(message);
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view token = args[i];
    if (token == "--" || !isFlag(token)) break;
    std::string_view name = token.substr(token.starts_with("--") ? 2 : 1);
    const std::size_t equals = name.find('=');
    const bool hasValue = equals != std::string_view::npos;
    const std::string_view value = hasValue ? name.substr(equals + 1) : std::string_view{};
    name = name.substr(0, equals);
    if (name.empty() || name.front() == '-') {
      fail(fmt::format("bad flag syntax: {}", token));
    } else if (name == "config") {
      if (hasValue) {
        line.configPath = std::string(value);
      } else if (i + 1 < args.size()) {
        line.configPath = args[++i];
      } else {
        fail("flag needs an argument: -config");
      }
    } else if (name == "h" || name == "help" || name == "version" || name == "check-config") {
      if (hasValue) fail(fmt::format("bad flag syntax: {}", token));
      (name == "version" ? version : name == "check-config" ? checkConfig : help) = true;
      // -h ends the process: what follows it is not read.
      if (help) break;
    } else {
      fail(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  line.command = help ? Command::kHelp : version ? Command::kVersion : checkConfig ? Command::kCheckConfig : Command::kNone;
  if (line.command == Command::kNone) line.error.clear();
  return line;
}

std::string Usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -check-config\n"
      "    \tcheck the configuration as a start would: print it with its defaults (exit status 0)\n"
      "    \tor what would stop a start (1); warnings on standard error\n"
      "  -config string\n"
      "    \tpath to the configuration file (default {:?})\n"
      "  -h\tprint this usage\n"
      "  -version\n"
      "    \tprint the version, the commit and the build date\n",
      program, config::DefaultConfigFilePath(kServiceName));
}

CommandResult VersionCommand() {
  return {0, fmt::format("{} {}\ncommit {}\nbuilt {}\n", kServiceName, Version, Commit, BuildDate), {}};
}

CommandResult CheckConfigCommand(const std::string& configPath) {
  std::vector<config::UnknownKey> unknown;
  auto cfg = config::Load<service::Config>(kServiceName, configPath, config::EnvMapping{}, &unknown);
  Findings found;
  service::Config shown;
  std::map<std::string, std::string> notes;
  if (!cfg) {
    found.problems.push_back(fmt::format("Cannot load configuration: {}", cfg.error().Text()));
  } else {
    shown = *cfg;
    found = check(*cfg, shown, notes);
    for (const config::UnknownKey& key : unknown) found.warnings.push_back(unknownKeyWarning(key));
  }

  CommandResult result;
  if (!found.problems.empty()) {
    result.exitStatus = kExitProblems;
    result.err = listing(fmt::format("{}: {}: kestrel would not start", configPath, counted(found.problems.size(), "problem")),
                         found.problems);
  }
  if (!found.warnings.empty()) {
    result.err += listing(fmt::format("{}: {}", configPath, counted(found.warnings.size(), "warning")), found.warnings);
  }
  if (result.exitStatus != 0) return result;

  YAML::Emitter out;
  YamlWriter(out, notes).Write(shown);
  result.out = fmt::format("# {} with the KESTREL__ variables and the defaults in force\n{}\n", configPath, out.c_str());
  return result;
}

std::optional<int> RunOperatorCommand(int argc, const char* const* argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const CommandLine line = ParseCommandLine(args);
  const std::string program = args.empty() ? std::string(kServiceName) : args.front();
  CommandResult result;
  if (line.command == Command::kNone) return std::nullopt;
  if (!line.error.empty()) {
    result = {kExitBadCommandLine, {}, line.error + "\n" + Usage(program)};
  } else if (line.command == Command::kHelp) {
    result = {0, Usage(program), {}};
  } else if (line.command == Command::kVersion) {
    result = VersionCommand();
  } else {
    result = CheckConfigCommand(line.configPath);
  }
  std::fputs(result.out.c_str(), stdout);
  std::fputs(result.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return result.exitStatus;
}

}  // namespace kestrel::app
