/*
 * Finds the process that holds a port by joining two views of the proc file system. The socket
 * tables give the inodes and owners of the sockets bound to the port; the walk over the processes
 * then looks for a descriptor that links to one of those inodes. A match is proof and ends the
 * walk, while a process whose descriptors cannot be read is at best a fallback. The result is a
 * snapshot: processes may come and go during the walk.
 */
#include "app/port_holder.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace kestrel::app {
namespace {

constexpr std::string_view kKestrel = "kestrel";

struct BoundSocket {
  // Kept as text because it is only ever compared with the text of a descriptor's link.
  std::string inode;
  uid_t owner = 0;
};

// The sockets of /proc/net/<table> bound to `port` in `state` (07: an
// unconnected UDP socket, 0A: a listening TCP one).
void collectSockets(const std::string& path, std::uint16_t port, std::string_view state,
                    std::vector<BoundSocket>& out) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    // The fields are split at white space and the inode is the tenth; a shorter line is skipped.
    if (!(fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    // The port follows the last colon in hexadecimal: "0100007F:1F90" is port 8080.
    const std::size_t colon = local.rfind(':');
    if (colon == std::string::npos || st != state) continue;
    unsigned localPort = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    if (std::from_chars(first, last, localPort, 16).ptr != last || localPort != port) continue;
    uid_t owner = 0;
    std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    // An inode of 0 stands for no open socket file, so no descriptor could match it.
    if (inode != "0") out.push_back({inode, owner});
  }
}

std::string commandName(const std::string& processDir) {
  std::ifstream comm(processDir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool isProcessId(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Whether the process holds one of `sockets`: true or false, or nullopt
// when its descriptors cannot be read.
std::optional<bool> holdsOne(const std::string& processDir, const std::vector<BoundSocket>& sockets) {
  const std::string fdDir = processDir + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return std::nullopt;
  bool found = false;
  bool unreadable = false;
  while (dirent* entry = ::readdir(dir)) {
    if (!isProcessId(entry->d_name)) continue;  // descriptors are numbers too
    char target[64];
    // readlink adds no terminating zero, hence the length in the view below. A longer target is
    // cut at 63 bytes and cannot match, as "socket:[" with a 20-digit inode and "]" takes 29.
    const ssize_t n = ::readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // A sandboxed service's descriptors may be listed but not followed.
    if (n < 0 && (errno == EACCES || errno == EPERM)) unreadable = true;
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    for (const BoundSocket& socket : sockets) {
      if (link == "socket:[" + socket.inode + "]") found = true;
    }
    if (found) break;
  }
  ::closedir(dir);
  // A link that could not be read matters only without a match: the answer is then unknown rather
  // than no.
  if (!found && unreadable) return std::nullopt;
  return found;
}

}  // namespace

std::optional<PortHolder> FindPortHolder(Transport transport, std::uint16_t port, const std::string& procRoot,
                                         pid_t self) {
  std::vector<BoundSocket> sockets;
  const bool udp = transport == Transport::kUdp;
  // Reads the IPv4 and IPv6 tables, as a socket bound in either can hold the port.
  for (const std::string_view version : {"", "6"}) {
    collectSockets(fmt::format("{}/net/{}{}", procRoot, udp ? "udp" : "tcp", version), port, udp ? "07" : "0A",
                   sockets);
  }
  if (sockets.empty()) return std::nullopt;

  DIR* proc = ::opendir(procRoot.c_str());
  if (proc == nullptr) return std::nullopt;
  std::optional<PortHolder> found;
  std::optional<PortHolder> unreadableOwner;
  while (dirent* entry = ::readdir(proc)) {
    if (!isProcessId(entry->d_name)) continue;
    pid_t pid = 0;
    std::from_chars(entry->d_name, entry->d_name + std::char_traits<char>::length(entry->d_name), pid);
    // The caller's own sockets are never reported as the holder.
    if (pid == self) continue;
    const std::string processDir = procRoot + "/" + entry->d_name;
    const std::optional<bool> holds = holdsOne(processDir, sockets);
    if (holds == true) {
      found = PortHolder{pid, commandName(processDir)};
      break;
    }
    // Unreadable: only a kestrel running as the socket's owner is taken
    // for its holder; any other guess could name the wrong process.
    if (holds || unreadableOwner || commandName(processDir) != kKestrel) continue;
    // The directory's owner stands for the user the process runs as; a process that has ended
    // meanwhile fails here and is skipped.
    struct stat st {};
    if (::stat(processDir.c_str(), &st) != 0) continue;
    for (const BoundSocket& socket : sockets) {
      if (socket.owner == st.st_uid) unreadableOwner = PortHolder{pid, std::string(kKestrel)};
    }
  }
  ::closedir(proc);
  // A proven holder wins even when a fallback was noted earlier in the walk.
  return found ? found : unreadableOwner;
}

}  // namespace kestrel::app
