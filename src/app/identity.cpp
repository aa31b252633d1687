/*
 * Settles which train the process runs on and whether it is served, stopping at the first value
 * that cannot be read so that the caller gets one message with its cause.
 */
#include "app/identity.h"

#include <cstdlib>

#include "config/convert.h"
#include "rollingstock/rollingstock.h"

namespace kestrel::app {

// Matching is exact and case-sensitive. The transparent std::less<> lets contains() take a
// string_view without building a string.
const std::set<std::string, std::less<>> kValidTrains = {"KOLT23M", "DIVIV23", "ZURID4"};

bool IsPaaSEnv() {
  const char* value = std::getenv("PAAS_ENV");
  if (value == nullptr) return false;
  return config::ParseBool(value).value_or(false);
}

std::expected<Identity, StartupFailure> ReadIdentity() {
  auto number = rollingstock::GetRollingStockNumber();
  if (!number) return std::unexpected(StartupFailure{"Failed to get rolling stock number", number.error()});
  const bool paas = IsPaaSEnv();
  auto trainType = paas ? rollingstock::GetRollingStockRSUSubType() : rollingstock::GetRollingStockRSUTSBType();
  if (!trainType) {
    return std::unexpected(StartupFailure{
        paas ? "Cannot get rolling stock RSU sub type" : "Cannot get rolling stock RSU tsb type", trainType.error()});
  }
  return Identity{std::move(*number), std::move(*trainType)};
}

bool IsServedTrainType(std::string_view trainType) { return kValidTrains.contains(trainType); }

}  // namespace kestrel::app
