#include "app/signals.h"

#include <signal.h>

#include "async/worker.h"

namespace kestrel::app {

void ShutdownSignals::Subscribe() {
  const sigset_t set = async::TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ShutdownSignals::Wait() {
  const sigset_t set = async::TerminationSignals();
  int sig = 0;
  // glibc's sigwait restarts after an interruption and fails only for an
  // invalid set, which this one is not.
  sigwait(&set, &sig);
  return sig;
}

}  // namespace kestrel::app
