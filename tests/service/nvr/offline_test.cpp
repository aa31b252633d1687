#include "service/nvr/offline.h"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>

#include "async/worker.h"
#include "nvr_test_support.h"
#include "service/status/json.h"

namespace kestrel::nvr {
namespace {

TEST(OfflineHandlers, BothFeedsPutTheSameOfflineDocument) {
  status::StatusQueue queue(4);
  std::stop_source stop;
  auto diag = DiagTimeoutHandler(queue, "2401", stop.get_token(), testing::FixedClock());
  auto swv = SwvTimeoutHandler(queue, "2401", stop.get_token(), testing::FixedClock());
  const char* want =
      R"({"TSB-Header":{"rollingStockNumber":"2401","timeOfGeneration":"2024-03-05T07:08:09.045Z"},)"
      R"("Device":[{"deviceIdentification":"CCTV","deviceIsAvailable":false,"DeviceProperty":[]}]})";
  for (FrameTimeoutHandler* h : {static_cast<FrameTimeoutHandler*>(&diag), static_cast<FrameTimeoutHandler*>(&swv)}) {
    h->Handle();
    auto doc = queue.TryTake();
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(status::ToJson(*doc), want);
  }
}

// At shutdown nobody takes from the status queue any more: a put onto a full
// queue must give up once the workers are cancelled.
TEST(OfflineHandlers, PutOnFullQueueGivesUpOnCancellation) {
  status::StatusQueue queue(1);
  std::stop_source stop;
  auto handler = DiagTimeoutHandler(queue, "2401", stop.get_token());
  handler.Handle();  // fills the queue
  async::WaitGroup done;
  async::Worker worker(done, [&] { handler.Handle(); });
  EXPECT_FALSE(done.WaitFor(std::chrono::milliseconds(50)));  // blocked on the full queue
  stop.request_stop();
  EXPECT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(queue.Size(), 1U);
}

}  // namespace
}  // namespace kestrel::nvr
