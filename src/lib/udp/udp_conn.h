// UDP addresses and the socket seam of the UDP listener.
//
//   auto addr = ResolveUDPAddr("0.0.0.0:5000");          // IPv4 only
//   auto conn = ListenUDP(*addr);                           // or ListenMulticastUDP
//   (*conn)->SetReadDeadline(steady_clock::now() + 5s);
//   auto got = (*conn)->ReadFromUDP(buffer);                // ErrReadTimeout when it passes
//
// `UdpConn` is the narrow interface through which a listener uses its socket,
// so tests can feed a listener without the network. One thread reads; any
// thread may Interrupt or ask Readable until Close.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace kestrel::udp {

// An IPv4 address and a port.
struct UDPAddr {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  // Dotted-quad text of the IP address ("239.1.2.3").
  std::string IPString() const;
  // "<ip>:<port>".
  std::string String() const;
  // True for 224.0.0.0/4.
  bool IsMulticast() const noexcept { return (ip[0] & 0xF0) == 0xE0; }

  friend bool operator==(const UDPAddr&, const UDPAddr&) = default;
};

// Resolves "host:port" (host may be empty: all interfaces; port a number up
// to 65535 or a service name) to an IPv4 address.
Result<UDPAddr> ResolveUDPAddr(std::string_view address);

// The read deadline passed. A read that ends so is normal operation.
extern const Error ErrReadTimeout;
// The read was woken by Interrupt.
extern const Error ErrReadInterrupted;

// No deadline: a read waits until a datagram arrives or it is interrupted.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline =
    std::chrono::steady_clock::time_point::max();

// One datagram read into the caller's buffer.
struct Datagram {
  std::size_t size = 0;  // bytes placed in the buffer (never more than its length)
  UDPAddr from;          // the sender
};

class UdpConn {
 public:
  virtual ~UdpConn() = default;

  // Closes the socket; reads afterwards fail.
  virtual Error Close() = 0;

  // The socket's descriptor, for an event loop's readiness waits; -1 once
  // closed.
  virtual int NativeHandle() const noexcept = 0;

  // Reads one datagram into `buffer`. A datagram longer than the buffer is
  // cut to the buffer's length without error. Fails with ErrReadTimeout once
  // the read deadline has passed and with ErrReadInterrupted after Interrupt.
  virtual Result<Datagram> ReadFromUDP(std::span<std::uint8_t> buffer) = 0;

  // Waits as ReadFromUDP does, with the same failures, until a datagram can
  // be read, and leaves it in the socket: the next ReadFromUDP takes it.
  virtual Error WaitReadable() = 0;

  // True when a datagram is in the socket now; never waits. Safe from any
  // thread while the connection is open; must not race with Close.
  virtual bool Readable() noexcept = 0;

  // Bounds every following read (steady clock); kNoDeadline removes the bound.
  virtual Error SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;

  // Wakes a pending read and makes every later read fail at once with
  // ErrReadInterrupted. Safe from any thread while the connection is open;
  // must not race with Close.
  virtual void Interrupt() noexcept = 0;
};

// An open socket and the address it is bound to (with the port the system
// picked when port 0 was asked for).
struct BoundConn {
  std::unique_ptr<UdpConn> conn;
  UDPAddr addr;
};

// A UDP socket bound to `addr`. Fails when the port is in use.
Result<BoundConn> ListenUDP(const UDPAddr& addr);

// A UDP socket bound to the multicast group `group` and its port, joined on
// the interface that the system assigns, with address reuse on and the
// loop-back of this socket's own multicast sends off.
Result<BoundConn> ListenMulticastUDP(const UDPAddr& group);

}  // namespace kestrel::udp
