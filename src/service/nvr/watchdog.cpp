#include "service/nvr/watchdog.h"

#include <algorithm>

#include "logging/logging.h"
#include "logging/rate_limit.h"

namespace kestrel::nvr {
namespace {

// A wait longer than this could overflow the deadline arithmetic of the
// steady clock; nothing configures one anywhere near it.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// How long one wait for a frame that `pending` announced lasts before
// `pending` is asked again: a datagram that its listener drops stops being
// announced, and the time-out should then follow soon.
constexpr std::chrono::nanoseconds kPendingSlice = std::chrono::milliseconds(10);

// After a time-out: takes a frame that `pending` says is on its way, within
// `grace` in all. kTimeout when nothing is waiting any more or `grace` has
// passed.
async::TakeResult<Frame> takeWaiting(async::Channel<Frame>& incoming, const std::function<bool()>& pending,
                                     std::chrono::nanoseconds grace, const std::stop_token& stop) {
  const auto giveUp = std::chrono::steady_clock::now() + grace;
  while (pending()) {
    const auto left = giveUp - std::chrono::steady_clock::now();
    if (left <= left.zero()) break;
    auto taken = incoming.TakeFor(std::min<std::chrono::nanoseconds>(left, kPendingSlice), stop);
    if (taken.status != async::TakeStatus::kTimeout) return taken;
  }
  return {async::TakeStatus::kTimeout, std::nullopt};
}

}  // namespace

void WatchdogHandler(std::stop_token stop, async::Channel<Frame>& incoming,
                     FrameHandler& handler, FrameTimeoutHandler& timeoutHandler,
                     std::chrono::nanoseconds timeout, const std::function<bool()>& pending) {
  // No positive time-out: the feed is never reported offline, so the loop
  // waits for frames alone (the longest wait is a century).
  timeout = timeout > timeout.zero() ? std::min(timeout, kLongestWait) : kLongestWait;
  // One line per rejected frame would let a flood of bad datagrams flood
  // the log as well.
  logging::RateLimiter errorLog(logging::Level::kError);
  logging::Info("Starting WatchdogHandler");
  for (;;) {
    auto taken = incoming.TakeFor(timeout, stop);
    if (taken.status == async::TakeStatus::kTimeout && pending) {
      taken = takeWaiting(incoming, pending, timeout, stop);
    }
    switch (taken.status) {
      case async::TakeStatus::kValue:
        if (kestrel::Error err = handler.Handle(*taken.value)) {
          errorLog.Log("Handler reported an error", err);
        }
        break;
      case async::TakeStatus::kTimeout:
        timeoutHandler.Handle();
        break;
      case async::TakeStatus::kCancelled:
        logging::Info("Stopping WatchdogHandler");
        return;
    }
  }
}

}  // namespace kestrel::nvr
