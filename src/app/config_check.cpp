/*
 * Judges a loaded configuration by what a start would make of it and builds the copy that shows
 * the values in effect. CheckConfig copies the configuration first; the helpers then read the
 * caller's original and write only to the copy, so a warning quotes what was set while the copy
 * holds what is used. Findings gather in one ConfigFindings instead of ending the check at the
 * first problem, and replaced values are noted under their dotted key. The TLS files are the one
 * part that is really loaded, and their context is handed on in the findings.
 */
#include "app/config_check.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "chainmonitoring/metrics.h"
#include "chainmonitoring/spooler.h"
#include "chainmonitoring/util.h"
#include "httpclient/client.h"
#include "logging/level.h"
#include "logging/logging.h"

namespace kestrel::app {
namespace {

constexpr int64_t kMaxPort = 65535;
// Where systemd puts a service's credentials (LoadCredential=).
constexpr std::string_view kCredentials = "/run/credentials/";
constexpr std::string_view kLevels = "panic, fatal, error, warn, info, debug, trace";

// "<key>: unknown key, ignored (line N)", or the variable that set it.
std::string unknownKeyWarning(const config::UnknownKey& unknown) {
  if (unknown.line > 0) return fmt::format("{}: unknown key, ignored (line {})", unknown.key, unknown.line);
  // Rebuilds the variable's name from the dotted key: "service.prot" gives KESTREL__SERVICE__PROT.
  // A single underscore inside a key stays single, so only a dot yields two.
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

// `log` must belong to another object than `effective`: the tests below would otherwise see values
// already replaced by defaults.
void checkLogging(const logging::Config& log, ConfigFindings& found, EffectiveConfig& effective) {
  auto& notes = effective.notes;
  // The level is not judged while standard output is disabled, so a bad one then stays in the copy
  // as it was set.
  if (!log.DisableStdout && !logging::ParseLevel(log.StdoutLevel)) {
    found.warnings.push_back(fmt::format("logging.stdout_level: {:?} is not a level ({}): error is used",
                                         log.StdoutLevel, kLevels));
    effective.config.Logging.StdoutLevel = "error";
    notes["logging.stdout_level"] = "default";
  }
  if (log.StdoutFormatter.empty()) {
    effective.config.Logging.StdoutFormatter = "text";
    notes["logging.stdout_formatter"] = "default";
  } else if (log.StdoutFormatter != "text" && log.StdoutFormatter != "json") {
    found.warnings.push_back(fmt::format(
        "logging.stdout_formatter: {:?} is neither text nor json: text with whole seconds is used",
        log.StdoutFormatter));
  }
  for (std::size_t i = 0; i < log.LogFiles.size(); ++i) {
    // The same index serves both lists because the copy was taken from this configuration and no
    // entry is added or removed.
    const logging::LogFile& file = log.LogFiles[i];
    logging::LogFile& shown = effective.config.Logging.LogFiles[i];
    const std::string key = fmt::format("logging.log_files[{}]", i);
    if (file.Filename.empty()) found.warnings.push_back(key + ".filename: missing: nothing is written");
    if (file.LevelFilter && !logging::ParseLevel(*file.LevelFilter)) {
      found.warnings.push_back(
          fmt::format("{}.level_filter: {:?} is not a level ({}): info is used", key, *file.LevelFilter, kLevels));
    }
    // A missing level takes the default silently; one that does not parse has also been warned of
    // above. Both get the same note.
    if (!file.LevelFilter || !logging::ParseLevel(*file.LevelFilter)) {
      shown.LevelFilter = "info";
      notes[key + ".level_filter"] = "default";
    }
    if (file.SizeLimit && *file.SizeLimit < 0) {
      found.warnings.push_back(fmt::format("{}.size_limit_in_mb: {} is negative: 5 is used", key, *file.SizeLimit));
    }
    // Zero and unset are replaced without a warning, and a negative size with one. The shift turns
    // bytes back into the key's unit: 104857600 >> 20 is 100.
    if (!file.SizeLimit || *file.SizeLimit <= 0) {
      shown.SizeLimit = logging::SizeLimitBytes(file.SizeLimit) >> 20;
      // An unset optional does not compare equal to 0, so only an explicit 0 gets the first note;
      // unset and negative sizes get "default".
      notes[key + ".size_limit_in_mb"] = file.SizeLimit == 0 ? "0 means 100" : "default";
    }
  }
}

// Expects a section that has passed chainmonitoring::Validate. The effective values are worked out
// from `cm`, never from the copy that is being changed.
void checkChainMonitoring(const chainmonitoring::Config& cm, ConfigFindings& found, EffectiveConfig& effective) {
  if (!effective.config.ChainMonitoring) return;
  chainmonitoring::Config& shown = *effective.config.ChainMonitoring;
  // Notes a key only when its value really changes, so a setting that already equals the effective
  // value is not marked as a default.
  const auto useDefault = [&effective](std::string_view key, auto& field, auto value) {
    if (field == value) return;
    field = value;
    effective.notes[fmt::format("chainmonitoring.{}", key)] = "default";
  };
  if (cm.SpoolDirectory.empty()) {
    useDefault("spool_directory", shown.SpoolDirectory, std::string(chainmonitoring::kDefaultSpoolDirectory));
  }
  // Only a name that was set and is not valid earns a warning; an empty one is replaced below
  // without a word.
  if (!cm.SpoolFileName.empty() && !chainmonitoring::IsValidName(cm.SpoolFileName)) {
    found.warnings.push_back(fmt::format("chainmonitoring.spool_file_name: {:?} is not a valid name: {} is used",
                                         cm.SpoolFileName, chainmonitoring::EffectiveSpoolFileName(cm)));
  }
  useDefault("spool_file_name", shown.SpoolFileName, chainmonitoring::EffectiveSpoolFileName(cm));
  useDefault("flush_interval", shown.FlushInterval, chainmonitoring::EffectiveFlushInterval(cm));
  useDefault("aggregation_interval", shown.AggregationInterval, chainmonitoring::EffectiveAggregationInterval(cm));
}

// What the endpoint's transport says: TLS files that stop a start, or warn;
// no verification; a password that crosses the network readable.
void checkTransport(const service::Config& cfg, ConfigFindings& found, EffectiveConfig& effective) {
  auto endpoint = httpclient::Endpoint::Parse(cfg.Endpoint);
  // Silent here because CheckConfig reports the same endpoint through EndpointProblem; a second
  // finding would repeat it.
  if (!endpoint || endpoint->Unsupported()) return;
  if (!endpoint->IsTls()) {
    if (endpoint->HasPassword() && !endpoint->IsLoopback()) {
      found.warnings.push_back(fmt::format("out_endpoint: the password for {} is sent in the clear; use https",
                                           endpoint->HostHeader()));
    }
    if (!cfg.OutTls.Empty()) found.warnings.push_back("out_tls: set, but out_endpoint is not https: not used");
    return;
  }
  // These two notes explain an empty value and leave it empty: there is no text to fill in for the
  // system's store or the URL's host.
  if (cfg.OutTls.CaFile.empty()) effective.notes["out_tls.ca_file"] = "the system's CA store";
  if (cfg.OutTls.ServerName.empty()) effective.notes["out_tls.server_name"] = "the URL's host";
  if (cfg.OutTls.InsecureSkipVerify) {
    found.warnings.push_back(
        "out_tls.insecure_skip_verify: true: the receiver's certificate and name are not checked: anyone on the "
        "train's network can pose as it");
  }
  // The returns above have ruled out the endpoints for which LoadOutTls gives a null context, and
  // the call to Warnings() below relies on that.
  auto tls = LoadOutTls(cfg);
  if (!tls) {
    // A systemd credential (LoadCredential=) is there only while the service
    // runs: its absence from a check is no verdict on the start.
    const std::pair<const char*, const std::string*> files[] = {
        {"ca_file", &cfg.OutTls.CaFile}, {"cert_file", &cfg.OutTls.CertFile}, {"key_file", &cfg.OutTls.KeyFile}};
    for (const auto& [setting, path] : files) {
      // Passes over a file unless it lies under the credentials directory and is absent. errno is
      // read only after access() has failed, and another reason, such as a denied permission,
      // still counts as a problem.
      if (!path->starts_with(kCredentials) || ::access(path->c_str(), F_OK) == 0 || errno != ENOENT) continue;
      // The failure must be about this very file, such as a text starting "out_tls.key_file:
      // /run/credentials/k/key.pem:". Without this test an absent credential would hide an error
      // in a different file.
      if (!tls.error().Text().starts_with(fmt::format("out_tls.{}: {}:", setting, *path))) continue;
      found.warnings.push_back(fmt::format(
          "out_tls.{}: {}: a systemd credential, there only while kestrel runs: not checked", setting, *path));
      return;
    }
    found.problems.push_back(tls.error().Text());
    return;
  }
  // The warnings must be read before the context is moved into the findings on the next line.
  for (const std::string& warning : (*tls)->Warnings()) found.warnings.push_back("out_tls." + warning);
  found.tls = std::move(*tls);
}

}  // namespace

// A null pointer is a success here and means that the endpoint needs no TLS, or that it cannot be
// used at all. Callers must test for the error first and then for null.
Result<std::shared_ptr<httpclient::TlsContext>> LoadOutTls(const service::Config& cfg) {
  auto endpoint = httpclient::Endpoint::Parse(cfg.Endpoint);
  if (!endpoint || endpoint->Unsupported() || !endpoint->IsTls()) return nullptr;
  const service::TlsConfig& t = cfg.OutTls;
  auto tls = httpclient::TlsContext::Load({.caFile = t.CaFile,
                                           .certFile = t.CertFile,
                                           .keyFile = t.KeyFile,
                                           .serverName = t.ServerName,
                                           .insecureSkipVerify = t.InsecureSkipVerify});
  if (!tls) {
    // "cert_file: …" becomes "out_tls.cert_file: …"; a text about no one
    // setting ("cannot load libssl.so.3: …") "out_tls: …".
    const std::string& text = tls.error().Text();
    const bool setting = text.starts_with("ca_file:") || text.starts_with("cert_file:") ||
                         text.starts_with("key_file:") || text.starts_with("server_name:");
    return std::unexpected(Error::New((setting ? "out_tls." : "out_tls: ") + text));
  }
  return std::move(*tls);
}

// CheckConfig does not raise this warning itself, so a caller that wants it has to add it.
std::string SystemChosenPortWarning(std::string_view key) {
  return fmt::format("{}: 0: a port of the system's choice, which the NVR cannot know", key);
}

// The checks go from missing to unreadable to unsupported, and the first that applies gives the
// text. Callers test the result with empty().
std::string EndpointProblem(const std::string& endpoint) {
  constexpr std::string_view kNoDocument = "no document can be sent";
  if (endpoint.empty()) return fmt::format("out_endpoint: missing: {}", kNoDocument);
  auto parsed = httpclient::Endpoint::Parse(endpoint);
  if (!parsed) return fmt::format("out_endpoint: {}: {}", parsed.error().Text(), kNoDocument);
  if (parsed->Unsupported()) return fmt::format("out_endpoint: {}: {}", parsed->Unsupported().Text(), kNoDocument);
  return {};
}

ConfigFindings CheckConfig(const service::Config& cfg, const std::vector<config::UnknownKey>& unknown,
                           EffectiveConfig* effective) {
  // Takes the helpers' writes when the caller wants no effective configuration, so none of them
  // has to test for null.
  EffectiveConfig scratch;
  EffectiveConfig& shown = effective != nullptr ? *effective : scratch;
  // Must come before the helpers: they index the copy's log files and look into its chain
  // monitoring section. Notes already in the caller's object are kept, so pass a fresh one.
  shown.config = cfg;
  ConfigFindings found;

  if (Error err = cfg.Validate()) {
    // Validate() gives one error without its key, so the key is inferred: a port below 1 is blamed
    // first, anything else falls to the address.
    found.problems.push_back(fmt::format("{}: invalid configuration: {}",
                                         cfg.Service.Port < 1 ? "service.port" : "service.address", err.Text()));
  } else if (cfg.Service.Port > kMaxPort) {
    // Reached only when Validate() accepts the configuration: a port of 70000 passes there, and is
    // a warning rather than a problem.
    found.warnings.push_back(fmt::format("service.port: {} is not a port (1 to {}): the health server does not serve",
                                         cfg.Service.Port, kMaxPort));
  }
  if (cfg.Service.Address.empty()) shown.notes["service.address"] = "all interfaces";

  if (Error err = chainmonitoring::Validate(cfg.ChainMonitoring)) {
    found.problems.push_back(fmt::format("{}: cannot configure chain monitoring: {}",
                                         cfg.ChainMonitoring ? "chainmonitoring.service" : "chainmonitoring",
                                         err.Text()));
  }
  // Two feeds on one port: the second bind fails at a start.
  if (cfg.NvrDiagPort == cfg.NvrSwvPort && cfg.NvrDiagPort >= 1 && cfg.NvrDiagPort <= kMaxPort) {
    // Nothing is bound here; the text is built from EADDRINUSE. Two ports of 0 do not clash, since
    // the system picks each, and the range test leaves them out.
    found.problems.push_back(fmt::format("port_swv: Failed to setup UDP listener on swv port: {} (port_diag is {} too)",
                                         Error::FromErrno("bind", EADDRINUSE).Text(), cfg.NvrSwvPort));
  }

  if (cfg.Timeout < 1) {
    found.warnings.push_back(fmt::format("timeout_in_seconds: {}: the feeds are never reported offline", cfg.Timeout));
  }
  if (cfg.HoldDown < 0) {
    found.warnings.push_back(fmt::format("hold_down_in_seconds: {} is negative: no hold-down", cfg.HoldDown));
  }

  // A warning and not a problem: a start goes on with an endpoint that nothing can be sent to.
  if (std::string problem = EndpointProblem(cfg.Endpoint); !problem.empty()) found.warnings.push_back(problem);
  if (auto endpoint = httpclient::Endpoint::Parse(cfg.Endpoint)) {
    shown.config.Endpoint = endpoint->Masked();
  } else if (!cfg.Endpoint.empty()) {
    // Masking needs a parsed URL. One that does not parse may hold a password anywhere, so the
    // whole text is replaced; an empty endpoint stays empty.
    shown.config.Endpoint = "xxxxx";
    shown.notes["out_endpoint"] = "not a URL, not shown";
  }

  checkTransport(cfg, found, shown);
  checkLogging(cfg.Logging, found, shown);
  // An invalid section has been reported above and has no effective values to show; an absent one
  // must not be dereferenced.
  if (cfg.ChainMonitoring && !chainmonitoring::Validate(cfg.ChainMonitoring)) {
    checkChainMonitoring(*cfg.ChainMonitoring, found, shown);
  }
  for (const config::UnknownKey& key : unknown) found.warnings.push_back(unknownKeyWarning(key));
  return found;
}

}  // namespace kestrel::app
