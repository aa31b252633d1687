/*
 * Sleeps and wakes threads with futex calls on the generation counter; the kernel compares it with
 * the ticket before sleeping, so a Bump since Prepare makes the wait return at once.
 */
#include "async/wakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace kestrel::async {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::chrono::steady_clock::is_steady);

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout,
           std::uint32_t bitset) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout, nullptr, bitset);
}

}  // namespace

void WakeUp::Notify(int n) noexcept {
  futex(generation_, FUTEX_WAKE_PRIVATE, n < 0 ? INT_MAX : static_cast<std::uint32_t>(n), nullptr, 0);
}

bool WakeUp::WaitUntil(Ticket ticket, const std::chrono::steady_clock::time_point* deadline) noexcept {
  timespec at{};
  if (deadline != nullptr) {
    // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures
    // absolute times on.
    const auto ns = deadline->time_since_epoch().count();
    // Already passed; a negative tv_sec would fail with EINVAL, which the return below counts as
    // in time.
    if (ns <= 0) return false;
    at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  const long rc = futex(generation_, FUTEX_WAIT_BITSET_PRIVATE, ticket, deadline != nullptr ? &at : nullptr,
                        FUTEX_BITSET_MATCH_ANY);
  // Only a timeout gives false: EAGAIN (the generation had moved on) and EINTR return true, and
  // the caller re-checks its condition.
  return !(rc != 0 && errno == ETIMEDOUT);
}

}  // namespace kestrel::async
