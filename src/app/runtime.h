// Runtime: the running service. It owns every part — the contexts and wait
// groups, the queues, the handlers, the listeners, the health server and the
// workers' threads — and runs the start-up after the configuration check,
// the wait for a signal and the shutdown order. The entry keeps it for the
// whole of Run(); Shutdown has joined every thread before it goes.
//
// Two independent cancellation contexts let the frame producers (the UDP
// listeners, under the listeners' context and wait group) stop before their
// consumers (everything else, under the workers' context and wait group), so
// no producer stays blocked on a queue whose taker has gone.
//
// Used by the entry's thread only; Start, WaitForSignal and Shutdown are
// called once each, in this order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/identity.h"
#include "app/service_status.h"
#include "app/signals.h"
#include "async/channel.h"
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
#include "async/worker.h"
#include "udp/udp_listener.h"

namespace kestrel::app {

class Runtime {
 public:
  // Creates the two contexts and wait groups; nothing runs yet.
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts every part in order, takes over SIGINT and SIGTERM on the calling
  // thread on the way, logs the start-up line and marks the service ready.
  // A part that cannot start (a thread refused) is fatal: a line naming it,
  // exit status 1.
  void Start(service::Config cfg, Identity identity);

  // Blocks until the first SIGINT or SIGTERM; returns its number.
  int WaitForSignal();

  // Stops every part in order and returns the process's exit status.
  int Shutdown();

 private:
  // Binds a listener for one feed on the port of configuration key `key`; a
  // failure is fatal with `failure`.
  std::unique_ptr<udp::UDPListener> newListener(std::string_view key, int64_t port,
                                                async::Channel<nvr::Frame>& frames, const char* failure);
  // Starts one feed's watchdog loop under ctx_/wg_; `pending` is the feed's
  // listener's probe, which outlives the listener (Shutdown ends the
  // listeners before the loops). A thread that cannot be had is fatal with
  // `failure`.
  async::Worker startWatchdog(async::Channel<nvr::Frame>& frames, nvr::FrameHandler& handler,
                              nvr::FrameTimeoutHandler& timeoutHandler, std::function<bool()> pending,
                              const char* failure);

  // What the workers refer to; it outlives them (they are the last members).
  service::Config cfg_;
  Identity identity_;
  ShutdownSignals signals_;
  // What systemd shows; told by the health server's and the sender's
  // threads, so it outlives both.
  std::optional<ServiceStatus> status_;
  async::CancelContext ctx_;   // the workers': watchdog loops, sender, chain monitoring
  async::WaitGroup wg_;        // the workers
  async::CancelContext lctx_;  // the listeners', independent of ctx_
  async::WaitGroup lwg_;       // the UDP listeners

  std::shared_ptr<health::Router> router_;
  std::shared_ptr<health::ReadinessCondition> ready_;  // "service"
  std::optional<httpserver::Server> server_;

  // A frame queue hands a datagram over only when its watchdog loop takes it.
  async::Channel<nvr::Frame> nvrDiagChannel_{0};
  async::Channel<nvr::Frame> nvrSwvChannel_{0};
  status::StatusQueue senderChannel_{10};

  std::unique_ptr<udp::UDPListener> diagListener_;
  std::unique_ptr<udp::UDPListener> swvListener_;
  std::optional<nvr::DiagHandler> diagHandler_;
  std::optional<nvr::DiagTimeoutHandler> diagTimeoutHandler_;
  std::optional<nvr::SwvHandler> swvHandler_;
  std::optional<nvr::SwvTimeoutHandler> swvTimeoutHandler_;

  // The workers' threads, owned here and joined by Shutdown once the wait
  // group says their functions have returned. Last, so that a Runtime that
  // goes without Shutdown joins them before what they use is destroyed.
  async::Worker diagWatchdog_;
  async::Worker swvWatchdog_;
  async::Worker sender_;
  async::Worker systemdWatchdog_;
};

}  // namespace kestrel::app
