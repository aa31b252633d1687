#include "app/systemd.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include "async/worker.h"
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

// Sends `state` as one datagram; 0 or the errno of the failure.
int sendTo(const NotifyAddress& to, std::string_view state) {
  const posix::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno;
  // MSG_NOSIGNAL: a manager gone away must not stop the process with SIGPIPE.
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.addr),
               to.size) < 0) {
    return errno;
  }
  return 0;
}

// A failure means the socket is gone or was never usable, which systemd
// itself would notice first: it is only worth a debug line.
void sendState(const std::optional<NotifyAddress>& to, const char* state) {
  if (const int err = to ? sendTo(*to, state) : EINVAL; err != 0) {
    logging::Debugf("Cannot notify systemd of {}: error {}", state, err);
  }
}

void notify(const char* state) {
  // Unset: no one listens (not started by systemd).
  if (const char* socket = std::getenv("NOTIFY_SOCKET"); socket != nullptr) sendState(parseNotifyAddress(socket), state);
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

void NotifyReady() { notify("READY=1"); }

void NotifyStopping() { notify("STOPPING=1"); }

Result<async::Worker> StartSystemdWatchdog(async::WaitGroup& wg, std::stop_token stop) {
  // Without a socket to send to there is nobody to keep alive.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr) return async::Worker();
  const auto period = watchdogPeriod();
  if (!period) return async::Worker();
  const auto to = parseNotifyAddress(socket);
  if (!to) {
    logging::Debugf("Not sending systemd watchdog keep-alives: NOTIFY_SOCKET \"{}\" names no socket", socket);
    return async::Worker();
  }
  const auto half = *period / 2;
  logging::Debugf("Sending systemd watchdog keep-alives every {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(half).count());
  // The address is read once here: the worker never reads the environment.
  return async::Worker::Start(wg, [to, half, stop] {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      sendState(to, "WATCHDOG=1");
      // Nothing notifies `wake`: the wait ends with the period or the stop.
      wake.wait_for(lock, stop, half, [] { return false; });
    }
  });
}

}  // namespace kestrel::app
