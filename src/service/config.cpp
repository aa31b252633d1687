/*
 * Converts configured whole seconds to nanosecond durations and checks the port and address
 * settings. Both spans go through one saturating conversion. Validate tests the port first, then
 * the address, which passes when empty, an IP literal or a host name; the first failure is the one
 * returned.
 */
#include "service/config.h"

#include <arpa/inet.h>

#include <limits>
#include <string_view>

namespace kestrel::service {
namespace {

std::chrono::nanoseconds secondsToSpan(int64_t seconds) {
  using std::chrono::nanoseconds;
  // The most whole seconds that fit in 64-bit nanoseconds, 9223372036. One more would overflow in
  // the conversion below, so 9223372037 yields the maximum instead.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit) return nanoseconds::max();
  if (seconds < -kLimit) return nanoseconds::min();
  return std::chrono::seconds(seconds);
}

bool isIpLiteral(const std::string& text) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// RFC 1123: dot-separated labels of ASCII letters, digits and inner "-",
// each 1 to 63 bytes, 253 bytes at most; a trailing dot is allowed. The last
// label is not all digits, so a mistyped IPv4 address (10.0.0.256) is no name.
bool isHostName(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole text is the last label.
  const std::string_view last = text.substr(text.rfind('.') + 1);
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return false;
  while (!text.empty()) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    // A dot with nothing after it, as in "a.." once its final dot is cut, would otherwise end the
    // loop and pass.
    if (dot != std::string_view::npos && text.empty()) return false;
  }
  return true;
}

}  // namespace

std::chrono::nanoseconds Config::TimeoutSpan() const { return secondsToSpan(Timeout); }

std::chrono::nanoseconds Config::HoldDownSpan() const { return secondsToSpan(HoldDown); }

Error Config::Validate() const {
  if (Service.Port < 1) return Error::New("serivce port required");
  const std::string& address = Service.Address;
  if (!address.empty() && !isIpLiteral(address) && !isHostName(address)) {
    return Error::New("service address \"" + address + "\" is neither an IP address nor a host name");
  }
  return {};
}

}  // namespace kestrel::service
