#include "service/nvr/watchdog.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "logging/logging.h"

namespace kestrel::nvr {
namespace {

// A wait longer than this could overflow the deadline arithmetic of the
// steady clock; nothing configures one anywhere near it.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// How long a passed deadline waits for a datagram that the socket holds
// before the socket is asked again: a datagram that its listener drops stops
// being there, and the time-out should then follow soon.
constexpr std::chrono::nanoseconds kPendingSlice = std::chrono::milliseconds(10);

}  // namespace

WatchdogHandler::WatchdogHandler(boost::asio::io_context& loop, udp::UDPListener& listener,
                                 status::StatusQueue& queue, FrameHandler& handler,
                                 FrameTimeoutHandler& timeoutHandler, std::chrono::nanoseconds timeout)
    : listener_(listener),
      queue_(queue),
      handler_(handler),
      timeoutHandler_(timeoutHandler),
      timeout_(timeout > timeout.zero() ? std::min(timeout, kLongestWait) : kLongestWait),
      timeoutOn_(timeout > timeout.zero()),
      timer_(loop) {}

WatchdogHandler::~WatchdogHandler() {
  *alive_ = false;
  timer_.cancel();
}

void WatchdogHandler::Start() {
  if (running_) return;
  running_ = true;
  logging::Info("Starting WatchdogHandler");
  listener_.Start([this](std::span<const std::uint8_t> frame) { onFrame(frame); });
  deadline_ = Clock::now() + timeout_;
  if (timeoutOn_) arm(deadline_);
}

void WatchdogHandler::Stop() {
  if (!running_) return;
  running_ = false;
  listener_.Pause();
  timer_.cancel();
  armedAt_ = Clock::time_point::max();
  logging::Info("Stopping WatchdogHandler");
}

void WatchdogHandler::onFrame(std::span<const std::uint8_t> frame) {
  if (!running_) return;
  const std::size_t waiting = queue_.Waiting();
  if (kestrel::Error err = handler_.Handle(frame)) errorLog_.Log("Handler reported an error", err);
  afterHandler(waiting);
}

void WatchdogHandler::afterHandler(std::size_t waitingBefore) {
  graceUntil_.reset();
  if (queue_.Waiting() > waitingBefore) {
    // This call's document waits for room: nothing more of this feed until
    // it is in.
    holding_ = true;
    deadline_ = Clock::time_point::max();
    listener_.Pause();
    queue_.WhenLastAdmitted([this] { resume(); });
    return;
  }
  // The timer stays where it is when it fires earlier; it then moves on to
  // the new deadline, so a frame costs no timer update.
  deadline_ = Clock::now() + timeout_;
  if (timeoutOn_) arm(deadline_);
}

void WatchdogHandler::resume() {
  holding_ = false;
  if (!running_) return;
  deadline_ = Clock::now() + timeout_;
  if (timeoutOn_) arm(deadline_);
  listener_.Resume();
}

void WatchdogHandler::arm(Clock::time_point at) {
  if (armedAt_ <= at) return;
  armedAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this, at](const boost::system::error_code& ec) {
    if (ec || armedAt_ != at) return;  // cancelled, or moved to an earlier time
    armedAt_ = Clock::time_point::max();
    onTimer();
  });
}

void WatchdogHandler::onTimer() {
  if (!running_ || holding_) return;
  // A datagram that the loop has already read may wait for its handler in
  // the loop's queue, out of the socket but not handled yet: the verdict
  // goes behind it.
  boost::asio::post(timer_.get_executor(), [this, alive = alive_] {
    if (*alive) onDeadline();
  });
}

void WatchdogHandler::onDeadline() {
  if (!running_ || holding_) return;
  const auto now = Clock::now();
  if (now < deadline_) {
    arm(deadline_);
    return;
  }
  if (listener_.Pending()) {
    // A datagram came meanwhile: it goes first, for at most one more period.
    if (!graceUntil_) graceUntil_ = now + timeout_;
    if (now < *graceUntil_) {
      arm(std::min(now + kPendingSlice, *graceUntil_));
      return;
    }
  }
  const std::size_t waiting = queue_.Waiting();
  timeoutHandler_.Handle();
  afterHandler(waiting);
}

}  // namespace kestrel::nvr
