// WaitGroup: a counter of running workers that an owner waits on.
//
// Register a worker with Add() before the starter goes on, and leave with
// Done() (or a WaitGroup::Guard) on every way out. Wait() returns once the
// counter is zero. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestrel::async {

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }
  // Waits at most `timeout`; true when the counter reached zero.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
  }

  // Leaves the group when destroyed.
  class Guard {
   public:
    explicit Guard(WaitGroup& wg) : wg_(wg) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { wg_.Done(); }

   private:
    WaitGroup& wg_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace kestrel::async
