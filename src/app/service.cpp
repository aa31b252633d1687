#include "app/service.h"

#include "app/version.h"
#include "logging/logging.h"

namespace kestrel::app {

void Service::Start(service::Config cfg, Identity identity) {
  cfg_ = std::move(cfg);
  identity_ = std::move(identity);

  // Set-up of logging from cfg_.LoggingConfig, chain monitoring (configure,
  // then start under ctx_/wg_), the health router with its "service"
  // readiness condition and the health server (in wg_) go here, in this
  // order: a signal during them still ends the process by its default action.

  signals_.Subscribe();

  // The frame and status queues, the two UDP listeners (started under
  // lctx_/lwg_), the two watchdog loops and the status sender (under
  // ctx_/wg_) go here, in this order.

  logging::Infof("Started {}({}) on RSU {} {} - built on {}", kServiceName, Version, identity_.trainType,
                 identity_.rollingStockNumber, BuildDate);
  // The "service" readiness condition becomes ready here.
}

int Service::WaitForSignal() { return signals_.Wait(); }

int Service::Shutdown() {
  // 1. The "service" readiness condition becomes not ready here.
  // 2-3. Producers first: the listeners leave while their consumers still take.
  lctx_.Cancel();
  lwg_.Wait();
  // 4. Consumers next.
  ctx_.Cancel();
  // 5. The health server's graceful shutdown runs here, before the wait.
  // 6.
  wg_.Wait();
  // 7.
  logging::Info("Shutting down");
  // 8. Chain monitoring stops here, last.
  return 0;
}

}  // namespace kestrel::app
