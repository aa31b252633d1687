/*
 * Checks that a time-out on either NVR feed reports the same thing: a CCTV device that is
 * unavailable and has no properties.
 */
#include "service/nvr/offline.h"

#include <gtest/gtest.h>

#include <memory>

#include "nvr_test_support.h"
#include "service/status/json.h"

namespace kestrel::nvr {
namespace {

TEST(OfflineHandlers, BothFeedsPutTheSameOfflineDocument) {
  status::StatusQueue queue(4);
  auto diag = DiagTimeoutHandler(queue, "2401", testing::FixedClock());
  auto swv = SwvTimeoutHandler(queue, "2401", testing::FixedClock());
  const char* want =
      R"({"TSB-Header":{"rollingStockNumber":"2401","timeOfGeneration":"2024-03-05T07:08:09.045Z"},)"
      R"("Device":[{"deviceIdentification":"CCTV","deviceIsAvailable":false,"DeviceProperty":[]}]})";
  // A braced list needs one element type, hence the casts to the shared base.
  for (FrameTimeoutHandler* h : {static_cast<FrameTimeoutHandler*>(&diag), static_cast<FrameTimeoutHandler*>(&swv)}) {
    h->Handle();
    // Taking the document leaves the queue empty for the other handler's round.
    auto doc = queue.Take();
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(status::ToJson(*doc), want);
  }
}

}  // namespace
}  // namespace kestrel::nvr
