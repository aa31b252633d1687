#include "async/worker.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <system_error>
#include <utility>

namespace kestrel::async {

const Error ErrThreadStart = Error::New("cannot start thread");

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

namespace {

std::mutex refuseMu;
std::function<bool()> refuseStarts;  // guarded by refuseMu

bool refused() {
  std::lock_guard lock(refuseMu);
  return refuseStarts && refuseStarts();
}

// A thread started with SIGINT and SIGTERM blocked.
std::thread spawnBlocked(std::function<void()> fn) {
  // A new thread inherits its creator's signal mask: block the two signals
  // around the creation, then restore the creator's mask.
  const sigset_t block = TerminationSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  std::thread t;
  try {
    if (refused()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    t = std::thread(std::move(fn));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return t;
}

}  // namespace

Result<Worker> Worker::Start(WaitGroup& wg, std::function<void()> fn) {
  try {
    return Worker(wg, std::move(fn));
  } catch (const std::system_error& e) {
    return std::unexpected(Error::WithCause(fmt::format("{}: {}", ErrThreadStart.Text(), e.code().message()),
                                            ErrThreadStart));
  }
}

Result<Worker> Worker::Start(std::function<void()> fn) {
  try {
    return Worker(std::move(fn));
  } catch (const std::system_error& e) {
    return std::unexpected(Error::WithCause(fmt::format("{}: {}", ErrThreadStart.Text(), e.code().message()),
                                            ErrThreadStart));
  }
}

void RefuseThreadStartsForTesting(std::function<bool()> refuse) {
  std::lock_guard lock(refuseMu);
  refuseStarts = std::move(refuse);
}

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
