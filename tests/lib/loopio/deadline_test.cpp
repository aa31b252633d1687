#include "loopio/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

namespace kestrel::loopio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = Deadline::Clock;

// Records when its deadline expired; may release another deadline then.
struct Owner {
  explicit Owner(asio::io_context& loop) : deadline(Deadline::New(loop, this, &Owner::expired)) {}
  ~Owner() {
    if (deadline != nullptr) deadline->Release();
  }
  static void expired(void* self) {
    auto* owner = static_cast<Owner*>(self);
    owner->expiries.push_back(Clock::now());
    if (owner->releaseOnExpiry != nullptr) {
      owner->releaseOnExpiry->deadline->Release();
      owner->releaseOnExpiry->deadline = nullptr;
    }
  }

  Deadline* deadline;
  std::vector<Clock::time_point> expiries;
  Owner* releaseOnExpiry = nullptr;
};

// The loop sleeps until the armed time, runs the expiry once, and then has
// no work left: run() returns, as it does after Asio's own timers.
TEST(DeadlineTest, ExpiresOnceOnTheLoopAfterItsTimeAndThenLeavesNoWork) {
  asio::io_context loop(1);
  Owner owner(loop);
  const auto at = Clock::now() + 50ms;
  owner.deadline->Arm(at);
  EXPECT_TRUE(owner.deadline->Armed());
  loop.run_for(5s);  // returns at once when the work is done
  ASSERT_EQ(owner.expiries.size(), 1U);
  EXPECT_GE(owner.expiries[0], at);
  EXPECT_LT(owner.expiries[0], at + 4s) << "expired soon after its time, well within the run";
  EXPECT_FALSE(owner.deadline->Armed());
}

// The last Arm counts, earlier or later; a disarmed deadline is no work.
TEST(DeadlineTest, ArmingAgainMovesItAndDisarmingDropsIt) {
  asio::io_context loop(1);
  Owner later(loop);
  later.deadline->Arm(Clock::now() + 20ms);
  const auto at = Clock::now() + 150ms;
  later.deadline->Arm(at);
  Owner earlier(loop);
  earlier.deadline->Arm(Clock::now() + 10s);
  earlier.deadline->Arm(Clock::now() + 20ms);
  loop.run_for(5s);
  ASSERT_EQ(later.expiries.size(), 1U);
  EXPECT_GE(later.expiries[0], at) << "moved later: the first time did not fire";
  ASSERT_EQ(earlier.expiries.size(), 1U);
  EXPECT_LT(earlier.expiries[0], at + 4s) << "moved earlier: the loop did not sleep until the first time";

  loop.restart();
  Owner dropped(loop);
  dropped.deadline->Arm(Clock::now() + 50ms);
  dropped.deadline->Disarm();
  dropped.deadline->Disarm();
  const auto start = Clock::now();
  loop.run_for(5s);
  EXPECT_TRUE(dropped.expiries.empty());
  EXPECT_LT(Clock::now() - start, 4s) << "a disarmed deadline keeps the loop from nothing";
}

// A deadline released by its owner while the loop already holds its expiry
// (both passed in the same turn) is freed by the loop without calling the
// owner that has gone: ASan sees the leak or the use after free otherwise.
TEST(DeadlineTest, ReleasedWhileItsExpiryIsUnderWayItIsFreedWithoutACall) {
  asio::io_context loop(1);
  Owner first(loop);
  Owner second(loop);
  first.releaseOnExpiry = &second;
  second.releaseOnExpiry = &first;
  const auto at = Clock::now() + 20ms;
  first.deadline->Arm(at);
  second.deadline->Arm(at);
  loop.run_for(5s);  // both are collected in the turn that finds `at` passed
  EXPECT_EQ(first.expiries.size() + second.expiries.size(), 1U)
      << "the one that ran first released the other, whose expiry was not run";
}

}  // namespace
}  // namespace kestrel::loopio
