#include "app/signals.h"

#include <signal.h>

namespace kestrel::app {
namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void ShutdownSignals::Subscribe() {
  const sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ShutdownSignals::Wait() {
  const sigset_t set = ShutdownSet();
  int sig = 0;
  // glibc's sigwait restarts after an interruption and fails only for an
  // invalid set, which this one is not.
  sigwait(&set, &sig);
  return sig;
}

}  // namespace kestrel::app
