#include "app/runtime.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "app/config_check.h"
#include "app/systemd.h"
#include "app/version.h"
#include "httpclient/client.h"
#include "httpserver/server.h"
#include "chainmonitoring/chainmonitoring.h"
#include "logging/logging.h"
#include "logging/rate_limit.h"
#include "service/status/sender.h"

namespace kestrel::app {
namespace {

// How long the shutdown waits for a spool flush in progress: a flush takes
// milliseconds, unless the disk is stuck.
constexpr std::chrono::milliseconds kFlushPatience{500};

// The endpoint as log lines and the status show it: its password masked,
// and nothing of a text that is not a URL (it may hold one too).
std::string shownEndpoint(const std::string& endpoint) {
  auto parsed = httpclient::Endpoint::Parse(endpoint);
  return parsed ? parsed->Masked() : std::string("out_endpoint (not a URL)");
}

}  // namespace

void Runtime::Start(service::Config cfg, Identity identity, std::vector<std::string> warnings,
                    std::shared_ptr<httpclient::TlsContext> tls) {
  cfg_ = std::move(cfg);
  identity_ = std::move(identity);
  status_.emplace(shownEndpoint(cfg_.Endpoint), EndpointProblem(cfg_.Endpoint));

  if (Error err = logging::InitLogger(cfg_.Logging)) logging::WithError(err).Fatal("Cannot start logging");
  for (const std::string& warning : warnings) logging::Warn(warning);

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
  // /metrics reads the road's parts, made below; nothing is served before
  // the loop runs.
  health::RouteGroup metricsRoutes;
  metricsRoutes.WithHandlerFunc("/metrics", "GET", "metrics", [this](const health::Request& request) {
    return metricsPage_->Serve(request);
  });
  if (Error err = router_->RegisterGroup(&metricsRoutes)) logging::WithError(err).Fatal("failed to setup http router");
  server_.emplace(loop_, cfg_.Service.Address, cfg_.Service.Port, router_->AsHandler(),
                  httpserver::ServerOptions{
                      .OnStoppedUnexpectedly = [this](const Error& err) { status_->HealthServerStopped(err); }});

  // From here on SIGINT and SIGTERM wait for the loop.
  signals_.Subscribe();
  if (signals_.Descriptor() < 0) {
    logging::WithError(Error::FromErrno("signalfd")).Fatal("Cannot take over the termination signals");
  }
  signalWait_.emplace(loop_, signals_.Descriptor());

  diagListener_ = newListener("port_diag", cfg_.NvrDiagPort, "Failed to setup UDP listener on diag port");
  swvListener_ = newListener("port_swv", cfg_.NvrSwvPort, "Failed to setup UDP listener on swv port");

  // A time-out of zero (what an absent key gives) is "no time-out" for the
  // watchdogs, among the warnings above: an offline document per wait would
  // flood the receiver.
  diagHandler_.emplace(statusQueue_, identity_.rollingStockNumber);
  diagTimeoutHandler_.emplace(statusQueue_, identity_.rollingStockNumber);
  diagWatchdog_.emplace(loop_, *diagListener_, statusQueue_, *diagHandler_, *diagTimeoutHandler_, cfg_.TimeoutSpan());
  swvHandler_.emplace(statusQueue_, identity_.rollingStockNumber);
  swvTimeoutHandler_.emplace(statusQueue_, identity_.rollingStockNumber);
  swvWatchdog_.emplace(loop_, *swvListener_, statusQueue_, *swvHandler_, *swvTimeoutHandler_, cfg_.TimeoutSpan());
  diagWatchdog_->Start();
  swvWatchdog_->Start();

  // An https endpoint's files the check could not load stop the start
  // here, with their reason.
  if (!tls) {
    auto loaded = LoadOutTls(cfg_);
    if (!loaded) logging::WithError(loaded.error()).Fatal("Cannot set up TLS for out_endpoint");
    tls = std::move(*loaded);
  }
  sender_.emplace(
      loop_, cfg_.Endpoint, [this](const status::ReceiverState& receiver) { status_->ReceiverChanged(receiver); },
      std::move(tls));
  sender_->Start(statusQueue_);
  metricsPage_.emplace(std::array<MetricsPage::Feed, 2>{{{"diag", diagListener_.get(), &*diagHandler_, &*diagTimeoutHandler_},
                                                         {"swv", swvListener_.get(), &*swvHandler_, &*swvTimeoutHandler_}}},
                       *sender_, statusQueue_);

  logging::Infof("Started {}({}) on RSU {} {} - built on {}", kServiceName, Version, identity_.trainType,
                 identity_.rollingStockNumber, BuildDate);
  ready_->SetConditionState(true);
  status_->Ready();
  keepAlive_ = SystemdKeepAlive::FromEnvironment();
  if (keepAlive_) {
    keepAliveTimer_.emplace(loop_);
    keepAlive();
  }
}

std::unique_ptr<udp::UDPListener> Runtime::newListener(std::string_view key, int64_t port, const char* failure) {
  auto listener = udp::NewUDPListener(loop_, fmt::format("0.0.0.0:{}", port));
  if (!listener) logging::WithError(listener.error()).Fatal(failure);
  // Port 0 (also an absent key) binds a port of the system's choice, which
  // the NVR cannot know: say which one it is.
  if (port == 0) {
    logging::Warnf("{}: listening on port {}", SystemChosenPortWarning(key), (*listener)->GetAddr().port);
  }
  (*listener)->SetHoldDownTime(cfg_.HoldDownSpan());
  return std::move(*listener);
}

void Runtime::keepAlive() {
  keepAlive_->Send();
  keepAliveTimer_->expires_after(keepAlive_->Interval());
  keepAliveTimer_->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) keepAlive();
  });
}

void Runtime::waitForSignal() {
  signalWait_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [this](const boost::system::error_code& ec) {
                            if (ec) return;
                            signal_ = signals_.Take();
                            if (signal_ == 0) {
                              waitForSignal();
                            } else {
                              loop_.stop();
                            }
                          });
}

int Runtime::WaitForSignal() {
  waitForSignal();
  // One run for the whole life of the service rather than a call per
  // handler; the signal's handler stops it. The shutdown runs the loop on.
  loop_.run();
  loop_.restart();
  return signal_;
}

int Runtime::Shutdown() {
  // Probes see the service going down while the server still answers.
  ready_->SetConditionState(false);
  status_->Stopping();
  // Producers first: no datagram is read any more.
  diagListener_->Stop();
  swvListener_->Stop();
  // Consumers next: no handler runs, and the sender takes no new document;
  // the exchange in progress ends as it would.
  diagWatchdog_->Stop();
  swvWatchdog_->Stop();
  bool senderStopped = false;
  sender_->Stop([&senderStopped] { senderStopped = true; });
  ctx_.Cancel();
  // The health server's graceful stop, bounded by its own time-out; it runs
  // the loop meanwhile, so the sender's exchange goes on.
  server_->Shutdown();
  while (!senderStopped && loop_.run_one() > 0) {
  }
  if (keepAliveTimer_) keepAliveTimer_->cancel();
  // The descriptor is the signals' own: the loop lets go of it, unclosed.
  signalWait_->release();
  signalWait_.reset();
  // A flush stuck in the file system is not waited for beyond its patience:
  // the service ends within its stop time whatever the disk does.
  wg_.WaitFor(kFlushPatience);
  // Counts of log lines held back during a flood are not lost at the end.
  logging::FlushRateLimiters();
  logging::Info("Shutting down");
  // Nothing records metrics any more. The flush worker has ended and is
  // joined, or it is stuck and left to the process's end (with a warning).
  chainmonitoring::StopWithin(std::chrono::nanoseconds(0));
  // Last: what was logged reaches the outputs, unless one of them is stuck.
  logging::Finish();
  return 0;
}

}  // namespace kestrel::app
