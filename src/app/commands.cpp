#include "app/commands.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <string_view>
#include <type_traits>

#include "app/version.h"
#include "chainmonitoring/spooler.h"
#include "chainmonitoring/util.h"
#include "config/loader.h"
#include "httpclient/client.h"
#include "logging/level.h"
#include "service/config.h"

namespace kestrel::app {
namespace {

constexpr int kExitBadCommandLine = 2;
constexpr int kExitProblems = 1;
constexpr int64_t kMaxPort = 65535;

bool isFlag(std::string_view token) { return token.size() > 1 && token.front() == '-'; }

// Writes any record that declares its keys with VisitFields, in the order of
// its keys; absent optional values are left out.
class YamlWriter {
 public:
  explicit YamlWriter(YAML::Emitter& out) : out_(out) {}

  template <typename F>
  void operator()(std::string_view key, F& field) {
    if constexpr (config::detail::IsOptional<F>::value) {
      if (!field) return;
    }
    out_ << YAML::Key << std::string(key) << YAML::Value;
    Write(field);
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
      for (auto& element : value) Write(element);
      out_ << YAML::EndSeq;
    } else {
      out_ << YAML::BeginMap;
      VisitFields(value, *this);
      out_ << YAML::EndMap;
    }
  }

 private:
  YAML::Emitter& out_;
};

void checkPort(std::vector<std::string>& problems, std::string_view key, int64_t port) {
  if (port < 1 || port > kMaxPort) problems.push_back(fmt::format("{}: {} is not a port (1 to {})", key, port, kMaxPort));
}

void checkLevel(std::vector<std::string>& problems, std::string_view key, const std::string& level) {
  if (!logging::ParseLevel(level)) {
    problems.push_back(
        fmt::format("{}: {:?} is not a level (panic, fatal, error, warn, info, debug, trace)", key, level));
  }
}

// Everything that would stop the start-up, and what would leave the service
// running but deaf, mute or flooding: every problem, not only the first.
std::vector<std::string> findProblems(const service::Config& cfg) {
  std::vector<std::string> problems;
  if (Error err = cfg.Validate()) problems.push_back(fmt::format("service.port: {}", err.Text()));
  else if (cfg.Service.Port > kMaxPort) checkPort(problems, "service.port", cfg.Service.Port);
  checkPort(problems, "port_diag", cfg.NvrDiagPort);
  checkPort(problems, "port_swv", cfg.NvrSwvPort);
  if (cfg.NvrDiagPort == cfg.NvrSwvPort && cfg.NvrDiagPort >= 1 && cfg.NvrDiagPort <= kMaxPort) {
    problems.push_back(fmt::format("port_swv: {} is also port_diag", cfg.NvrSwvPort));
  }
  if (cfg.Timeout < 1) {
    problems.push_back(
        fmt::format("timeout_in_seconds: {}: the feeds are never reported offline (1 or more)", cfg.Timeout));
  }
  if (cfg.HoldDown < 0) problems.push_back(fmt::format("hold_down_in_seconds: {} is negative", cfg.HoldDown));

  // The URL is never quoted back: it may hold a password.
  if (cfg.Endpoint.empty()) {
    problems.push_back("out_endpoint: missing");
  } else if (auto endpoint = httpclient::Endpoint::Parse(cfg.Endpoint); !endpoint) {
    problems.push_back(fmt::format("out_endpoint: {}", endpoint.error().Text()));
  } else if (endpoint->Unsupported()) {
    problems.push_back(fmt::format("out_endpoint: {}", endpoint->Unsupported().Text()));
  }

  const logging::Config& log = cfg.Logging;
  if (!log.StdoutLevel.empty()) checkLevel(problems, "logging.stdout_level", log.StdoutLevel);
  if (!log.StdoutFormatter.empty() && log.StdoutFormatter != "text" && log.StdoutFormatter != "json") {
    problems.push_back(fmt::format("logging.stdout_formatter: {:?} is neither text nor json", log.StdoutFormatter));
  }
  for (std::size_t i = 0; i < log.LogFiles.size(); ++i) {
    const logging::LogFile& file = log.LogFiles[i];
    const std::string key = fmt::format("logging.log_files[{}]", i);
    if (file.Filename.empty()) problems.push_back(key + ".filename: missing");
    if (file.LevelFilter) checkLevel(problems, key + ".level_filter", *file.LevelFilter);
    if (file.SizeLimit && *file.SizeLimit < 0) {
      problems.push_back(fmt::format("{}.size_limit_in_mb: {} is negative", key, *file.SizeLimit));
    }
  }

  if (!cfg.ChainMonitoring) {
    problems.push_back("chainmonitoring: section missing");
  } else if (Error err = chainmonitoring::Validate(cfg.ChainMonitoring)) {
    problems.push_back(fmt::format("chainmonitoring.service: {}", err.Text()));
  }
  return problems;
}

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
      "    \tload and check the configuration, print it as YAML (exit status 0) or every problem (1)\n"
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
  auto cfg = config::Load<service::Config>(kServiceName, configPath, config::EnvMapping{});
  std::vector<std::string> problems;
  if (!cfg) {
    problems.push_back(fmt::format("cannot load configuration: {}", cfg.error().Text()));
  } else {
    problems = findProblems(*cfg);
  }
  if (!problems.empty()) {
    std::string err = fmt::format("{}: {} problem{}:\n", configPath, problems.size(), problems.size() == 1 ? "" : "s");
    // A load error may span lines (one per key); each is indented alike.
    for (const std::string& problem : problems) {
      std::string_view rest = problem;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        err += fmt::format("  {}\n", rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      }
    }
    return {kExitProblems, {}, std::move(err)};
  }

  service::Config shown = std::move(*cfg);
  shown.Endpoint = httpclient::Endpoint::Parse(shown.Endpoint)->Masked();
  YAML::Emitter out;
  YamlWriter(out).Write(shown);
  return {0, fmt::format("# {} with the KESTREL__ variables\n{}\n", configPath, out.c_str()), {}};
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
