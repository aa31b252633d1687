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
//   auto keepAlive = app::StartSystemdWatchdog(wg, ctx.Token());  // an error: no thread
//   app::NotifyStatus("Receiver failing since ...");
//   ... first signal ...
//   app::NotifyStopping("Stopping");
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "async/wait_group.h"
#include "async/worker.h"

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

// When systemd asks this process for watchdog keep-alives, starts a worker
// in `wg` that sends "WATCHDOG=1" every half period until `stop`; otherwise
// starts nothing. systemd asks with a usable NOTIFY_SOCKET, WATCHDOG_USEC set
// to a positive number of microseconds and WATCHDOG_PID, when set, equal to
// this process's id. The environment is read here, once: the worker sleeps
// between keep-alives and reads nothing but its stop.
// The caller owns the worker's thread (none when nothing was started). Fails
// with async::ErrThreadStart when the worker is due but no thread can be had.
[[nodiscard]] Result<async::Worker> StartSystemdWatchdog(async::WaitGroup& wg, std::stop_token stop);

}  // namespace kestrel::app
