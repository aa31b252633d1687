#include "async/worker.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel::async {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

namespace {

// Threads of StartWorker, kept so that ReapWorkers can wait for the end of
// those whose function has returned: a thread's own clean-up (thread-local
// state of the libraries it used) runs after it has left its wait group.
struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> returned;
};

struct Registry {
  std::mutex mu;
  std::vector<Worker> workers;  // guarded by mu
};

// Never destroyed: a joinable std::thread must not meet a destructor at exit.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// A thread started with SIGINT and SIGTERM blocked.
std::thread SpawnBlocked(std::function<void()> fn) {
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

void StartDetached(std::function<void()> fn) { SpawnBlocked(std::move(fn)).detach(); }

void StartWorker(WaitGroup& wg, std::function<void()> fn) {
  wg.Add(1);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t = SpawnBlocked([&wg, returned, fn = std::move(fn)]() mutable {
      {
        WaitGroup::Guard leave(wg);
        fn();
        fn = nullptr;  // release what the worker captured before it leaves
        returned->store(true);
      }
    });
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.workers.push_back(Worker{std::move(t), std::move(returned)});
  } catch (...) {
    wg.Done();
    throw;
  }
}

void ReapWorkers() {
  std::vector<Worker> finished;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::vector<Worker> running;
    for (Worker& w : r.workers) (w.returned->load() ? finished : running).push_back(std::move(w));
    r.workers = std::move(running);
  }
  for (auto& w : finished) w.thread.join();
}

}  // namespace kestrel::async
