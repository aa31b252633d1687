// UDPListener: receives one feed's datagrams on the event loop and hands
// each accepted one to the feed's function, on the loop's thread.
//
//   boost::asio::io_context loop;
//   auto listener = udp::NewUDPListener(loop, "0.0.0.0:5000");
//   if (!listener) return listener.error();            // nothing was logged
//   (*listener)->SetHoldDownTime(2s);
//   (*listener)->Start([&](std::span<const std::uint8_t> frame) { ... });
//   loop.run();
//   ...
//   (*listener)->Stop();                               // the socket is closed now
//
// Datagrams are handed over one per turn of the loop, so that the other
// feed and the rest of the loop's work get theirs. The socket is read when
// the loop's reactor finds it readable (loopio::ReadOp), never into EAGAIN
// once a read has drained it: a read takes up to two datagrams, so that one
// finding a single datagram knows the socket empty and the next waits for the
// reactor's word; a second is held for the next turn, after which the socket
// is read again at once. Empty datagrams and those read
// within the hold-down after the previous hand-over are dropped with a
// warning (at most 20 a second for each of the two; the rest are counted in
// a later line, see logging/rate_limit.h); every other datagram is handed
// over as its first bytes (at most the buffer size, 2048 by default), valid
// during the call. The function may Pause the listener: no datagram is read
// then (they wait in the kernel's buffer) until Resume.
//
// Pending() tells whether a datagram waits in the socket, so that a feed
// whose deadline passes just as datagrams arrive (after a stall of the whole
// process) can take them rather than report silence.
//
// Not thread-safe: everything runs on the loop's thread (set-up before the
// loop runs included).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "errors/error.h"
#include "logging/rate_limit.h"
#include "loopio/read_op.h"
#include "udp/udp_conn.h"

namespace kestrel::udp {

// What a listener took from its socket, counted on the loop.
struct ListenerCounts {
  std::uint64_t received = 0;  // datagrams read, every one below included
  std::uint64_t empty = 0;     // dropped: no data
  std::uint64_t heldDown = 0;  // dropped: within the hold-down
  std::int64_t lastReceivedUnixNs = 0;  // wall-clock time of the last one read; 0: none yet
};

class UDPListener {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using FrameSink = std::function<void(std::span<const std::uint8_t>)>;

  static constexpr std::int64_t kDefaultBufferSize = 2048;
  // No UDP datagram carries more; a larger buffer would only waste memory.
  static constexpr std::int64_t kMaxBufferSize = 65535;
  // Datagrams read in a row, at most, before the loop's other work gets a turn.
  static constexpr int kBurst = 1;

  // Takes over `sock`, bound to `addr`, for reading on `loop`. `clock` (the
  // steady clock when empty) times the hold-down.
  UDPListener(boost::asio::io_context& loop, std::unique_ptr<UdpConn> sock, UDPAddr addr, Clock clock = {});
  // Stops, if Stop has not run.
  ~UDPListener();
  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  // Minimum time between accepted datagrams; 0 (the default) or less
  // switches the hold-down off. Logs the new value at debug level.
  void SetHoldDownTime(std::chrono::nanoseconds holdDown);

  // Size of the receive buffer used from the next Start. Sizes below 1 are
  // ignored; sizes above kMaxBufferSize are cut to it.
  void SetBufferSize(std::int64_t size);

  // Starts reading; each accepted datagram goes to `sink`. Later calls do
  // nothing: a listener runs once.
  void Start(FrameSink sink);
  // No datagram is read until Resume. Safe from inside the sink.
  void Pause();
  void Resume();
  // Stops reading for good and closes the socket; the port is free when it
  // returns. Logs "udp listener <addr> received done signal" at debug level.
  void Stop();

  // The address the socket is bound to.
  const UDPAddr& GetAddr() const noexcept { return addr_; }
  // True between Start and Stop.
  bool Started() const noexcept { return started_; }
  // Whether a datagram waits in the socket now; never waits.
  bool Pending() const;
  // What the listener has read so far.
  const ListenerCounts& Counts() const noexcept { return counts_; }

 private:
  // Hands over the held datagram in the next turn, or reads the socket
  // when the loop's reactor finds it readable.
  void receiveNext();
  // The read op's two halves: one non-blocking read of up to two datagrams
  // (in the reactor), and the hand-over of the first (on the loop).
  static loopio::ReadOp::Outcome performRead(void* self, boost::system::error_code& ec, std::size_t& count);
  static void completeRead(void* self, const boost::system::error_code& ec, std::size_t count);
  // Goes on reading unless paused or stopped.
  void next();
  // Counts one datagram and hands it over, or drops it.
  void onDatagram(const std::uint8_t* data, std::size_t n);

  boost::asio::io_context& loop_;
  const UDPAddr addr_;
  std::unique_ptr<UdpConn> sock_;  // null once stopped
  loopio::Socket<boost::asio::ip::udp::socket> socket_;  // the socket's descriptor, for the loop's reads
  loopio::ReadOp* readOp_ = nullptr;  // set by Start; released by Stop
  const Clock clock_;
  std::int64_t bufferSize_ = kDefaultBufferSize;
  // Two datagrams' room: a read takes up to two, so that one that takes
  // fewer knows the socket empty and the next waits for the loop's word
  // rather than reading into EAGAIN. The second is held for the next turn.
  std::vector<std::uint8_t> buffer_;
  std::array<iovec, 2> iov_{};
  std::array<mmsghdr, 2> messages_{};
  std::optional<std::size_t> heldSize_;  // a second datagram read, in the buffer's second half
  std::chrono::nanoseconds holdDown_{0};
  // End of the last hand-over; empty before the first one (nothing is held down).
  std::optional<std::chrono::steady_clock::time_point> lastMessageTimestamp_;
  FrameSink sink_;
  ListenerCounts counts_;
  bool started_ = false;
  bool launched_ = false;
  bool paused_ = false;
  // A reader is live: reading now (the sink may be running), or waiting for
  // readability or for its turn. Resume starts a reader only when none is.
  bool reading_ = false;
  // A flood of dropped datagrams must not flood the log.
  logging::RateLimiter noDataLog_;
  logging::RateLimiter heldLog_;
  logging::RateLimiter readErrorLog_;
  // Shared with the pending waits, which may complete after Stop.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Resolves `address` ("host:port", IPv4) and binds a socket to it: a
// multicast group address joins the group, anything else is bound as it is.
// Errors (unresolvable address, port in use) are returned, not logged.
Result<std::unique_ptr<UDPListener>> NewUDPListener(boost::asio::io_context& loop, std::string_view address);

}  // namespace kestrel::udp
