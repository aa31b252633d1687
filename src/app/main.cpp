// kestrel: watches the train's CCTV recorder and reports its status.
#include <signal.h>

#include "logging/logging.h"

int main() {
  using namespace kestrel;
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  int sig = 0;
  sigwait(&sigs, &sig);
  logging::Info("Shutting down");
  return 0;
}
