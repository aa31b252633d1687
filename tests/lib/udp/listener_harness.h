// Listeners on real loopback sockets, on a loop that the test thread drives.
//
//   Harness h;                                  // one listener on 127.0.0.1 and a port the system picked
//   h.feed.Start();                             // frames are kept in h.feed.frames
//   h.SendAndTake(B("frame"));                  // sent, and taken from the socket by the listener
//   ASSERT_TRUE(h.Run([&] { return ...; }));   // the loop's handlers, until a condition or kWait
//
// Every wait ends on an event (a datagram in the socket, a condition on what
// the loop did) or, when something is wrong, at kWait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "log_capture.h"
#include "udp/udp_listener.h"

namespace kestrel::udp {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<Bytes>;
using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr auto kWait = 10s;  // bound on every wait; never reached when all is well

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// `size` bytes running through every byte value, from `seed`.
inline Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131);
  return b;
}

inline Bytes Prefix(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// A plain UDP socket that sends datagrams.
class Sender {
 public:
  Sender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // The largest datagrams must not fail for want of send buffer.
    const int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~Sender() { ::close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  int fd() const { return fd_; }

  // errno when the send fails, 0 otherwise.
  int SendTo(const UDPAddr& to, const Bytes& bytes) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    std::memcpy(&sa.sin_addr.s_addr, to.ip.data(), 4);
    const auto n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
  }

 private:
  int fd_;
};

// Time that only the test moves. Read on the loop's thread and by the rate
// limiters' flusher thread.
class FakeClock {
 public:
  static constexpr TimePoint kBase = TimePoint(1000s);

  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  // Sets the time to `sinceBase` after kBase.
  void Set(std::chrono::nanoseconds sinceBase) { ns_ = (kBase + sinceBase).time_since_epoch().count(); }
  void Advance(std::chrono::nanoseconds by) { ns_ += by.count(); }

 private:
  std::atomic<std::int64_t> ns_{kBase.time_since_epoch().count()};
};

// Runs the loop's handlers on this thread until `done` holds; false when
// `limit` passes first.
inline bool RunUntil(boost::asio::io_context& loop, const std::function<bool()>& done,
                     std::chrono::nanoseconds limit = kWait) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    loop.run_one_for(10ms);
  }
  return true;
}

// Waits, without running any loop, until a datagram is in the socket `fd`.
inline bool WaitQueued(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1;
}

// One listener and every frame handed to it, in order.
struct Feed {
  // A listener on 127.0.0.1 and a port the system picked, timed by `clock`.
  Feed(boost::asio::io_context& loop, const FakeClock& clock) {
    auto bound = ListenUDP(UDPAddr{{127, 0, 0, 1}, 0});
    if (!bound) throw std::runtime_error("cannot bind: " + bound.error().Text());
    fd = bound->conn->NativeHandle();
    // Room for every datagram a test sends before the listener reads.
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    listener = std::make_unique<UDPListener>(loop, std::move(bound->conn), bound->addr,
                                             [&clock] { return clock.Now(); });
  }
  // A listener made elsewhere (its descriptor unknown).
  explicit Feed(std::unique_ptr<UDPListener> made) : listener(std::move(made)) {}

  void Start() {
    listener->Start([this](std::span<const std::uint8_t> frame) {
      frames.emplace_back(frame.begin(), frame.end());
      if (onFrame) onFrame();
    });
  }
  UDPAddr Addr() const { return listener->GetAddr(); }

  Frames frames;
  std::function<void()> onFrame;  // called inside the sink, after the frame is kept
  int fd = -1;                    // the listener's socket, for waits; -1 when unknown
  std::unique_ptr<UDPListener> listener;
};

// A log capture, a clock, a loop and one listener on it.
struct Harness {
  Harness() : feed(loop, clock) {}

  bool Run(const std::function<bool()>& done, std::chrono::nanoseconds limit = kWait) {
    return RunUntil(loop, done, limit);
  }
  void Send(const Feed& to, const Bytes& bytes) { ASSERT_EQ(sender.SendTo(to.Addr(), bytes), 0); }
  // Sends one datagram to the (empty) socket and runs the loop until the
  // listener has taken it out: handed over or dropped.
  void SendAndTake(const Bytes& bytes) {
    Send(feed, bytes);
    ASSERT_TRUE(WaitQueued(feed.fd)) << "the datagram never reached the socket";
    ASSERT_TRUE(Run([this] { return !feed.listener->Pending(); })) << "the listener did not read the datagram";
  }

  LogCapture log;  // outlives every listener
  FakeClock clock;
  boost::asio::io_context loop;
  // run_one_for waits its slice even while no listener waits on the loop (paused).
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(loop);
  Sender sender;
  Feed feed;
};

}  // namespace kestrel::udp
