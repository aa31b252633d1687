// UDPListener: receives one feed's datagrams and hands them to a frame queue.
//
//   async::Channel<std::vector<std::uint8_t>> frames(0);
//   auto listener = udp::NewUDPListener("0.0.0.0:5000", frames, 5s);
//   if (!listener) return listener.error();          // nothing was logged
//   (*listener)->SetHoldDownTime(2s);
//   (*listener)->Start(lCtx.Token(), lWg);           // returns at once
//   ...
//   lCtx.Cancel(); lWg.Wait();                       // the socket is closed now
//
// The receive loop runs on a worker of its own. Empty datagrams and those read
// within the hold-down after the previous hand-over are dropped with a
// warning (at most 20 a second for each of the two; the rest are counted in
// a later line, see logging/rate_limit.h); every other datagram is put on the queue as a copy of its first
// bytes (at most the buffer size, 2048 by default), which the taker owns.
// The put is the plain, unwatched Put: on shutdown the queue's consumer must
// keep taking until the listener has left its wait group. A cancelled
// listener leaves at once when idle, or right after its pending put is taken.
//
// The queue's consumer may ask whether a datagram is on its way to it
// (PendingProbe): one in the socket, or one the loop has read and not yet
// handed over or dropped, so that a consumer whose deadline passes just as
// datagrams arrive (after a stall of the whole process) can take them rather
// than report silence.
//
// Thread-safety: call SetHoldDownTime and SetBufferSize before Start, and
// Start once, from the owning thread. After Start only the loop touches the
// socket, the buffer and the timestamps; the probe only asks the socket
// whether it is readable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "async/channel.h"
#include "async/wait_group.h"
#include "async/worker.h"
#include "errors/error.h"
#include "logging/rate_limit.h"
#include "udp/udp_conn.h"

namespace kestrel::udp {

using FrameQueue = async::Channel<std::vector<std::uint8_t>>;

class UDPListener {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::int64_t kDefaultBufferSize = 2048;
  // No UDP datagram carries more; a larger buffer would only waste memory.
  static constexpr std::int64_t kMaxBufferSize = 65535;

  // Takes over `sock`, bound to `addr`. `queue` must outlive the listener's
  // loop. `clock` (the steady clock when empty) times the hold-down and the
  // read deadlines. A receiveTimeout of zero or less reads without deadline.
  UDPListener(std::unique_ptr<UdpConn> sock, UDPAddr addr, FrameQueue& queue,
              std::chrono::nanoseconds receiveTimeout, Clock clock = {});
  // Closes the socket if the loop never ran. Destroy a started listener only
  // after its wait group has been left.
  ~UDPListener();
  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  // Minimum time between accepted datagrams; 0 (the default) or less
  // switches the hold-down off. Logs the new value at debug level.
  void SetHoldDownTime(std::chrono::nanoseconds holdDown);

  // Size of the receive buffer used from the next Start. Sizes below 1 are
  // ignored; sizes above kMaxBufferSize are cut to it.
  void SetBufferSize(std::int64_t size);

  // Starts the receive loop on a worker registered in `wg` and returns at
  // once. The loop leaves when `stop` is requested, closes the socket and then
  // leaves `wg`. Later calls do nothing: a listener runs once. When no thread
  // can be had, returns the error (async::ErrThreadStart) and nothing runs.
  Error Start(std::stop_token stop, async::WaitGroup& wg);

  // The address the socket is bound to.
  const UDPAddr& GetAddr() const noexcept { return addr_; }

  // True while the receive loop runs.
  bool Started() const noexcept { return started_.load(); }

  // A function that tells whether a datagram waits for the queue now: in the
  // socket, or read by the loop and neither put nor dropped yet. Dropped
  // datagrams (empty, held down) stop counting once dropped. It never waits
  // (but for a socket being closed), may be called from any thread, and
  // outlives the listener: false once the socket is closed.
  std::function<bool()> PendingProbe() const;

 private:
  struct Backlog;

  void receiveLoop(std::stop_token stop);
  // Reads the next datagram into `buffer` and returns its length, or why
  // none is to be put. Marks the backlog held before the read; the caller
  // clears the mark once the datagram is put or dropped.
  Result<std::size_t> receiveMessage(std::span<std::uint8_t> buffer);
  void closeSocket();

  const UDPAddr addr_;
  std::unique_ptr<UdpConn> sock_;  // owned by the loop after Start; null once stopped
  FrameQueue& queue_;
  const std::chrono::nanoseconds receiveTimeout_;
  const Clock clock_;
  std::int64_t bufferSize_ = kDefaultBufferSize;         // set before Start
  std::chrono::nanoseconds holdDown_{0};                 // set before Start
  // End of the last put; empty before the first one (nothing is held down).
  std::optional<std::chrono::steady_clock::time_point> lastMessageTimestamp_;  // loop only
  // Shared with the probes; the loop marks what it holds there.
  const std::shared_ptr<Backlog> backlog_;
  std::atomic<bool> started_{false};
  std::atomic<bool> launched_{false};  // Start was called
  // A flood of dropped datagrams must not flood the log (loop only).
  logging::RateLimiter noDataLog_;
  logging::RateLimiter heldLog_;
  // Ends the loop when the listener is destroyed before its context was
  // cancelled (a put waiting for a taker gives up then too).
  std::stop_source halt_;
  async::Worker worker_;  // last: joined before the members the loop uses go
};

// Resolves `address` ("host:port", IPv4) and binds a socket to it: a
// multicast group address joins the group, anything else is bound as it is.
// Errors (unresolvable address, port in use) are returned, not logged.
Result<std::unique_ptr<UDPListener>> NewUDPListener(std::string_view address, FrameQueue& queue,
                                                   std::chrono::nanoseconds receiveTimeout);

}  // namespace kestrel::udp
