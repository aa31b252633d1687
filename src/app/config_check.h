// What the configuration says by itself about a start: what would stop it
// and what it takes but a train rarely wants. -check-config prints both (and
// adds what it finds by trying the ports); a start logs the warnings, in
// the same words, before its start-up line.
//
//   ConfigFindings found = CheckConfig(cfg, unknownKeys);
//   for (const auto& warning : found.warnings) logging::Warn(warning);
//
// Each finding begins with the key it is about: "timeout_in_seconds: 0:
// the feeds are never reported offline". The URL of out_endpoint is never
// quoted back: it may hold a password.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/loader.h"
#include "errors/error.h"
#include "httpclient/tls.h"
#include "service/config.h"

namespace kestrel::app {

struct ConfigFindings {
  std::vector<std::string> problems;  // what stops a start, in the start's words
  std::vector<std::string> warnings;  // what a start takes but a train rarely wants
  // An https endpoint's TLS context, its files loaded by the check; none
  // for another endpoint or when they could not be loaded.
  std::shared_ptr<httpclient::TlsContext> tls;
};

// The configuration as a start runs with it: the defaults a start applies
// filled in, each noted (by its dotted key) with why it is there.
struct EffectiveConfig {
  service::Config config;
  std::map<std::string, std::string> notes;
};

// Checks `cfg` as a start would, in its order; `unknown` are the keys the
// configuration does not know (each a warning). When `effective` is given,
// it is filled in.
ConfigFindings CheckConfig(const service::Config& cfg, const std::vector<config::UnknownKey>& unknown,
                           EffectiveConfig* effective = nullptr);

// The warning for a feed's port of 0 (`key` is port_diag or port_swv),
// which a start completes with the port it got.
std::string SystemChosenPortWarning(std::string_view key);

// The TLS context of an https out_endpoint, its files loaded and checked
// (texts begin with "out_tls."); none for any other endpoint.
Result<std::shared_ptr<httpclient::TlsContext>> LoadOutTls(const service::Config& cfg);

// Why no document can be sent to `endpoint` ("out_endpoint: missing: no
// document can be sent"), or empty when one can.
std::string EndpointProblem(const std::string& endpoint);

}  // namespace kestrel::app
