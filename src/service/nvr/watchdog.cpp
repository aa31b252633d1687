#include "service/nvr/watchdog.h"

#include <algorithm>

#include "logging/logging.h"

namespace kestrel::nvr {
namespace {

// A wait longer than this could overflow the deadline arithmetic of the
// steady clock; nothing configures one anywhere near it.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

}  // namespace

void WatchdogHandler(std::stop_token ctx, async::WaitGroup& wg, async::Channel<Frame>& incoming,
                     FrameHandler& handler, FrameTimeoutHandler& timeoutHandler,
                     std::chrono::nanoseconds timeout) {
  wg.Add(1);
  async::WaitGroup::Guard leave(wg);
  timeout = std::min(timeout, kLongestWait);
  logging::Info("Starting WatchdogHandler");
  for (;;) {
    auto taken = incoming.TakeFor(timeout, ctx);
    switch (taken.status) {
      case async::TakeStatus::kValue:
        if (kestrel::Error err = handler.Handle(*taken.value)) {
          logging::WithError(err).Error("Handler reported an error");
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
