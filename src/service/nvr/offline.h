// The time-out handlers of the two NVR feeds: when a feed falls silent they
// report the recorder offline with a document whose one device "CCTV" is
// unavailable and has no properties. Both feeds' documents are identical.
// Each runs on its feed's watchdog loop worker; they remember nothing
// between calls, and count no metric.
#pragma once

#include <cstdint>
#include <string>

#include "service/nvr/status_output.h"
#include "service/nvr/watchdog.h"
#include "service/status/device_status.h"

namespace kestrel::nvr {

// The offline document, stamped with the current time.
class OfflineStatusHandler : public FrameTimeoutHandler {
 public:
  // `sender` must outlive the handler.
  OfflineStatusHandler(status::StatusQueue& sender, std::string rollingStockNumber,
                       status::Clock clock = status::SystemClock());
  // Puts one offline document on the status queue.
  void Handle() override;
  // Offline documents made so far.
  std::uint64_t Documents() const noexcept { return output_.Documents(); }

 private:
  StatusOutput output_;
};

class DiagTimeoutHandler final : public OfflineStatusHandler {
 public:
  using OfflineStatusHandler::OfflineStatusHandler;
};

class SwvTimeoutHandler final : public OfflineStatusHandler {
 public:
  using OfflineStatusHandler::OfflineStatusHandler;
};

}  // namespace kestrel::nvr
