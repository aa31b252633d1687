// Tells systemd how the service is doing when a unit with Type=notify started
// it: ready once the start-up line is out, stopping once a signal arrived,
// and alive every half watchdog period when the unit sets WatchdogSec=.
// Without NOTIFY_SOCKET in the environment every call does nothing, so the
// same binary runs anywhere. NOTIFY_SOCKET is a socket file ("/run/...") or a
// name in the abstract namespace ("@name"); any other value is treated as
// nobody listening. A notification that cannot be sent is logged at debug
// level and otherwise ignored: none of these calls reports a failure.
//
//   app::NotifyReady();
//   auto keepAlive = app::StartSystemdWatchdog(wg, ctx.Token());  // an error: no thread
//   ... first signal ...
//   app::NotifyStopping();
#pragma once

#include <stop_token>

#include "async/wait_group.h"
#include "async/worker.h"

namespace kestrel::app {

// "READY=1".
void NotifyReady();

// "STOPPING=1".
void NotifyStopping();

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
