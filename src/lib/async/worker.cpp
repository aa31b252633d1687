#include "async/worker.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace kestrel::async {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

namespace {

// A thread started with SIGINT and SIGTERM blocked.
std::thread spawnBlocked(std::function<void()> fn) {
  // A new thread inherits its creator's signal mask: block the two signals
  // around the creation, then restore the creator's mask.
  const sigset_t block = TerminationSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  std::thread t;
  try {
    t = std::thread(std::move(fn));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return t;
}

}  // namespace

Worker::Worker(std::function<void()> fn) : thread_(spawnBlocked(std::move(fn))) {}

Worker::Worker(WaitGroup& wg, std::function<void()> fn) {
  wg.Add(1);
  try {
    thread_ = spawnBlocked([&wg, fn = std::move(fn)]() mutable {
      WaitGroup::Guard leave(wg);
      fn();
      fn = nullptr;  // release what the function captured before leaving
    });
  } catch (...) {
    wg.Done();
    throw;
  }
}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Worker::Join() noexcept {
  if (!thread_.joinable()) return;
  // An owner is never destroyed by the thread it owns: a thread cannot wait
  // for itself, and join() says so with an exception that ends the process.
  thread_.join();
}

}  // namespace kestrel::async
