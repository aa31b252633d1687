#include "service/nvr/offline.h"

#include <utility>

#include "logging/logging.h"

namespace kestrel::nvr {

OfflineStatusHandler::OfflineStatusHandler(status::StatusQueue& sender, std::string rollingStockNumber,
                                           status::Clock clock)
    : output_(sender, std::move(rollingStockNumber), std::move(clock)) {}

void OfflineStatusHandler::Handle() {
  std::string timestamp = output_.Timestamp();
  logging::Debugf("Generating DeviceStatus offline message for RSU {} at {}", output_.RollingStockNumber(),
                  timestamp);
  output_.Put(status::NewDeviceStatus(output_.RollingStockNumber(), std::move(timestamp), false, {}));
}

}  // namespace kestrel::nvr
