// Taking over the process's signals for an orderly shutdown.
//
// SIGHUP, SIGUSR1 and SIGUSR2 mean nothing to the service, but their default
// action would end it at once, and systemd counts a death by SIGHUP as a
// clean exit that Restart=on-failure does not undo. IgnoreStraySignals, the
// first thing main does, makes them harmless for the whole life of the
// process; from Subscribe() on, Wait() logs each one as it arrives.
//
// Until Subscribe() SIGINT and SIGTERM keep their default action and end the
// process. Subscribe() blocks them on the calling thread, so they stay
// pending until Wait() takes the first one; a later one has no effect.
// Every other thread must already have them blocked (an async::Worker does
// so), or the default action could still end the process through it.
#pragma once

namespace kestrel::app {

// Ignores the stray signals and blocks them on the calling thread. Call from
// main before any other thread starts: every thread inherits the mask, so
// none can take them, and they stay pending for Wait() to log.
void IgnoreStraySignals();

class ShutdownSignals {
 public:
  // Call once, on the thread that will Wait().
  void Subscribe();
  // Blocks until SIGINT or SIGTERM arrives; returns its number. A stray
  // signal that arrives meanwhile is logged at info and waited past.
  int Wait();
};

}  // namespace kestrel::app
