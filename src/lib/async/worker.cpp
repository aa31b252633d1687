#include "async/worker.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <mutex>
#include <string_view>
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

// The longest thread name the system keeps, without its terminator.
constexpr std::size_t kMaxThreadName = 15;

// A thread name as pthread_setname_np takes it: at most kMaxThreadName bytes
// and a terminator.
std::array<char, kMaxThreadName + 1> threadName(std::string_view name) {
  std::array<char, kMaxThreadName + 1> out{};
  name.copy(out.data(), kMaxThreadName);
  return out;
}

// A thread started with SIGINT and SIGTERM blocked, and named `name` before
// `fn` runs when `name` is not empty.
std::thread spawnBlocked(std::function<void()> fn, std::string_view name) {
  if (!name.empty()) {
    fn = [fn = std::move(fn), name = threadName(name)] {
      pthread_setname_np(pthread_self(), name.data());
      fn();
    };
  }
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

Result<Worker> Worker::Start(WaitGroup& wg, std::function<void()> fn, std::string_view name) {
  try {
    return Worker(wg, std::move(fn), name);
  } catch (const std::system_error& e) {
    return std::unexpected(Error::WithCause(fmt::format("{}: {}", ErrThreadStart.Text(), e.code().message()),
                                            ErrThreadStart));
  }
}

Result<Worker> Worker::Start(std::function<void()> fn, std::string_view name) {
  try {
    return Worker(std::move(fn), name);
  } catch (const std::system_error& e) {
    return std::unexpected(Error::WithCause(fmt::format("{}: {}", ErrThreadStart.Text(), e.code().message()),
                                            ErrThreadStart));
  }
}

void RefuseThreadStartsForTesting(std::function<bool()> refuse) {
  std::lock_guard lock(refuseMu);
  refuseStarts = std::move(refuse);
}

Worker::Worker(std::function<void()> fn, std::string_view name)
    : thread_(spawnBlocked(std::move(fn), name)) {}

Worker::Worker(WaitGroup& wg, std::function<void()> fn, std::string_view name) {
  wg.Add(1);
  try {
    thread_ = spawnBlocked([&wg, fn = std::move(fn)]() mutable {
      WaitGroup::Guard leave(wg);
      fn();
      fn = nullptr;  // release what the function captured before leaving
    }, name);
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
