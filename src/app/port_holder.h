// Which process holds a local port: read from /proc, for -check-config's
// "in use by a running kestrel" (an operator checks a live system, where the
// service's own ports are taken by the service).
//
//   if (auto holder = FindPortHolder(Transport::kUdp, 50001)) ...holder->pid, holder->name
//
// The sockets bound to the port come from /proc/net/{udp,udp6} (or the
// listening ones of tcp, tcp6); their holder is the process with a
// descriptor on one of them. A process whose descriptors cannot be read
// (another user's, or one in a user namespace of its own, as a sandboxed
// service is) counts as the holder when it runs as the socket's owner and no
// readable process holds the socket.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::app {

enum class Transport { kUdp, kTcp };

struct PortHolder {
  pid_t pid = 0;
  std::string name;  // the process's command name (/proc/<pid>/comm)
  bool operator==(const PortHolder&) const = default;
};

// The process holding local `port`, other than `self`; nullopt when none is
// found. `procRoot` is the proc file system's mount point.
std::optional<PortHolder> FindPortHolder(Transport transport, std::uint16_t port, const std::string& procRoot = "/proc",
                                         pid_t self = ::getpid());

}  // namespace kestrel::app
