#include "async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "async/context.h"

namespace kestrel::async {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, RendezvousPutReturnsOnlyOnceTaken) {
  Channel<int> ch(0);
  std::atomic<bool> put_returned{false};
  std::thread producer([&] {
    ch.Put(7);
    put_returned = true;
  });
  // The put cannot finish before somebody takes the value. Whatever the
  // scheduling, the value is queued but the producer still waits.
  while (ch.Size() == 0) std::this_thread::yield();
  EXPECT_FALSE(put_returned.load());
  std::stop_source never;
  EXPECT_EQ(ch.Take(never.get_token()), 7);
  producer.join();
  EXPECT_TRUE(put_returned.load());
}

TEST(ChannelTest, RendezvousPutGivesUpOnCancellation) {
  Channel<int> ch(0);
  CancelContext ctx;
  std::atomic<int> result{-1};
  std::thread producer([&] { result = ch.Put(1, ctx.Token()) ? 1 : 0; });
  while (ch.Size() == 0) std::this_thread::yield();
  ctx.Cancel();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ch.Size(), 0u) << "a cancelled put must not leave its value behind";
  EXPECT_FALSE(ch.TryTake().has_value());
}

TEST(ChannelTest, BoundedPutWaitsForRoomAndGivesUpOnCancellation) {
  Channel<int> ch(2);
  ch.Put(1);
  ch.Put(2);
  CancelContext ctx;
  std::atomic<int> result{-1};
  std::thread producer([&] { result = ch.Put(3, ctx.Token()) ? 1 : 0; });
  ctx.Cancel();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ch.TryTake(), 1);
  EXPECT_EQ(ch.TryTake(), 2);
  EXPECT_FALSE(ch.TryTake().has_value());
}

TEST(ChannelTest, BoundedKeepsOrderAcrossThreads) {
  Channel<int> ch(3);
  constexpr int kCount = 1000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) ch.Put(i);
  });
  std::stop_source never;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(ch.Take(never.get_token()), i);
  producer.join();
}

TEST(ChannelTest, TakeForAnswersValueTimeoutOrCancelled) {
  Channel<int> ch(1);
  CancelContext ctx;

  auto r = ch.TakeFor(10ms, ctx.Token());
  EXPECT_EQ(r.status, TakeStatus::kTimeout);
  EXPECT_FALSE(r.value.has_value());

  ch.Put(5);
  r = ch.TakeFor(10s, ctx.Token());
  EXPECT_EQ(r.status, TakeStatus::kValue);
  EXPECT_EQ(r.value, 5);

  std::thread canceller([&] { ctx.Cancel(); });
  r = ch.TakeFor(1h, ctx.Token());  // must not wait out the hour
  canceller.join();
  EXPECT_EQ(r.status, TakeStatus::kCancelled);
}

TEST(ChannelTest, TakeReturnsNothingOnceCancelled) {
  Channel<int> ch(0);
  CancelContext ctx;
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_FALSE(ch.Take(ctx.Token()).has_value());
  canceller.join();
}

TEST(ChannelTest, RendezvousHandsOverMoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch(0);
  std::thread producer([&] { ch.Put(std::make_unique<int>(42)); });
  std::stop_source never;
  auto v = ch.Take(never.get_token());
  producer.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 42);
}

TEST(ChannelTest, RendezvousValueHandedToAWaitingTakerSurvivesItsCancellation) {
  for (int round = 0; round < 50; ++round) {
    Channel<int> ch(0);
    CancelContext ctx;
    TakeResult<int> got{TakeStatus::kTimeout, std::nullopt};
    std::thread taker([&] { got = ch.TakeFor(1h, ctx.Token()); });
    // Whether or not the taker waits yet, the put returns only once the value
    // is the taker's: a cancellation right after it must not lose the value.
    if (round % 2 == 0) std::this_thread::sleep_for(1ms);
    ch.Put(round);
    ctx.Cancel();
    taker.join();
    ASSERT_EQ(got.status, TakeStatus::kValue) << "round " << round;
    EXPECT_EQ(got.value, round);
  }
}

TEST(ChannelTest, RendezvousLosesNothingWhileTheTakerKeepsTimingOut) {
  Channel<int> ch(0);
  constexpr int kCount = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) ch.Put(i);
  });
  std::stop_source never;
  int next = 0;
  int timeouts = 0;
  while (next < kCount) {
    // Time-outs this short race the hand-overs all the time.
    auto r = ch.TakeFor(std::chrono::microseconds(next % 7), never.get_token());
    if (r.status == TakeStatus::kTimeout) {
      ++timeouts;
      continue;
    }
    ASSERT_EQ(r.status, TakeStatus::kValue);
    ASSERT_EQ(r.value, next);
    ++next;
  }
  producer.join();
  EXPECT_FALSE(ch.TryTake().has_value());
  EXPECT_GT(timeouts, 0);
}

TEST(CancelContextTest, ChildFollowsParentButNotTheOtherWayRound) {
  CancelContext parent;
  CancelContext child(parent.Token());
  CancelContext sibling(parent.Token());
  child.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());
  parent.Cancel();
  EXPECT_TRUE(sibling.Cancelled());
}

}  // namespace
}  // namespace kestrel::async
