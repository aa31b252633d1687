// The per-feed watchdog and the interfaces of the feeds' handlers.
//
// One WatchdogHandler runs per NVR feed on the event loop. It hands each
// datagram its listener accepts to the feed's FrameHandler; when no frame
// comes for `timeout`, it calls the feed's FrameTimeoutHandler instead, and
// again after every further `timeout` of silence. Both handlers run on the
// loop, one call at a time, so a handler needs no lock of its own.
//
//   nvr::WatchdogHandler diag(loop, *diagListener, statusQueue, diagHandler, diagTimeoutHandler, 30s);
//   diag.Start();
//   loop.run();
//   ...
//   diag.Stop();
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "errors/error.h"
#include "logging/rate_limit.h"
#include "service/status/status_queue.h"
#include "udp/udp_listener.h"

namespace kestrel::nvr {

// One UDP datagram's payload.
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

// The time-out restarts after every handler call, so it counts from the end
// of the last frame's handling. A non-positive `timeout` switches it off:
// `timeoutHandler` is never called. "Handler reported an error" is written at
// most 20 times a second per feed; the rest are counted
// (logging/rate_limit.h).
//
// Back-pressure: when a handler's document has to wait for room in the
// status queue, the feed holds back until it is admitted: its listener reads
// no datagram (they wait in the kernel's buffer) and its time-out does not
// run; both start again once the document is queued.
//
// When the time-out passes while a datagram waits in the listener's socket,
// the datagram is taken first (the time-out restarts after its handling):
// after a stall of the process the frames that came meanwhile win over the
// passed deadline. So that a socket that always holds a datagram (dropped,
// say, by the hold-down) cannot silence the time-out, this extra wait lasts
// at most one more `timeout`, asking the socket every 10 ms.
//
// The listener, the queue and the handlers must outlive the watchdog; all of
// it runs on `loop`'s thread.
class WatchdogHandler {
 public:
  using Clock = std::chrono::steady_clock;

  WatchdogHandler(boost::asio::io_context& loop, udp::UDPListener& listener, status::StatusQueue& queue,
                  FrameHandler& handler, FrameTimeoutHandler& timeoutHandler, std::chrono::nanoseconds timeout);
  ~WatchdogHandler();
  WatchdogHandler(const WatchdogHandler&) = delete;
  WatchdogHandler& operator=(const WatchdogHandler&) = delete;

  // Logs "Starting WatchdogHandler", starts the listener and the time-out.
  void Start();
  // Logs "Stopping WatchdogHandler"; no handler is called any more. The
  // listener is the caller's to stop.
  void Stop();

 private:
  void onFrame(std::span<const std::uint8_t> frame);
  // After a handler call that began with `waitingBefore` documents waiting
  // beyond the queue: hold back if this call's document waits, else restart
  // the time-out.
  void afterHandler(std::size_t waitingBefore);
  void resume();
  // Makes the timer fire no later than `at`.
  void arm(Clock::time_point at);
  void onTimer();
  // The timer's verdict, taken once whatever the loop had queued before it
  // has run.
  void onDeadline();

  udp::UDPListener& listener_;
  status::StatusQueue& queue_;
  FrameHandler& handler_;
  FrameTimeoutHandler& timeoutHandler_;
  const std::chrono::nanoseconds timeout_;  // kLongestWait when off
  const bool timeoutOn_;
  boost::asio::steady_timer timer_;
  // When the feed counts as silent; max while it holds back.
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedAt_ = Clock::time_point::max();  // when the timer fires; max when it does not
  // While datagrams in the socket put off a passed deadline: until when.
  std::optional<Clock::time_point> graceUntil_;
  bool running_ = false;
  bool holding_ = false;  // a document of this feed waits for room
  // One line per rejected frame would let a flood of bad datagrams flood
  // the log as well.
  logging::RateLimiter errorLog_{logging::Level::kError};
  // Shared with the posted verdicts, which may run after the watchdog has gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrel::nvr
