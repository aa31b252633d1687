#include "async/worker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <stdexcept>
#include <vector>

#include "async/context.h"
#include "async/wait_group.h"

namespace kestrel::async {
namespace {

using namespace std::chrono_literals;

TEST(WorkerTest, RegisteredBeforeStartReturnsAndLeavesWhenDone) {
  WaitGroup wg;
  std::atomic<bool> release{false};
  Worker worker(wg, [&] { release.wait(false); });
  // The worker is blocked, so the group cannot be empty.
  EXPECT_FALSE(wg.WaitFor(20ms));
  release = true;
  release.notify_all();
  wg.Wait();
}

TEST(WorkerTest, StartsWithTerminationSignalsBlocked) {
  WaitGroup wg;
  std::atomic<int> blocked{-1};
  Worker worker(wg, [&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
  });
  wg.Wait();
  EXPECT_EQ(blocked.load(), 1);

  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0) << "the starter's own mask must be restored";
}

// Set by a thread-local object's destructor, which runs after the worker has
// left its wait group.
std::atomic<bool> threadCleanedUp{false};
struct ThreadCleanup {
  ~ThreadCleanup() {
    std::this_thread::sleep_for(20ms);  // widen the window a missing join would leave
    threadCleanedUp = true;
  }
};

TEST(WorkerTest, JoinWaitsForTheThreadsOwnCleanUp) {
  WaitGroup wg;
  Worker worker(wg, [] {
    thread_local ThreadCleanup cleanup;
    (void)cleanup;
  });
  wg.Wait();
  worker.Join();
  EXPECT_TRUE(threadCleanedUp.load());
  EXPECT_FALSE(worker.Started());
}

TEST(WorkerTest, DestroyingOrReplacingAWorkerJoinsItsThread) {
  std::atomic<bool> firstDone{false};
  std::atomic<bool> secondDone{false};
  {
    Worker worker([&] {
      std::this_thread::sleep_for(20ms);
      firstDone = true;
    });
    // Taking over another thread waits for the first one's end.
    worker = Worker([&] {
      std::this_thread::sleep_for(20ms);
      secondDone = true;
    });
    EXPECT_TRUE(firstDone.load());
  }
  EXPECT_TRUE(secondDone.load());
}

// The name the system shows for the calling thread.
std::string OwnThreadName() {
  std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(WorkerTest, ANamedThreadShowsItsNameCutToFifteenBytes) {
  const std::string creator = OwnThreadName();
  ASSERT_FALSE(creator.empty());
  struct Case {
    std::string_view name;
    std::string shown;
  };
  const Case cases[] = {
      {"log counts", "log counts"},
      {"fifteen bytes!!", "fifteen bytes!!"},
      {"a name too long to keep", "a name too long"},
      {"", creator},  // unnamed: the creator's name, as the system gives it
  };
  for (const Case& c : cases) {
    WaitGroup wg;
    std::string shown;
    auto worker = Worker::Start(wg, [&] { shown = OwnThreadName(); }, c.name);
    ASSERT_TRUE(worker.has_value());
    worker->Join();
    EXPECT_EQ(shown, c.shown) << "named \"" << c.name << "\"";
    shown.clear();
    Worker outside([&] { shown = OwnThreadName(); }, c.name);
    outside.Join();
    EXPECT_EQ(shown, c.shown) << "named \"" << c.name << "\", outside a wait group";
  }
}

TEST(WaitGroupTest, WaitsForEveryWorker) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<Worker> workers;
  for (int i = 0; i < 8; ++i) workers.emplace_back(wg, [&] { ++finished; });
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
}

}  // namespace
}  // namespace kestrel::async
