#include "app/entry.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/config_check.h"
#include "app/identity.h"
#include "app/runtime.h"
#include "app/systemd.h"
#include "app/version.h"
#include "config/loader.h"
#include "logging/logging.h"
#include "service/config.h"

namespace kestrel::app {
namespace {

// How long the end on an unserved train type waits for systemd to take in
// its notification.
constexpr std::chrono::seconds kNotifyBarrierTimeout{5};

}  // namespace

int Run() {
  Runtime runtime;

  auto identity = ReadIdentity();
  if (!identity) logging::WithError(identity.error().error).Fatal(identity.error().message);

  if (!IsServedTrainType(identity->trainType)) {
    const std::string reason = fmt::format("This service is not available for traintype {}", identity->trainType);
    logging::Info(reason);
    // Under a Type=notify unit an exit before READY=1 is a failed start,
    // which systemd would restart: this end is a clean one, with its reason
    // in `systemctl status`, once systemd has taken it in.
    NotifyReady(reason);
    NotifyBarrier(kNotifyBarrierTimeout);
    return 0;
  }

  std::vector<config::UnknownKey> unknownKeys;
  auto cfg = config::LoadForService<service::Config>(kServiceName, config::EnvMapping{}, &unknownKeys);
  if (!cfg) logging::WithError(cfg.error()).Fatal("Cannot load configuration");
  if (Error err = cfg->Validate()) logging::WithError(err).Fatal("invalid configuration");

  // What -check-config warns of, the start says too, once logging is set up.
  ConfigFindings found = CheckConfig(*cfg, unknownKeys);
  runtime.Start(std::move(*cfg), std::move(*identity), std::move(found.warnings), std::move(found.tls));
  runtime.WaitForSignal();
  return runtime.Shutdown();
}

}  // namespace kestrel::app
