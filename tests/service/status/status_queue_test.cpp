#include "service/status/status_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel::status {
namespace {

DeviceStatus Doc(int n) { return NewDeviceStatus(std::to_string(n), "2024-03-05T07:08:09.045Z", true, {}); }

std::string Taken(StatusQueue& q) {
  auto doc = q.Take();
  return doc ? doc->Header.RollingStockNumber : "none";
}

// Beyond its capacity a document waits, in order, and its producer hears
// when it is admitted: by the Take that makes room, not before.
TEST(StatusQueueTest, BeyondCapacityDocumentsWaitInOrderAndTheirProducersHearWhenAdmitted) {
  StatusQueue q(2);
  int puts = 0;
  q.OnPut([&] { ++puts; });
  std::vector<int> admitted;
  for (int n = 1; n <= 5; ++n) {
    q.Put(Doc(n));
    if (q.Waiting() > 0) q.WhenLastAdmitted([&admitted, n] { admitted.push_back(n); });
  }
  EXPECT_EQ(puts, 5);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Waiting(), 3u);
  EXPECT_TRUE(admitted.empty());

  EXPECT_EQ(Taken(q), "1");
  EXPECT_EQ(admitted, (std::vector<int>{3}));
  EXPECT_EQ(q.Size(), 2u) << "the queue never holds more than its capacity";
  for (const char* expected : {"2", "3", "4", "5", "none"}) EXPECT_EQ(Taken(q), expected);
  EXPECT_EQ(admitted, (std::vector<int>{3, 4, 5}));
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Waiting(), 0u);

  q.Put(Doc(6));
  q.Put(Doc(7));
  q.Put(Doc(8));
  q.Clear();
  EXPECT_EQ(Taken(q), "none") << "Clear drops the queued and the waiting documents";
  EXPECT_EQ(q.Waiting(), 0u);
}

}  // namespace
}  // namespace kestrel::status
