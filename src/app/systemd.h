// Tells systemd how the service is doing when a unit with Type=notify started
// it: ready once the start-up line is out, with a status line that
// `systemctl status` shows; a new status line when the service's state
// changes (app/service_status.h); stopping once a signal arrived; and alive
// every half watchdog period when the unit sets WatchdogSec=.
// Without NOTIFY_SOCKET in the environment every call does nothing, so the
// same binary runs anywhere. NOTIFY_SOCKET is a socket file ("/run/...") or a
// name in the abstract namespace ("@name"); any other value is treated as
// nobody listening. Each call sends one datagram and never waits for the
// receiving end (MSG_DONTWAIT), so any thread may call it. A notification
// that cannot be sent is logged at debug level and otherwise ignored: none
// of these calls reports a failure.
//
//   app::NotifyReady("Forwarding NVR frames to http://receiver/status");
//   if (auto keepAlive = app::SystemdKeepAlive::FromEnvironment()) ...keepAlive->Send() every Interval()...
//   app::NotifyStatus("Receiver failing since ...");
//   ... first signal ...
//   app::NotifyStopping("Stopping");
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::app {

// A status line as systemd takes it: one line, so each line feed becomes a
// space.
std::string StatusLine(std::string_view status);

// "READY=1" and "STATUS=<status>", in one datagram.
void NotifyReady(std::string_view status);

// "STATUS=<status>".
void NotifyStatus(std::string_view status);

// "STOPPING=1" and "STATUS=<status>", in one datagram.
void NotifyStopping(std::string_view status);

// For a process that ends right after notifying: waits, at most `timeout`,
// until systemd has handled every notification sent before ("BARRIER=1"
// with a descriptor that systemd closes, sd_notify_barrier(3)), so that it
// sees READY=1 before it sees the process end.
void NotifyBarrier(std::chrono::milliseconds timeout);

// The keep-alives systemd asks of this process: "WATCHDOG=1" every half
// period. systemd asks with a usable NOTIFY_SOCKET, WATCHDOG_USEC set to a
// positive number of microseconds and WATCHDOG_PID, when set, equal to this
// process's id. The event loop sends them from a timer, so a loop that is
// stuck stops them and systemd sees it.
class SystemdKeepAlive {
 public:
  // Reads the environment once; empty when systemd asks for no keep-alive.
  static std::optional<SystemdKeepAlive> FromEnvironment();

  // How often to send: half the watchdog period.
  std::chrono::nanoseconds Interval() const noexcept { return interval_; }
  // Sends one "WATCHDOG=1"; never waits.
  void Send() const;

 private:
  SystemdKeepAlive(std::shared_ptr<const void> to, std::chrono::nanoseconds interval)
      : to_(std::move(to)), interval_(interval) {}

  std::shared_ptr<const void> to_;  // the socket's address, read once
  std::chrono::nanoseconds interval_;
};

}  // namespace kestrel::app
