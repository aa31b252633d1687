#include "app/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <string_view>

#include "async/worker.h"
#include "logging/logging.h"

namespace kestrel::app {
namespace {

constexpr int kStraySignals[] = {SIGHUP, SIGUSR1, SIGUSR2};

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    default:
      return "unknown";
  }
}

// The signals Wait() takes: the termination signals and the stray ones.
sigset_t waitedSignals() {
  sigset_t set = async::TerminationSignals();
  for (int sig : kStraySignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void IgnoreStraySignals() {
  // Blocked, a stray signal waits in the process's pending set, where only
  // the entry's sigwait takes it; ignored as well, it cannot end the process
  // even through a thread that unblocks it.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStraySignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (int sig : kStraySignals) signal(sig, SIG_IGN);
}

void ShutdownSignals::Subscribe() {
  const sigset_t set = waitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

int ShutdownSignals::Take() {
  if (!fd_) return 0;
  int taken = 0;
  signalfd_siginfo info{};
  while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGINT || sig == SIGTERM) {
      if (taken == 0) taken = sig;
      continue;
    }
    logging::Infof("Ignoring signal {}", signalName(sig));
  }
  return taken;
}

int ShutdownSignals::Wait() {
  const sigset_t set = waitedSignals();
  while (true) {
    int sig = 0;
    // glibc's sigwait restarts after an interruption and fails only for an
    // invalid set, which this one is not.
    sigwait(&set, &sig);
    if (sig == SIGINT || sig == SIGTERM) return sig;
    logging::Infof("Ignoring signal {}", signalName(sig));
  }
}

}  // namespace kestrel::app
