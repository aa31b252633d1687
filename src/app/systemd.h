// Tells systemd how the service is doing when a unit with Type=notify started
// it: ready once the start-up line is out, stopping once a signal arrived,
// and alive every half watchdog period when the unit sets WatchdogSec=.
// Without NOTIFY_SOCKET in the environment every call does nothing, so the
// same binary runs anywhere.
//
//   app::NotifyReady();
//   app::StartSystemdWatchdog(wg, ctx.Token());
//   ... first signal ...
//   app::NotifyStopping();
#pragma once

#include <stop_token>

#include "async/wait_group.h"

namespace kestrel::app {

// "READY=1".
void NotifyReady();

// "STOPPING=1".
void NotifyStopping();

// When systemd asks this process for watchdog keep-alives, starts a worker
// in `wg` that sends "WATCHDOG=1" every half period until `stop`; otherwise
// starts nothing. The worker sleeps between keep-alives.
void StartSystemdWatchdog(async::WaitGroup& wg, std::stop_token stop);

}  // namespace kestrel::app
