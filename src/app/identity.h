// The service's identity and the train-type gate.
//
// The rolling-stock number and the train type come from the environment
// (rollingstock/rollingstock.h); which train-type variable applies depends on
// PAAS_ENV. Read once at start-up on the entry's thread.
#pragma once

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace kestrel::app {

// The train types this service runs on.
extern const std::set<std::string, std::less<>> kValidTrains;

// True when PAAS_ENV holds one of "1", "t", "T", "TRUE", "true", "True".
// Unset, empty or any other text is false. Read directly, never cached.
bool IsPaaSEnv();

struct Identity {
  std::string rollingStockNumber;  // exactly as set
  std::string trainType;           // upper-cased
};

// A start-up step that failed: the fatal message and the error behind it.
struct StartupFailure {
  std::string message;
  Error error;
};

// Reads the rolling-stock number, then the train type from the sub type
// variable on PaaS or from the TSB type variable elsewhere (the other one is
// not read).
std::expected<Identity, StartupFailure> ReadIdentity();

// True when the service runs on `trainType`.
bool IsServedTrainType(std::string_view trainType);

}  // namespace kestrel::app
