#include "logging/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/worker.h"
#include "logging/logging.h"
#include "test_support.h"

namespace kestrel::logging {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// "<level> <message>[ error=<text>]" for each entry the logger takes; the
// pre-set-up output is discarded.
class Captured {
 public:
  Captured() {
    Seams seams;
    seams.stderrFd = discard_.Fd();
    ResetForTesting(seams);
    SetLowestLevel("trace", {});
    AddHook(LevelsUpTo(Level::kTrace), hook_);
  }
  ~Captured() { ResetForTesting(); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(hook_->mu);
    return hook_->lines;
  }

 private:
  struct Hook final : logging::Hook {
    kestrel::Error Fire(const Record& r) override {
      std::string line = std::string(LevelText(r.level)) + " " + std::string(r.message);
      if (r.error != nullptr) line += " error=" + r.error->Text();
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
      return {};
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  testing::CapturedFd discard_;
  std::shared_ptr<Hook> hook_ = std::make_shared<Hook>();
};

// A steady clock that the test sets; safe to read from other threads.
class FakeClock {
 public:
  SteadyTime Now() const { return SteadyTime(std::chrono::nanoseconds(ns_.load())); }
  void Set(std::chrono::nanoseconds sinceStart) { ns_ = (kStart + sinceStart).count(); }
  RateLimiter::Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  static constexpr std::chrono::nanoseconds kStart = 1000h;
  std::atomic<std::int64_t> ns_{kStart.count()};
};

class RateLimiterTest : public ::testing::Test {
 protected:
  RateLimiter Limiter(Level level, int burst = 20, std::chrono::nanoseconds window = 1s) {
    return RateLimiter(level, {.burst = burst, .window = window, .clock = clock_.AsClock(), .backgroundFlush = false});
  }
  static std::vector<std::string> Repeat(const std::string& line, int n) { return std::vector<std::string>(n, line); }

  Captured log_;  // outlives every limiter of a test
  FakeClock clock_;
};

TEST_F(RateLimiterTest, TwentyLinesASecondThenTheCountComesWithTheNextSecondsFirstLine) {
  auto limiter = Limiter(Level::kWarning);
  for (int i = 0; i < 57; ++i) {
    clock_.Set(i * 10ms);  // all within the second opened at 0
    limiter.Log("no data received by ReadFromUDP");
  }
  EXPECT_EQ(log_.Lines(), Repeat("warning no data received by ReadFromUDP", 20));
  clock_.Set(1s);  // a window ends after exactly its length
  limiter.Log("no data received by ReadFromUDP");
  auto expected = Repeat("warning no data received by ReadFromUDP", 20);
  expected.push_back("warning no data received by ReadFromUDP (37 similar messages suppressed)");
  expected.push_back("warning no data received by ReadFromUDP");
  EXPECT_EQ(log_.Lines(), expected);
  // That count was written; a quiet second adds none.
  clock_.Set(5s);
  limiter.Log("no data received by ReadFromUDP");
  limiter.Flush();
  EXPECT_EQ(log_.Lines().size(), expected.size() + 1);
}

// The count repeats the last line written, whatever its values, with its
// error, at the limiter's level.
TEST_F(RateLimiterTest, TheCountLineRepeatsTheLastLineWrittenWithItsError) {
  auto sizes = Limiter(Level::kWarning, 2);
  auto errors = Limiter(Level::kError, 2);
  for (int size = 1; size <= 5; ++size) {
    sizes.Logf("Dropping message with invalid size {}", size);
    errors.Log("Handler reported an error", kestrel::Error::New(size <= 2 ? "early" : "late"));
  }
  clock_.Set(2s);
  sizes.Flush();
  errors.Flush();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "warning Dropping message with invalid size 1",
                              "error Handler reported an error error=early",
                              "warning Dropping message with invalid size 2",
                              "error Handler reported an error error=early",
                              "warning Dropping message with invalid size 2 (3 similar messages suppressed)",
                              "error Handler reported an error (3 similar messages suppressed) error=early",
                          }));
}

TEST_F(RateLimiterTest, FlushWritesACountOnceAndOnlyAfterItsWindow) {
  auto limiter = Limiter(Level::kWarning, 1, 100ms);
  limiter.Log("x");
  limiter.Log("x");
  limiter.Log("x");
  clock_.Set(99ms);
  limiter.Flush();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"warning x"}));
  clock_.Set(100ms);
  limiter.Flush();
  limiter.Flush();
  clock_.Set(300ms);
  limiter.Log("x");  // a new window, with nothing left to count
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"warning x", "warning x (2 similar messages suppressed)", "warning x"}));
}

// Entries that the gate drops are neither written nor counted.
TEST_F(RateLimiterTest, LevelsTheGateDropsAreNotCounted) {
  SetLowestLevel("info", {});
  auto limiter = Limiter(Level::kDebug, 1);
  for (int i = 0; i < 10; ++i) limiter.Logf("Got an DIAG message of {} bytes", i);
  clock_.Set(10s);
  SetLowestLevel("trace", {});
  limiter.Flush();
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RateLimiterTest, AMovedLimiterKeepsItsWindow) {
  auto first = Limiter(Level::kWarning, 1);
  first.Log("x");
  RateLimiter moved(std::move(first));
  moved.Log("x");
  RateLimiter assigned = Limiter(Level::kError);
  assigned = std::move(moved);
  clock_.Set(1s);
  assigned.Flush();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"warning x", "warning x (1 similar messages suppressed)"}));
}

// Counts are not lost when the flood ends with the process: a limiter that
// goes writes its count, and FlushRateLimiters writes every count held,
// within their windows too.
TEST_F(RateLimiterTest, CountsAreWrittenOnDestructionAndOnTheFinalFlush) {
  {
    auto local = Limiter(Level::kError, 1);
    local.Log("Handler reported an error", kestrel::Error::New("invalid message size"));
    local.Log("Handler reported an error", kestrel::Error::New("invalid message size"));
  }
  RateLimiter held(Level::kWarning, {.burst = 1, .window = 1h});
  held.Log("no data received by ReadFromUDP");
  held.Log("no data received by ReadFromUDP");
  held.Log("no data received by ReadFromUDP");
  FlushRateLimiters();
  FlushRateLimiters();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "error Handler reported an error error=invalid message size",
                              "error Handler reported an error (1 similar messages suppressed) error=invalid message size",
                              "warning no data received by ReadFromUDP",
                              "warning no data received by ReadFromUDP (2 similar messages suppressed)",
                          }));
}

// Several threads on one limiter: exactly `burst` lines, and every other
// attempt in the count.
TEST_F(RateLimiterTest, ThreadsShareOneBudgetAndOneExactCount) {
  auto limiter = Limiter(Level::kWarning);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) limiter.Log("x");
    });
  }
  for (auto& t : threads) t.join();
  clock_.Set(1s);
  limiter.Flush();
  auto expected = Repeat("warning x", 20);
  expected.push_back(fmt::format("warning x ({} similar messages suppressed)", kThreads * kEach - 20));
  EXPECT_EQ(log_.Lines(), expected);
}

// The ids of this process's threads named as the flusher names its thread.
// Found by name, not against a total taken earlier: a thread joined a moment
// ago may still be listed (under emulation for a while), and would skew a
// total.
std::vector<std::string> FlusherThreads() {
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "log counts") ids.push_back(entry.path().filename().string());
  }
  return ids;
}

// Without any further attempt, the process-wide flusher writes the count
// soon after the window ends (here on the real clock, with a wide bound). Its
// thread stays while floods keep coming, so that a stream of bad input does
// not start a thread per window, and leaves once no count has come for its
// linger time; the next flood starts it again.
TEST_F(RateLimiterTest, TheBackgroundFlusherWritesEachCountOnOneThreadAndLeavesWhenIdle) {
  FlushRateLimiters();  // no flusher left running by an earlier test
  struct RestoreLinger {
    ~RestoreLinger() { SetRateLimiterLingerForTesting(60s); }
  } restore;
  RateLimiter limiter(Level::kError, {.burst = 1, .window = 50ms});
  const auto waitFor = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return done();
  };
  const auto flusherGone = [] { return FlusherThreads().empty(); };
  ASSERT_TRUE(waitFor(flusherGone)) << FlusherThreads().size() << " flusher threads before the flood";

  // The flusher's thread waits a quarter second before its first pass: there
  // is time to see it.
  std::set<std::string> flushers;
  const auto watchFor = [&](std::size_t lines) {
    waitFor([&] {
      for (std::string& id : FlusherThreads()) flushers.insert(std::move(id));
      return log_.Lines().size() >= lines;
    });
  };
  const auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) limiter.Log("Handler reported an error", kestrel::Error::New("invalid message size"));
  };

  flood(4);
  watchFor(2);
  EXPECT_EQ(flushers.size(), 1U) << "the flood started no flusher thread";
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "error Handler reported an error error=invalid message size",
                              "error Handler reported an error (3 similar messages suppressed) error=invalid message size",
                          }));

  // Floods that follow each other are flushed by the same thread: it stays
  // between them (several of its quarter-second passes here).
  for (int round = 1; round <= 3; ++round) {
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(FlusherThreads().size(), 1U) << "the flusher left between floods";
    flood(3);
    watchFor(2 + 2 * static_cast<std::size_t>(round));
    EXPECT_EQ(log_.Lines().back(),
              "error Handler reported an error (2 similar messages suppressed) error=invalid message size");
  }
  EXPECT_EQ(log_.Lines().size(), 8U);
  EXPECT_EQ(flushers.size(), 1U) << "floods that follow each other started more than one thread";

  // Idle for its linger time, it leaves; the next flood starts it again.
  SetRateLimiterLingerForTesting(100ms);
  EXPECT_TRUE(waitFor(flusherGone)) << FlusherThreads().size() << " flusher threads left";
  flushers.clear();
  flood(3);
  watchFor(10);
  EXPECT_EQ(flushers.size(), 1U) << "the flood after the flusher left started no flusher thread";
  EXPECT_EQ(log_.Lines().size(), 10U);
  EXPECT_TRUE(waitFor(flusherGone)) << FlusherThreads().size() << " flusher threads left";
}

// A limiter that goes while it still holds a count leaves the flusher alone.
// A flusher whose thread is refused (a process limit) costs only its
// promptness: the failure is told once, and each count comes with its call
// site's next line instead.
TEST_F(RateLimiterTest, ARefusedFlusherThreadIsToldOnceAndCountsComeWithTheNextLine) {
  FlushRateLimiters();  // no flusher left running by an earlier test
  async::RefuseThreadStartsForTesting([] { return true; });
  RateLimiter limiter(Level::kWarning, {.burst = 1, .window = 1s, .clock = clock_.AsClock()});
  for (int second = 0; second < 3; ++second) {
    clock_.Set(second * 1s);
    for (int i = 0; i < 3; ++i) limiter.Log("no data received by ReadFromUDP");
  }
  async::RefuseThreadStartsForTesting(nullptr);
  const std::string line = "warning no data received by ReadFromUDP";
  const std::string count = line + " (2 similar messages suppressed)";
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              line,
                              "error Cannot start the log rate limiter's flusher "
                              "error=cannot start thread: Resource temporarily unavailable",
                              count, line, count, line,
                          }));
  FlushRateLimiters();
  EXPECT_EQ(log_.Lines().back(), count) << "the last count is written at the end";
}

TEST_F(RateLimiterTest, ALimiterMayGoWhileItHoldsACount) {
  for (int round = 0; round < 20; ++round) {
    RateLimiter limiter(Level::kWarning, {.burst = 1, .window = 1ms});
    limiter.Log("x");
    limiter.Log("x");
    if (round % 2 == 0) std::this_thread::sleep_for(2ms);
  }
  RateLimiter survivor(Level::kWarning, {.burst = 1, .window = 1ms});
  survivor.Log("y");
  survivor.Log("y");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto flushed = [&] {
    for (const auto& l : log_.Lines()) {
      if (l == "warning y (1 similar messages suppressed)") return true;
    }
    return false;
  };
  while (!flushed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(flushed());
}

}  // namespace
}  // namespace kestrel::logging
