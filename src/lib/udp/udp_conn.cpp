/*
 * Resolves IPv4 addresses and opens bound UDP sockets, plain or joined to a multicast group. Both
 * listen functions share openSocket, which creates the socket, runs one step, binds, runs a second
 * step and reads back the bound address. Until then a UniqueFd holds the descriptor, so an early
 * return closes it; afterwards a SocketConn owns it. Ports are in host byte order in UDPAddr and
 * are converted only to and from sockaddr_in.
 */
#include "udp/udp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "posix/unique_fd.h"

namespace kestrel::udp {

std::string UDPAddr::IPString() const { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

std::string UDPAddr::String() const { return fmt::format("{}:{}", IPString(), port); }

namespace {

sockaddr_in toSockaddr(const UDPAddr& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr.port);
  // The four bytes are already in network order, first octet first, so they are copied without a
  // swap.
  std::memcpy(&sa.sin_addr.s_addr, addr.ip.data(), 4);
  return sa;
}

UDPAddr fromSockaddr(const sockaddr_in& sa) {
  UDPAddr addr;
  std::memcpy(addr.ip.data(), &sa.sin_addr.s_addr, 4);
  addr.port = ntohs(sa.sin_port);
  return addr;
}

// A bound datagram socket; the event loop reads it.
class SocketConn final : public UdpConn {
 public:
  explicit SocketConn(int sock) : sock_(sock) {}
  ~SocketConn() override { Close(); }

  Error Close() override {
    if (sock_ < 0) return Error::FromErrno("close", EBADF);
    const int rc = ::close(sock_);
    const int err = errno;
    // Forgotten even when close fails: Linux frees the number anyway, and a second close could hit
    // a descriptor opened since. A later Close, the destructor's included, stops at the test
    // above.
    sock_ = -1;
    return rc == 0 ? Error() : Error::FromErrno("close", err);
  }

  int NativeHandle() const noexcept override { return sock_; }

  bool Readable() noexcept override {
    pollfd fd = {sock_, POLLIN, 0};
    // poll also returns 1 for an error condition alone, so POLLIN is tested separately.
    return sock_ >= 0 && ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
  }

 private:
  int sock_;
};

Error setIntOption(int fd, int level, int name, int value, std::string_view step) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Error::FromErrno(step);
  return {};
}

// Opens a socket and runs the option steps before and after the bind.
template <typename BeforeBind, typename AfterBind>
Result<BoundConn> openSocket(const UDPAddr& addr, BeforeBind beforeBind, AfterBind afterBind) {
  posix::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected(Error::FromErrno("socket"));
  if (Error err = beforeBind(sock.get())) return std::unexpected(err);
  const sockaddr_in sa = toSockaddr(addr);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(Error::FromErrno("bind"));
  }
  if (Error err = afterBind(sock.get())) return std::unexpected(err);

  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return std::unexpected(Error::FromErrno("getsockname"));
  }
  BoundConn out;
  out.conn = std::make_unique<SocketConn>(sock.release());
  out.addr = fromSockaddr(bound);
  return out;
}

}  // namespace

Result<UDPAddr> ResolveUDPAddr(std::string_view address) {
  // The last colon splits host from port, so ":5000" gives an empty host and "5000".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(Error::New(fmt::format("address {}: missing port in address", address)));
  }
  const std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));

  // getaddrinfo takes numbers above 65535 modulo 2^16: check numbers here.
  const bool numeric = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (numeric) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // 70000 fits an unsigned but fails the range test; a number too long for an unsigned fails
    // through ec.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected(Error::New(fmt::format("address {}: invalid port", address)));
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  // AI_PASSIVE makes a null host resolve to the wildcard address, and AI_NUMERICSERV avoids a
  // service-name lookup.
  hints.ai_flags = AI_PASSIVE | (numeric ? AI_NUMERICSERV : 0);
  addrinfo* found = nullptr;
  // An empty port becomes "0", as getaddrinfo refuses a call where host and service are both null.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                               &hints, &found);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected(Error::New(fmt::format("lookup {}: {}", address, why)));
  }
  // Only the first result is used, and the AF_INET hint is what makes the cast to sockaddr_in
  // valid. The address is copied out before the list is freed.
  UDPAddr addr = fromSockaddr(*reinterpret_cast<const sockaddr_in*>(found->ai_addr));
  ::freeaddrinfo(found);
  return addr;
}

Result<BoundConn> ListenUDP(const UDPAddr& addr) {
  auto none = [](int) { return Error(); };
  return openSocket(addr, none, none);
}

Result<BoundConn> ListenMulticastUDP(const UDPAddr& group) {
  // SO_REUSEADDR has to be set before the bind to let several sockets share the group's port.
  // Binding to the group address itself keeps out datagrams sent to other addresses on that port.
  return openSocket(
      group,
      [](int fd) { return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR"); },
      [&group](int fd) {
        ip_mreq mreq{};
        std::memcpy(&mreq.imr_multiaddr.s_addr, group.ip.data(), 4);
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);  // the system picks the interface
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
          return Error::FromErrno("setsockopt IP_ADD_MEMBERSHIP");
        }
        return setIntOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0, "setsockopt IP_MULTICAST_LOOP");
      });
}

}  // namespace kestrel::udp
