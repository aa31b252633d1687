/*
 * Answers the operator's one-shot invocations (usage, version, configuration check) before any
 * service starts. RunOperatorCommand has the arguments parsed, lets one command build its text for
 * both streams and its exit status, then prints them; without a command it returns nothing and
 * prints nothing. The check loads the configuration, judges it, then tries the real ports, the
 * spool directory and the environment. These steps share one ConfigFindings: a problem makes the
 * status non-zero, a warning does not. Only a configuration without problems is printed, by
 * YamlWriter.
 */
#include "app/commands.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "app/config_check.h"
#include "app/port_holder.h"
#include "app/version.h"
#include "chainmonitoring/spooler.h"
#include "chainmonitoring/util.h"
#include "config/loader.h"
#include "httpclient/client.h"
#include "httpserver/server.h"
#include "service/config.h"
#include "udp/udp_listener.h"

namespace kestrel::app {
namespace {

// Kept apart from kExitProblems so that a script can tell a mistyped flag from a configuration
// that would not start.
constexpr int kExitBadCommandLine = 2;
constexpr int kExitProblems = 1;
constexpr int64_t kMaxPort = 65535;

// A lone "-" is not a flag, but "--" passes this test, which is why ParseCommandLine looks for it
// separately.
bool isFlag(std::string_view token) { return token.size() > 1 && token.front() == '-'; }

// Writes any record that declares its keys with VisitFields, in the order of
// its keys; absent optional values are left out. A value whose dotted key
// has a note gets it as a comment.
class YamlWriter {
 public:
  // Both arguments are kept by reference and must outlive the writer.
  YamlWriter(YAML::Emitter& out, const std::map<std::string, std::string>& notes) : out_(out), notes_(notes) {}

  // Called by VisitFields for a field of a record. It writes the key and hands the value to Write,
  // which calls VisitFields again for a nested record, so the two recurse down the configuration
  // while path_ follows them.
  template <typename F>
  void operator()(std::string_view key, F& field) {
    // An absent value has to be dropped before its key is emitted, or the key would stand there
    // without a value.
    if constexpr (config::detail::IsOptional<F>::value) {
      if (!field) return;
    }
    out_ << YAML::Key << std::string(key) << YAML::Value;
    // The old length is enough to undo the append: "service" (7 characters) grows to
    // "service.port" and is cut back to 7 for the next sibling.
    const std::size_t size = path_.size();
    path_ += path_.empty() ? std::string(key) : "." + std::string(key);
    Write(field);
    // The lookup needs the full dotted key, so it comes before path_ is cut back.
    if (const auto note = notes_.find(path_); note != notes_.end()) out_ << YAML::Comment(note->second);
    path_.resize(size);
  }

  template <typename F>
  void Write(F& value) {
    // bool must be tested before the integral branch, because std::is_integral_v<bool> is true and
    // the value would come out as 0 or 1.
    if constexpr (std::is_same_v<F, bool>) {
      out_ << value;
    } else if constexpr (std::is_integral_v<F>) {
      // One wide type for the integers keeps an 8-bit field from being emitted as a character.
      out_ << static_cast<long long>(value);
    } else if constexpr (std::is_same_v<F, std::string>) {
      out_ << value;
    } else if constexpr (config::detail::IsDuration<F>::value) {
      out_ << chainmonitoring::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
    } else if constexpr (config::detail::IsOptional<F>::value) {
      // operator() has already returned for an empty optional field, so the dereference finds a
      // value.
      Write(*value);
    } else if constexpr (config::detail::IsVector<F>::value) {
      out_ << YAML::BeginSeq;
      const std::size_t size = path_.size();
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Elements get their index in the path, so a note on a field inside a list needs a key of
        // the form "list[0].name".
        path_ += fmt::format("[{}]", i);
        Write(value[i]);
        path_.resize(size);
      }
      out_ << YAML::EndSeq;
    } else {
      // What is left must be a record with VisitFields; a field of an unsupported type stops the
      // build here.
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

// Who holds `port`, asked once a bind on it failed; nobody for a port out
// of range.
std::optional<PortHolder> holderOf(Transport transport, int64_t port) {
  // Checked before the narrowing cast, which would turn 70000 into 4464 and name the holder of an
  // unrelated port.
  if (port < 1 || port > kMaxPort) return std::nullopt;
  return FindPortHolder(transport, static_cast<std::uint16_t>(port));
}

bool isKestrel(const std::optional<PortHolder>& holder) { return holder && holder->name == kServiceName; }

// " (in use by socat, pid 812)", or nothing.
std::string inUseBy(const std::optional<PortHolder>& holder) {
  return holder ? fmt::format(" (in use by {}, pid {})", holder->name, holder->pid) : std::string();
}

// A start binds each feed on "0.0.0.0:<port>", diag first: both are bound
// here the same way, diag held while swv binds, and let go. A port a
// running kestrel holds is what an operator sees on a live system: a
// warning, not a reason to say a start would fail.
void probeUdpPorts(const service::Config& cfg, ConfigFindings& found) {
  // Declared before diag, so the listener is destroyed before the context it was made on.
  boost::asio::io_context loop(1);
  std::unique_ptr<udp::UDPListener> diag;
  const struct {
    std::string_view key;
    int64_t port;
    const char* failure;
  } feeds[] = {{"port_diag", cfg.NvrDiagPort, "Failed to setup UDP listener on diag port"},
               {"port_swv", cfg.NvrSwvPort, "Failed to setup UDP listener on swv port"}};
  // Port 0 is exempt from the same-port skip below: two feeds with 0 do not collide, as the system
  // picks a port for each bind.
  for (const auto& feed : feeds) {
    // Two feeds on one port are a problem of the configuration already.
    if (feed.key == "port_swv" && feed.port == cfg.NvrDiagPort && feed.port != 0) continue;
    auto listener = udp::NewUDPListener(loop, fmt::format("0.0.0.0:{}", feed.port));
    if (listener) {
      if (feed.port == 0) found.warnings.push_back(SystemChosenPortWarning(feed.key));
      // Moving the listener out keeps its port bound until the function returns; one that is not
      // moved is released at the end of its iteration.
      if (!diag) diag = std::move(*listener);
      continue;
    }
    const std::optional<PortHolder> holder = holderOf(Transport::kUdp, feed.port);
    if (isKestrel(holder)) {
      found.warnings.push_back(fmt::format("{}: port {} is in use by a running kestrel (pid {}): a second start fails "
                                           "on it while that one runs",
                                           feed.key, feed.port, holder->pid));
    } else {
      found.problems.push_back(
          fmt::format("{}: {}: {}{}", feed.key, feed.failure, listener.error().Text(), inUseBy(holder)));
    }
  }
}

// A health server that cannot listen does not stop a start: it logs the
// error and the road goes on without health endpoints.
void probeHealthServer(const service::Config& cfg, ConfigFindings& found) {
  if (cfg.Validate() || cfg.Service.Port > kMaxPort) return;  // said already
  const Error err = httpserver::TryListen(cfg.Service.Address, cfg.Service.Port);
  if (!err) return;
  const std::optional<PortHolder> holder = holderOf(Transport::kTcp, cfg.Service.Port);
  if (isKestrel(holder)) {
    found.warnings.push_back(fmt::format("service.port: port {} is in use by a running kestrel (pid {}): a second "
                                         "start serves no health endpoints while that one runs",
                                         cfg.Service.Port, holder->pid));
    return;
  }
  // The finding is filed under service.address if one is set, else under service.port. It stays a
  // warning, so the exit status is unaffected.
  found.warnings.push_back(fmt::format("{}: http server stopped unexpectedly: {}{}: kestrel runs without health "
                                       "endpoints",
                                       cfg.Service.Address.empty() ? "service.port" : "service.address", err.Text(),
                                       inUseBy(holder)));
}

// The spool directory is looked for at every flush; a missing one is said
// at a start by the spooler itself.
void checkSpoolDirectory(const service::Config& cfg, ConfigFindings& found) {
  // Without the section, or with one that does not validate, there is no directory worth looking
  // for.
  if (!cfg.ChainMonitoring || chainmonitoring::Validate(cfg.ChainMonitoring)) return;
  const std::string& dir = cfg.ChainMonitoring->SpoolDirectory;
  struct stat st {};
  // The order matters: errno is read only after stat has failed. Only ENOENT means missing;
  // another failure, such as a denied search permission, gives no warning.
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return;
  found.warnings.push_back(
      dir == chainmonitoring::kDefaultSpoolDirectory
          ? fmt::format("chainmonitoring.spool_directory: {} is missing: no spool files until it exists", dir)
          : fmt::format("chainmonitoring.spool_directory: {} is missing: {} is used while it is", dir,
                        chainmonitoring::kDefaultSpoolDirectory));
}

// kestrel-check-config runs the check as the unit would start kestrel and
// names, in KESTREL_CHECK_UNIT_ENVIRONMENT, the variables that the unit's
// Environment= lines set: `systemctl show` prints those to every user.
void checkUnitEnvironment(const service::Config& cfg, ConfigFindings& found) {
  const char* names = std::getenv("KESTREL_CHECK_UNIT_ENVIRONMENT");
  if (names == nullptr) return;
  constexpr std::string_view kVariable = "KESTREL__OUT_ENDPOINT";
  bool set = false;
  // Splits at single spaces and compares whole names, so a longer variable name that merely
  // contains this one does not match. Two spaces in a row give an empty name, which matches
  // nothing.
  for (std::string_view rest = names; !rest.empty();) {
    const std::size_t space = rest.find(' ');
    set = set || rest.substr(0, space) == kVariable;
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  }
  auto endpoint = httpclient::Endpoint::Parse(cfg.Endpoint);
  if (!set || !endpoint || endpoint->Masked() == cfg.Endpoint) return;  // no password
  const char* unit = std::getenv("KESTREL_CHECK_UNIT");
  // The text names the variable and the unit but never the endpoint, so the password is not
  // repeated in the output.
  found.warnings.push_back(fmt::format(
      "out_endpoint: its password is set by {} in an Environment= line of {}, which every user can read "
      "(systemctl show): set it in kestrel.yml or in the unit's EnvironmentFile= (root:kestrel, 0640) instead",
      kVariable, unit != nullptr && *unit != '\0' ? unit : "the unit"));
}
// "<heading>:" and each item indented on lines of its own (an item may span
// lines: a load error has one per key).
std::string listing(const std::string& heading, const std::vector<std::string>& items) {
  std::string text = heading + ":\n";
  for (const std::string& item : items) {
    std::string_view rest = item;
    // "a\nb" becomes two indented lines; a newline at the very end adds no blank one, and an empty
    // item prints nothing.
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

// Reads flags up to the first argument that is not one, or "--". Errors do not stop the loop, so a
// command further on is still recognised, and whether an error counts is decided at the end.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  line.configPath = config::DefaultConfigFilePath(kServiceName);
  bool help = false;
  bool version = false;
  bool checkConfig = false;
  // The first error wins; later ones are dropped.
  const auto fail = [&line](std::string message) {
    if (line.error.empty()) line.error = std::move(message);
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view token = args[i];
    if (token == "--" || !isFlag(token)) break;
    // One dash or two mean the same. A third one stays in the name, so "---version" is refused as
    // bad syntax.
    std::string_view name = token.substr(token.starts_with("--") ? 2 : 1);
    // Only the first '=' separates, so "-config=a=b" gives the path "a=b".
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
        // The next argument is taken whatever it looks like: in "-config -version" the path is
        // "-version" and no version is asked for.
        line.configPath = args[++i];
      } else {
        fail("flag needs an argument: -config");
      }
    } else if (name == "h" || name == "help" || name == "version" || name == "check-config") {
      // "-version=true" is an error but still sets the command, so the error survives the clearing
      // below and is reported.
      if (hasValue) fail(fmt::format("bad flag syntax: {}", token));
      (name == "version" ? version : name == "check-config" ? checkConfig : help) = true;
      // -h ends the process: what follows it is not read.
      if (help) break;
    } else {
      fail(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  // Precedence is fixed, not by position: help beats version, which beats check-config.
  line.command = help ? Command::kHelp : version ? Command::kVersion : checkConfig ? Command::kCheckConfig : Command::kNone;
  // Without a command this parser refuses nothing, since RunOperatorCommand then leaves the
  // arguments to its caller.
  if (line.command == Command::kNone) line.error.clear();
  return line;
}

std::string Usage(const std::string& program) {
  // {:?} prints the default path quoted and escaped.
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

// Runs the checks and collects their findings instead of stopping at the first; only a failed load
// skips the rest, as there is no configuration to probe.
CommandResult CheckConfigCommand(const std::string& configPath) {
  std::vector<config::UnknownKey> unknown;
  auto cfg = config::Load<service::Config>(kServiceName, configPath, config::EnvMapping{}, &unknown);
  ConfigFindings found;
  EffectiveConfig shown;
  if (!cfg) {
    found.problems.push_back(fmt::format("Cannot load configuration: {}", cfg.error().Text()));
  } else {
    // This assignment replaces all of found, so it must precede the probes, which append to it. It
    // also passes in shown, which is printed at the end.
    found = CheckConfig(*cfg, unknown, &shown);
    probeHealthServer(*cfg, found);
    probeUdpPorts(*cfg, found);
    checkSpoolDirectory(*cfg, found);
    checkUnitEnvironment(*cfg, found);
  }

  CommandResult result;
  if (!found.problems.empty()) {
    result.exitStatus = kExitProblems;
    result.err = listing(fmt::format("{}: {}: kestrel would not start", configPath, counted(found.problems.size(), "problem")),
                         found.problems);
  }
  if (!found.warnings.empty()) {
    // Appended, because the problems may already be in err; exitStatus is left as it is.
    result.err += listing(fmt::format("{}: {}", configPath, counted(found.warnings.size(), "warning")), found.warnings);
  }
  // With problems standard output stays empty, so a caller that redirects it never gets a
  // configuration that would not start.
  if (result.exitStatus != 0) return result;

  YAML::Emitter out;
  YamlWriter(out, shown.notes).Write(shown.config);
  // The heading is itself a YAML comment, so the whole output still parses as YAML.
  result.out = fmt::format("# {} with the KESTREL__ variables and the defaults in force\n{}\n", configPath, out.c_str());
  return result;
}

// An empty result tells the caller that no command was given; otherwise the value is the exit
// status, with the output already written.
std::optional<int> RunOperatorCommand(int argc, const char* const* argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const CommandLine line = ParseCommandLine(args);
  // args is empty when argc is 0, and front() on an empty vector is undefined.
  const std::string program = args.empty() ? std::string(kServiceName) : args.front();
  CommandResult result;
  if (line.command == Command::kNone) return std::nullopt;
  // A bad command line is answered before the command is looked at, so "-version -foo" prints the
  // error and the usage, not the version, and gives 2.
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
  // Flushed here so that the text is out before the status is returned, however the caller then
  // ends the process.
  std::fflush(stdout);
  std::fflush(stderr);
  return result.exitStatus;
}

}  // namespace kestrel::app
