#include "service/config.h"

#include <limits>

namespace kestrel::service {
namespace {

std::chrono::nanoseconds secondsToSpan(int64_t seconds) {
  using std::chrono::nanoseconds;
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit) return nanoseconds::max();
  if (seconds < -kLimit) return nanoseconds::min();
  return std::chrono::seconds(seconds);
}

}  // namespace

std::chrono::nanoseconds Config::TimeoutSpan() const { return secondsToSpan(Timeout); }

std::chrono::nanoseconds Config::HoldDownSpan() const { return secondsToSpan(HoldDown); }

Error Config::Validate() const {
  if (Service.Port < 1) return Error::New("serivce port required");
  return {};
}

}  // namespace kestrel::service
