// Runtime: the running service. It owns every part — the event loop, the
// status queue, the handlers, the listeners, the watchdogs, the sender and
// the health server — and runs the start-up after the configuration check,
// the loop until a signal, and the shutdown order. The entry keeps it for the
// whole of Run(); Shutdown has joined every thread before it goes.
//
// The road runs on one Asio io_context, run by the entry's thread from
// WaitForSignal on: both feeds' datagrams, their handlers and time-outs, the
// sender's exchanges, the systemd keep-alive and the termination signals
// (a signalfd). No frame or document changes threads on its way.
//
// Used by the entry's thread only; Start, WaitForSignal and Shutdown are
// called once each, in this order.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/identity.h"
#include "app/metrics_page.h"
#include "app/service_status.h"
#include "httpclient/tls.h"
#include "app/signals.h"
#include "app/systemd.h"
#include "async/context.h"
#include "async/wait_group.h"
#include "health/condition.h"
#include "health/router.h"
#include "httpserver/server.h"
#include "service/config.h"
#include "service/nvr/diag.h"
#include "service/nvr/offline.h"
#include "service/nvr/swv.h"
#include "service/nvr/watchdog.h"
#include "service/status/sender.h"
#include "service/status/status_queue.h"
#include "udp/udp_listener.h"

namespace kestrel::app {

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Sets every part up in order, takes over SIGINT and SIGTERM on the calling
  // thread on the way, logs the start-up line and marks the service ready.
  // A part that cannot start (a thread refused) is fatal: a line naming it,
  // exit status 1. `warnings` (what the configuration's check found) are
  // logged at warning level as soon as logging is set up. `tls` is the
  // https endpoint's context the check loaded; without it a start loads it.
  void Start(service::Config cfg, Identity identity, std::vector<std::string> warnings = {},
             std::shared_ptr<httpclient::TlsContext> tls = nullptr);

  // Runs the loop until the first SIGINT or SIGTERM; returns its number.
  int WaitForSignal();

  // Stops every part in order and returns the process's exit status.
  int Shutdown();

 private:
  // Binds a listener for one feed on the port of configuration key `key`; a
  // failure is fatal with `failure`.
  std::unique_ptr<udp::UDPListener> newListener(std::string_view key, int64_t port, const char* failure);
  void waitForSignal();
  void keepAlive();

  service::Config cfg_;
  Identity identity_;
  // One thread runs the loop and only it starts operations there; the
  // resolver's thread only posts completions.
  boost::asio::io_context loop_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  ShutdownSignals signals_;
  std::optional<boost::asio::posix::stream_descriptor> signalWait_;
  int signal_ = 0;  // the termination signal taken
  // What systemd shows; told by the health server's thread and the loop.
  std::optional<ServiceStatus> status_;
  async::CancelContext ctx_;  // the chain-monitoring flush worker's
  async::WaitGroup wg_;

  std::shared_ptr<health::Router> router_;
  std::shared_ptr<health::ReadinessCondition> ready_;  // "service"
  std::optional<httpserver::Server> server_;

  status::StatusQueue statusQueue_{10};
  std::optional<status::StatusSender> sender_;
  std::unique_ptr<udp::UDPListener> diagListener_;
  std::unique_ptr<udp::UDPListener> swvListener_;
  std::optional<nvr::DiagHandler> diagHandler_;
  std::optional<nvr::DiagTimeoutHandler> diagTimeoutHandler_;
  std::optional<nvr::SwvHandler> swvHandler_;
  std::optional<nvr::SwvTimeoutHandler> swvTimeoutHandler_;
  std::optional<nvr::WatchdogHandler> diagWatchdog_;
  std::optional<nvr::WatchdogHandler> swvWatchdog_;
  std::optional<MetricsPage> metricsPage_;  // GET /metrics
  std::optional<SystemdKeepAlive> keepAlive_;
  std::optional<boost::asio::steady_timer> keepAliveTimer_;
};

}  // namespace kestrel::app
