// UDP addresses and the socket seam of the UDP listener.
//
//   auto addr = ResolveUDPAddr("0.0.0.0:5000");          // IPv4 only
//   auto bound = ListenUDP(*addr);                          // or ListenMulticastUDP
//   udp::UDPListener listener(loop, std::move(bound->conn), bound->addr);
//
// `UdpConn` is the narrow interface through which a listener owns its
// socket: the descriptor its loop reads, a look whether a datagram waits,
// and the close.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

class UdpConn {
 public:
  virtual ~UdpConn() = default;

  // Closes the socket.
  virtual Error Close() = 0;

  // The socket's descriptor, for an event loop's readiness waits; -1 once
  // closed.
  virtual int NativeHandle() const noexcept = 0;

  // True when a datagram is in the socket now; never waits. Must not race
  // with Close.
  virtual bool Readable() noexcept = 0;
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
