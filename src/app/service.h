// The running service: its workers' contexts and wait groups, the start-up
// after the configuration check, the wait for a signal and the shutdown order.
//
// Two independent cancellation contexts let the frame producers (the UDP
// listeners, under the listeners' context and wait group) stop before their
// consumers (everything else, under the workers' context and wait group), so
// no producer stays blocked on a queue whose taker has gone.
//
// Used by the entry's thread only; Start, WaitForSignal and Shutdown are
// called once each, in this order.
#pragma once

#include "app/identity.h"
#include "app/signals.h"
#include "async/context.h"
#include "async/wait_group.h"
#include "service/config.h"

namespace kestrel::app {

class Service {
 public:
  // Creates the two contexts and wait groups; nothing runs yet.
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts every part in order, takes over SIGINT and SIGTERM on the calling
  // thread on the way, logs the start-up line and marks the service ready.
  void Start(service::Config cfg, Identity identity);

  // Blocks until the first SIGINT or SIGTERM; returns its number.
  int WaitForSignal();

  // Stops every part in order and returns the process's exit status.
  int Shutdown();

 private:
  service::Config cfg_;
  Identity identity_;
  ShutdownSignals signals_;
  async::CancelContext ctx_;   // the workers': watchdog loops, sender, chain monitoring
  async::WaitGroup wg_;        // the workers, and the health server until its shutdown ends
  async::CancelContext lctx_;  // the listeners', independent of ctx_
  async::WaitGroup lwg_;       // the UDP listeners
};

}  // namespace kestrel::app
