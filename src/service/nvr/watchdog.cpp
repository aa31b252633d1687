#include "service/nvr/watchdog.h"

#include <algorithm>

#include "logging/logging.h"
#include "logging/rate_limit.h"

namespace kestrel::nvr {
namespace {

// A wait longer than this could overflow the deadline arithmetic of the
// steady clock; nothing configures one anywhere near it.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

}  // namespace

void WatchdogHandler(std::stop_token stop, async::Channel<Frame>& incoming,
                     FrameHandler& handler, FrameTimeoutHandler& timeoutHandler,
                     std::chrono::nanoseconds timeout) {
  // No positive time-out: the feed is never reported offline, so the loop
  // waits for frames alone (the longest wait is a century).
  timeout = timeout > timeout.zero() ? std::min(timeout, kLongestWait) : kLongestWait;
  // One line per rejected frame would let a flood of bad datagrams flood
  // the log as well.
  logging::RateLimiter errorLog(logging::Level::kError);
  logging::Info("Starting WatchdogHandler");
  for (;;) {
    auto taken = incoming.TakeFor(timeout, stop);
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
