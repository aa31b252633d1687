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

#include "posix/unique_fd.h"

namespace kestrel::app {

// Ignores the stray signals and blocks them on the calling thread. Call from
// main before any other thread starts: every thread inherits the mask, so
// none can take them, and they stay pending for Wait() to log.
void IgnoreStraySignals();

class ShutdownSignals {
 public:
  // Call once, on the thread that will Wait() or Take(). Opens a signalfd
  // for an event loop to wait on (Descriptor); without one, only Wait works.
  void Subscribe();
  // Blocks until SIGINT or SIGTERM arrives; returns its number. A stray
  // signal that arrives meanwhile is logged at info and waited past.
  int Wait();
  // A descriptor that is readable while a signal waits for Take; -1 when
  // none could be had.
  int Descriptor() const noexcept { return fd_.get(); }
  // Takes the signals that wait, without waiting: the number of the first
  // SIGINT or SIGTERM among them, or 0. Stray ones are logged at info.
  int Take();

 private:
  posix::UniqueFd fd_;
};

}  // namespace kestrel::app
