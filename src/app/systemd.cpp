#include "app/systemd.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "async/worker.h"
#include "logging/logging.h"

namespace kestrel::app {
namespace {

void Notify(const char* state) {
  // 0: no one listens (not started by systemd); < 0: the socket is gone,
  // which systemd itself would notice first.
  if (const int rc = sd_notify(0, state); rc < 0) {
    logging::Debugf("Cannot notify systemd of {}: error {}", state, -rc);
  }
}

}  // namespace

void NotifyReady() { Notify("READY=1"); }

void NotifyStopping() { Notify("STOPPING=1"); }

void StartSystemdWatchdog(async::WaitGroup& wg, std::stop_token stop) {
  // sd_watchdog_enabled reads only WATCHDOG_USEC and WATCHDOG_PID: without
  // a socket to send to there is nobody to keep alive.
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  const auto period = std::chrono::microseconds(usec) / 2;
  logging::Debugf("Sending systemd watchdog keep-alives every {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
  async::StartWorker(wg, [period, stop] {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      Notify("WATCHDOG=1");
      // Nothing notifies `wake`: the wait ends with the period or the stop.
      wake.wait_for(lock, stop, period, [] { return false; });
    }
  });
}

}  // namespace kestrel::app
