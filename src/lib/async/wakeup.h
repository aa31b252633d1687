// WakeUp: the sleeping side of a condition, for code that keeps its state
// under its own std::mutex (as Channel does).
//
//   // waiter, holding `lock` on the state's mutex:
//   while (!ready) {
//     const WakeUp::Ticket t = wake.Prepare();   // still under the lock
//     lock.unlock();
//     wake.Wait(t, deadline);                    // returns at once if Notify came since Prepare
//     lock.lock();
//   }
//   // waker, after changing the state under the same mutex:
//   wake.Bump();  ...unlock...  wake.Notify(1);
//
// Why not std::condition_variable: glibc's condition variable re-takes the
// mutex after a wait marked as contended, so the next unlock always enters
// the kernel to wake nobody. On the frame's road (two hand-overs per
// document) that is a third of the system calls between threads. A WakeUp
// costs one futex call to sleep and one to wake, and none when nobody sleeps.
// Linux only (futex(2)).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kestrel::async {

class WakeUp {
 public:
  using Ticket = std::uint32_t;

  // The current generation; take it under the state's mutex, before waiting.
  Ticket Prepare() const noexcept { return generation_.load(std::memory_order_acquire); }
  // Starts a new generation: sleepers with an older ticket will wake. Call
  // under the state's mutex, then Notify after unlocking it.
  void Bump() noexcept { generation_.fetch_add(1, std::memory_order_release); }
  // Wakes up to `n` sleepers (all when n < 0).
  void Notify(int n) noexcept;

  // Sleeps while the generation is still `ticket`, until `deadline` (none:
  // no deadline). Returns false when the deadline passed. May return early;
  // callers re-check their condition.
  bool Wait(Ticket ticket) noexcept { return WaitUntil(ticket, nullptr); }
  bool Wait(Ticket ticket, std::chrono::steady_clock::time_point deadline) noexcept {
    return WaitUntil(ticket, &deadline);
  }

 private:
  bool WaitUntil(Ticket ticket, const std::chrono::steady_clock::time_point* deadline) noexcept;

  std::atomic<std::uint32_t> generation_{0};
};

}  // namespace kestrel::async
