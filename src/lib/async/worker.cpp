#include "async/worker.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace kestrel::async {

void StartDetached(std::function<void()> fn) {
  // A new thread inherits its creator's signal mask: block the two signals
  // around the creation, then restore the creator's mask.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  std::thread(std::move(fn)).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void StartWorker(WaitGroup& wg, std::function<void()> fn) {
  wg.Add(1);
  try {
    StartDetached([&wg, fn = std::move(fn)]() mutable {
      WaitGroup::Guard leave(wg);
      fn();
      fn = nullptr;  // release what the worker captured before it leaves
    });
  } catch (...) {
    wg.Done();
    throw;
  }
}

}  // namespace kestrel::async
