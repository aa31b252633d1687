/*
 * Reports a silent feed by queueing a status document marked unavailable, with an empty property
 * list, on each call.
 */
#include "service/nvr/offline.h"

#include <utility>

#include "logging/logging.h"

namespace kestrel::nvr {

OfflineStatusHandler::OfflineStatusHandler(status::StatusQueue& sender, std::string rollingStockNumber,
                                           status::Clock clock)
    : output_(sender, std::move(rollingStockNumber), std::move(clock)) {}

void OfflineStatusHandler::Handle() {
  // Read once, so that the log line and the document carry the same time.
  const status::StatusTime timestamp = output_.Timestamp();
  logging::Debugf("Generating DeviceStatus offline message for RSU {} at {}", output_.RollingStockNumber(),
                  timestamp.View());
  output_.Put(status::NewDeviceStatus(output_.RollingStockNumber(), timestamp, false, {}));
}

}  // namespace kestrel::nvr
