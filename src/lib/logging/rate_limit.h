// RateLimiter: bounds the lines that one call site can write when whatever
// drives it (a datagram, a frame) comes in a flood.
//
//   logging::RateLimiter noData_{logging::Level::kWarning};   // one per call site
//   ...
//   noData_.Log("no data received by ReadFromUDP");
//   sizeWarnings_.Logf("Dropping message with invalid size {}", n);  // formats only what is written
//
// Within one window (1 s by default), opened by the first attempt after the
// previous window has ended, the first `burst` (20) attempts are written and
// the rest are only counted. The count of a window is written as one line at
// the limiter's level: the text of the last line written from the call site
// followed by " (N similar messages suppressed)", with that line's error.
// It is written by whichever comes first once the window has ended:
//   - the next attempt, just before that attempt's own line; or
//   - the process-wide flusher, a thread of its own that checks every limiter
//     with a count about every 250 ms; it is started by the first count,
//     sleeps while no limiter holds one, and leaves after a minute without
//     any (so a flood that goes on starts one thread, not one per window),
// so a count is never held back for much longer than a quarter of a second
// after its window ends, even when the flood stops for good. A limiter that
// is destroyed writes the count it holds at once, and FlushRateLimiters
// writes every count held and joins the flusher's thread (for the end of the
// process; a later count starts it again; a thread that has left is joined by
// the next start or at the process's end). Each count is
// written exactly once. When the flusher's thread cannot be started, the
// failure is logged once and counts wait for their call site's next attempt
// (or FlushRateLimiters); the next count tries to start it again. Attempts at a level the logger's gate drops cost one
// atomic load and are neither written nor counted.
//
// Cost and threads: after construction nothing is allocated for a counted
// attempt (one uncontended lock and a clock read); a written attempt stores
// its text for the count line. A limiter may be used from several threads
// at once, but it is meant to belong to one owner that runs on one worker
// (a listener, a handler, a watchdog loop), so that a flood on one feed
// does not silence the other feed's lines. Limiters are movable; destroy one
// only when no thread uses it any more.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "logging/level.h"
#include "logging/logging.h"

namespace kestrel::logging {

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    int burst = 20;                                       // lines written per window
    std::chrono::nanoseconds window = std::chrono::seconds(1);
    Clock clock{};                                        // empty: the steady clock
    // False leaves counts to the next attempt or to Flush (for tests that
    // must see every line written on their own thread).
    bool backgroundFlush = true;
  };

  // A limiter of lines at `level`. A burst below 1 is taken as 1.
  explicit RateLimiter(Level level) : RateLimiter(level, Options{}) {}
  RateLimiter(Level level, Options options);
  ~RateLimiter();
  RateLimiter(RateLimiter&&) noexcept;
  RateLimiter& operator=(RateLimiter&&) noexcept;

  // Writes `message` with `error` (may be empty) unless this window's lines
  // are used up; then it is only counted.
  void Log(std::string_view message, const kestrel::Error& error = {}) {
    if (Enabled(level_) && admit()) written(message, error);
  }
  template <typename... A>
  void Logf(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(level_) && admit()) written(fmt::format(f, std::forward<A>(a)...), {});
  }

  // Writes the count line now if the window it belongs to has ended.
  void Flush();

  class Core;

 private:
  // Decides for one attempt; true when it is to be written, after writing
  // the count line of an ended window.
  bool admit();
  // Writes an admitted line and keeps its text for the next count line.
  void written(std::string_view message, const kestrel::Error& error);
  // Leaves the flusher and writes the count held, if any.
  void release();

  Level level_;
  std::unique_ptr<Core> core_;  // stable address for the flusher
};

// Writes the count of every limiter that holds one, whether or not its window
// has ended: call it once the workers have stopped, before the process ends.
void FlushRateLimiters();

// How long the flusher's thread stays without a count (a minute); a test
// seam, so that a test can see it leave.
void SetRateLimiterLingerForTesting(std::chrono::nanoseconds linger);

}  // namespace kestrel::logging
