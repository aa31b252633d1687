#include "app/systemd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "logging/logging.h"
#include "posix/unique_fd.h"

// The notify protocol is small enough to speak directly: one datagram per
// state, sent to the AF_UNIX socket named by NOTIFY_SOCKET. systemd takes the
// sender's credentials from the socket itself, so nothing else goes with it.

namespace kestrel::app {
namespace {

// Where NOTIFY_SOCKET points, ready for sendto.
struct NotifyAddress {
  sockaddr_un addr{};
  socklen_t size = 0;
};

// "/run/systemd/notify" names a socket file; "@name" a socket in the abstract
// namespace, whose address is a NUL byte and the name's bytes, nothing after.
// Anything else (empty, relative, longer than sun_path holds) names nothing.
std::optional<NotifyAddress> parseNotifyAddress(std::string_view text) {
  NotifyAddress a;
  a.addr.sun_family = AF_UNIX;
  const auto base = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path));
  if (text.starts_with('/')) {
    if (text.size() >= sizeof a.addr.sun_path) return std::nullopt;  // no room for the NUL
    std::memcpy(a.addr.sun_path, text.data(), text.size());
    a.size = base + static_cast<socklen_t>(text.size()) + 1;
    return a;
  }
  if (text.starts_with('@') && text.size() > 1) {
    if (text.size() > sizeof a.addr.sun_path) return std::nullopt;
    std::memcpy(a.addr.sun_path + 1, text.data() + 1, text.size() - 1);  // sun_path[0] stays 0
    a.size = base + static_cast<socklen_t>(text.size());
    return a;
  }
  return std::nullopt;
}

// Sends `state` as one datagram, with descriptor `passFd` when it is not
// -1; 0 or the errno of the failure. MSG_DONTWAIT: a manager that does not
// read its socket costs a lost notification, never a waiting thread.
// MSG_NOSIGNAL: a manager gone away must not stop the process with SIGPIPE.
int sendTo(const NotifyAddress& to, std::string_view state, int passFd = -1) {
  const posix::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno;
  iovec data{.iov_base = const_cast<char*>(state.data()), .iov_len = state.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_un*>(&to.addr);
  message.msg_namelen = to.size;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
  }
  if (::sendmsg(fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return errno;
  return 0;
}

// A failure means the socket is gone or was never usable, which systemd
// itself would notice first: it is only worth a debug line.
void sendState(const std::optional<NotifyAddress>& to, std::string_view state, int passFd = -1) {
  if (const int err = to ? sendTo(*to, state, passFd) : EINVAL; err != 0) {
    logging::Debugf("Cannot notify systemd of {}: error {}", StatusLine(state), err);
  }
}

// Where NOTIFY_SOCKET points: nullopt when it is unset (not started by
// systemd), an empty address when it names nothing usable (which sendState
// reports).
std::optional<std::optional<NotifyAddress>> notifyAddress() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr) return std::nullopt;
  return parseNotifyAddress(socket);
}

void notify(std::string_view state) {
  if (const auto to = notifyAddress()) sendState(*to, state);
}

// A whole positive decimal number: no sign, no spaces, nothing after it.
template <typename Int>
std::optional<Int> parsePositive(std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The watchdog period systemd asks of this process, if it asks for one:
// WATCHDOG_USEC, and WATCHDOG_PID when set must be this process (a child
// that inherited the environment is not the one being watched).
std::optional<std::chrono::microseconds> watchdogPeriod() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return std::nullopt;
  // A period the steady clock cannot count to never expires: no watchdog.
  constexpr auto kMax =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::duration::max());
  const auto period = parsePositive<int64_t>(usec);
  if (!period || *period > kMax.count()) return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
    if (parsePositive<pid_t>(pid) != ::getpid()) return std::nullopt;
  }
  return std::chrono::microseconds(*period);
}

}  // namespace

std::string StatusLine(std::string_view status) {
  std::string line(status);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  return line;
}

void NotifyReady(std::string_view status) { notify("READY=1\nSTATUS=" + StatusLine(status)); }

void NotifyStatus(std::string_view status) { notify("STATUS=" + StatusLine(status)); }

void NotifyStopping(std::string_view status) { notify("STOPPING=1\nSTATUS=" + StatusLine(status)); }

void NotifyBarrier(std::chrono::milliseconds timeout) {
  const auto to = notifyAddress();
  if (!to) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const posix::UniqueFd readEnd(ends[0]);
  {
    // systemd closes the write end it was given once it has handled every
    // notification before it; with this process's copy closed too, the read
    // end then sees the hang-up.
    const posix::UniqueFd writeEnd(ends[1]);
    sendState(*to, "BARRIER=1", writeEnd.get());
  }
  pollfd p{.fd = readEnd.get(), .events = 0, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n >= 0 || errno != EINTR) break;
  }
}

std::optional<SystemdKeepAlive> SystemdKeepAlive::FromEnvironment() {
  // Without a socket to send to there is nobody to keep alive.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr) return std::nullopt;
  const auto period = watchdogPeriod();
  if (!period) return std::nullopt;
  const auto to = parseNotifyAddress(socket);
  if (!to) {
    logging::Debugf("Not sending systemd watchdog keep-alives: NOTIFY_SOCKET \"{}\" names no socket", socket);
    return std::nullopt;
  }
  const auto half = *period / 2;
  logging::Debugf("Sending systemd watchdog keep-alives every {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(half).count());
  return SystemdKeepAlive(std::make_shared<const NotifyAddress>(*to), half);
}

void SystemdKeepAlive::Send() const { sendState(*static_cast<const NotifyAddress*>(to_.get()), "WATCHDOG=1"); }

}  // namespace kestrel::app
