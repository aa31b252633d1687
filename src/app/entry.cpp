#include "app/entry.h"

#include "app/identity.h"
#include "app/runtime.h"
#include "app/version.h"
#include "config/loader.h"
#include "logging/logging.h"
#include "service/config.h"

namespace kestrel::app {

int Run() {
  Runtime runtime;

  auto identity = ReadIdentity();
  if (!identity) logging::WithError(identity.error().error).Fatal(identity.error().message);

  if (!IsServedTrainType(identity->trainType)) {
    logging::Infof("This service is not available for traintype {}", identity->trainType);
    return 0;
  }

  auto cfg = config::LoadForService<service::Config>(kServiceName, config::EnvMapping{});
  if (!cfg) logging::WithError(cfg.error()).Fatal("Cannot load configuration");
  if (Error err = cfg->Validate()) logging::WithError(err).Fatal("invalid configuration");

  runtime.Start(std::move(*cfg), std::move(*identity));
  runtime.WaitForSignal();
  return runtime.Shutdown();
}

}  // namespace kestrel::app
