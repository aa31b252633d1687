#include "app/runtime.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "app/systemd.h"
#include "app/version.h"
#include "httpclient/client.h"
#include "httpserver/server.h"
#include "async/worker.h"
#include "chainmonitoring/chainmonitoring.h"
#include "logging/logging.h"
#include "logging/rate_limit.h"
#include "service/status/sender.h"

namespace kestrel::app {
namespace {

// The receive time-out of the UDP listeners: an upper bound on how long an
// idle listener takes to notice the end of its context.
constexpr std::chrono::seconds kReceiveTimeout{5};

// The endpoint as log lines and the status show it: its password masked,
// and nothing of a text that is not a URL (it may hold one too).
std::string shownEndpoint(const std::string& endpoint) {
  auto parsed = httpclient::Endpoint::Parse(endpoint);
  return parsed ? parsed->Masked() : std::string("out_endpoint (not a URL)");
}

}  // namespace

void Runtime::Start(service::Config cfg, Identity identity) {
  cfg_ = std::move(cfg);
  identity_ = std::move(identity);
  status_.emplace(shownEndpoint(cfg_.Endpoint));

  if (Error err = logging::InitLogger(cfg_.Logging)) logging::WithError(err).Fatal("Cannot start logging");

  if (Error err = chainmonitoring::Configure(cfg_.ChainMonitoring)) {
    logging::WithError(err).Fatal("cannot configure chain monitoring");
  }
  if (Error err = chainmonitoring::Start(ctx_.Token(), wg_)) {
    logging::WithError(err).Warn("cannot start Chainmonitoring client");
  }

  auto [router, routerErr] = health::NewRouter(std::string(kServiceName));
  if (routerErr) logging::WithError(routerErr).Fatal("failed to setup http router");
  router_ = std::move(router);
  ready_ = router_->NewReadinessCondition("service");
  server_.emplace(cfg_.Service.Address, cfg_.Service.Port, router_->AsHandler(),
                  httpserver::ServerOptions{
                      .OnStoppedUnexpectedly = [this](const Error& err) { status_->HealthServerStopped(err); }});
  if (const Error& err = server_->StartError()) logging::WithError(err).Fatal("Cannot start the HTTP server");

  // From here on SIGINT and SIGTERM wait for WaitForSignal.
  signals_.Subscribe();

  diagListener_ =
      newListener("port_diag", cfg_.NvrDiagPort, nvrDiagChannel_, "Failed to setup UDP listener on diag port");
  swvListener_ = newListener("port_swv", cfg_.NvrSwvPort, nvrSwvChannel_, "Failed to setup UDP listener on swv port");
  if (Error err = diagListener_->Start(lctx_.Token(), lwg_)) {
    logging::WithError(err).Fatal("Cannot start the UDP listener on diag port");
  }
  if (Error err = swvListener_->Start(lctx_.Token(), lwg_)) {
    logging::WithError(err).Fatal("Cannot start the UDP listener on swv port");
  }

  // Zero is what an absent key gives; an offline document per wait would
  // flood the receiver, so the watchdog loops take it as "no time-out".
  if (cfg_.Timeout <= 0) {
    logging::Warnf("timeout_in_seconds is {}: the feeds are never reported offline", cfg_.Timeout);
  }

  // The workers' stop token: their handlers give up a waiting put once it is
  // requested.
  const std::stop_token stop = ctx_.Token();
  diagHandler_.emplace(senderChannel_, identity_.rollingStockNumber, stop);
  diagTimeoutHandler_.emplace(senderChannel_, identity_.rollingStockNumber, stop);
  diagWatchdog_ = startWatchdog(nvrDiagChannel_, *diagHandler_, *diagTimeoutHandler_,
                                diagListener_->PendingProbe(), "Cannot start the diag WatchdogHandler");
  swvHandler_.emplace(senderChannel_, identity_.rollingStockNumber, stop);
  swvTimeoutHandler_.emplace(senderChannel_, identity_.rollingStockNumber, stop);
  swvWatchdog_ = startWatchdog(nvrSwvChannel_, *swvHandler_, *swvTimeoutHandler_, swvListener_->PendingProbe(),
                               "Cannot start the swv WatchdogHandler");

  auto sender = status::StartSender(wg_, stop, cfg_.Endpoint, senderChannel_,
                                    [this](const status::ReceiverState& receiver) { status_->ReceiverChanged(receiver); });
  if (!sender) logging::WithError(sender.error()).Fatal("Cannot start the status sender");
  sender_ = std::move(*sender);

  logging::Infof("Started {}({}) on RSU {} {} - built on {}", kServiceName, Version, identity_.trainType,
                 identity_.rollingStockNumber, BuildDate);
  ready_->SetConditionState(true);
  status_->Ready();
  auto keepAlive = StartSystemdWatchdog(wg_, stop);
  if (!keepAlive) logging::WithError(keepAlive.error()).Fatal("Cannot start the systemd watchdog keep-alive");
  systemdWatchdog_ = std::move(*keepAlive);
}

std::unique_ptr<udp::UDPListener> Runtime::newListener(std::string_view key, int64_t port,
                                                       async::Channel<nvr::Frame>& frames, const char* failure) {
  auto listener = udp::NewUDPListener(fmt::format("0.0.0.0:{}", port), frames, kReceiveTimeout);
  if (!listener) logging::WithError(listener.error()).Fatal(failure);
  // Port 0 (also an absent key) binds a port of the system's choice, which
  // the NVR cannot know: say which one it is.
  if (port == 0) {
    logging::Warnf("{} is 0: listening on port {}, chosen by the system", key, (*listener)->GetAddr().port);
  }
  (*listener)->SetHoldDownTime(cfg_.HoldDownSpan());
  return std::move(*listener);
}

async::Worker Runtime::startWatchdog(async::Channel<nvr::Frame>& frames, nvr::FrameHandler& handler,
                                     nvr::FrameTimeoutHandler& timeoutHandler, std::function<bool()> pending,
                                     const char* failure) {
  auto worker = async::Worker::Start(wg_, [this, &frames, &handler, &timeoutHandler, timeout = cfg_.TimeoutSpan(),
                                           pending = std::move(pending)] {
    nvr::WatchdogHandler(ctx_.Token(), frames, handler, timeoutHandler, timeout, pending);
  });
  if (!worker) logging::WithError(worker.error()).Fatal(failure);
  return std::move(*worker);
}

int Runtime::WaitForSignal() { return signals_.Wait(); }

int Runtime::Shutdown() {
  // Probes see the service going down while the server still answers.
  ready_->SetConditionState(false);
  status_->Stopping();
  // Producers first: the listeners leave while their consumers still take.
  lctx_.Cancel();
  lwg_.Wait();
  diagListener_.reset();
  swvListener_.reset();
  // Consumers next.
  ctx_.Cancel();
  // The health server's graceful stop, bounded by its own time-out.
  server_->Shutdown();
  // The workers' functions have returned; their threads end here.
  wg_.Wait();
  diagWatchdog_.Join();
  swvWatchdog_.Join();
  sender_.Join();
  systemdWatchdog_.Join();
  // Counts of log lines held back during a flood are not lost at the end.
  logging::FlushRateLimiters();
  logging::Info("Shutting down");
  // Nothing records metrics any more. Stop joins the flush worker.
  chainmonitoring::Stop();
  // Last: what was logged reaches the outputs, unless one of them is stuck.
  logging::Finish();
  return 0;
}

}  // namespace kestrel::app
