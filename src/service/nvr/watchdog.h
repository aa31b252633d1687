// The per-feed watchdog loop and the interfaces of the feeds' handlers.
//
// One loop runs per NVR feed. It takes the feed's frames from the feed's
// frame queue and hands each to the feed's FrameHandler; when no frame comes
// for `timeout`, it calls the feed's FrameTimeoutHandler instead, and again
// after every further `timeout` of silence. Both handlers run on the loop's
// worker, one call at a time, so a handler needs no lock of its own.
//
//   async::Worker loop(wg, [&] {
//     nvr::WatchdogHandler(workers.Token(), diagFrames, diagHandler, diagTimeoutHandler, 30s,
//                          diagListener.PendingProbe());
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "async/channel.h"
#include "async/wait_group.h"
#include "errors/error.h"

namespace kestrel::nvr {

// One UDP datagram's payload, owned by whoever took it from the frame queue.
using Frame = std::vector<std::uint8_t>;

// Decodes one frame and emits its status document.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // `message` is valid for the duration of the call only. Returns the empty
  // error when the frame was handled, else the reason it was dropped.
  virtual kestrel::Error Handle(std::span<const std::uint8_t> message) = 0;
};

// Reacts to a feed that stayed silent for a time-out period.
class FrameTimeoutHandler {
 public:
  virtual ~FrameTimeoutHandler() = default;
  virtual void Handle() = 0;
};

// Runs the watchdog loop of one feed until `stop` is requested. The time-out
// restarts after every handler call returns, so it counts from the end of
// the last frame's handling. A handler call in progress is finished before
// the cancellation is seen; handlers that may block must watch `stop`
// themselves. Run it on an async::Worker: the worker's wait group tells when
// the loop has returned.
// A non-positive `timeout` switches the time-out off: `timeoutHandler` is
// never called. "Handler reported an error" is written at most 20 times a
// second per loop; the rest are counted (logging/rate_limit.h).
// `pending` (may be empty) tells whether a frame is on its way to `incoming`
// (held by its producer, or waiting in its socket). When the time-out
// passes, the loop takes such frames first, each restarting the cycle, and
// calls `timeoutHandler` only once nothing is waiting: after a stall of the
// process, the frames that came meanwhile win over the passed deadline. So
// that a source that always claims a frame cannot silence the time-out, this
// extra wait lasts at most one more `timeout` in all.
void WatchdogHandler(std::stop_token stop, async::Channel<Frame>& incoming,
                     FrameHandler& handler, FrameTimeoutHandler& timeoutHandler,
                     std::chrono::nanoseconds timeout, const std::function<bool()>& pending = {});

// Counts one frame in the chain-monitoring rate FromRS_NVR,<subtitle>. When
// the metric cannot be had, nothing is counted. Thread-safe.
void RecordRate(std::string_view subtitle);

}  // namespace kestrel::nvr
