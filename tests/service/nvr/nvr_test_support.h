// Shared pieces of the NVR handler tests: a status queue, a fixed clock and
// readers for the rate counters and documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chainmonitoring/chainmonitoring.h"
#include "service/nvr/status_output.h"
#include "service/status/device_status.h"

namespace kestrel::nvr::testing {

// 2024-03-05T07:08:09.045Z, with sub-millisecond digits that must be dropped.
inline std::chrono::system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return sys_days{2024y / March / 5} + 7h + 8min + 9s + 45'999'999ns;
}
inline constexpr const char* kFixedTimestamp = "2024-03-05T07:08:09.045Z";

inline status::Clock FixedClock() {
  return [] { return FixedTime(); };
}

// The current count of the rate FromRS_NVR,<subtitle>.
inline std::uint64_t RateCount(const std::string& subtitle) {
  auto rate = chainmonitoring::Rate("FromRS_NVR", subtitle);
  return rate ? rate->GetValue() : 0;
}

// Property name to value, for documents whose names are unique.
inline std::map<std::string, std::string> ValuesByName(const status::DeviceStatus& doc) {
  std::map<std::string, std::string> out;
  for (const auto& p : doc.Device.at(0).Properties) out[std::string(p.Name)] = p.Value;
  return out;
}

inline std::string ReadTestFile(const std::string& name) {
  std::ifstream in(std::string(NVR_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A frame handler of type H on a status queue, stamping FixedTime().
template <typename H>
class HandlerTest : public ::testing::Test {
 protected:
  // Handles `frame`, which must succeed, and returns the document it put.
  status::DeviceStatus DocumentOf(const std::vector<std::uint8_t>& frame) {
    EXPECT_FALSE(handler_.Handle(frame));
    auto doc = queue_.Take();
    EXPECT_TRUE(doc.has_value());
    return doc ? *doc : status::DeviceStatus{};
  }

  status::StatusQueue queue_{4};
  H handler_{queue_, "2401", FixedClock()};
};

}  // namespace kestrel::nvr::testing
