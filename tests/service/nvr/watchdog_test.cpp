#include "service/nvr/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "async/worker.h"
#include "lib/udp/log_capture.h"
#include "nvr_test_support.h"
#include "service/nvr/diag.h"
#include "service/nvr/offline.h"
#include "service/nvr/swv.h"

namespace kestrel::nvr {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// Generous bound for anything that should happen "soon" on a loaded machine.
constexpr auto kPatience = 10s;

// One handler call as seen by the fakes.
struct Call {
  bool timeout;           // a time-out call, else a frame
  std::size_t frameSize;  // for frame calls
  SteadyTime at;          // when the call began
};

// Frame and time-out handler fakes that report every call on `calls`.
class RecordingHandlers final : public FrameHandler, public FrameTimeoutHandler {
 public:
  explicit RecordingHandlers(kestrel::Error frameResult = {}) : frameResult_(std::move(frameResult)) {}

  kestrel::Error Handle(std::span<const std::uint8_t> message) override {
    calls.Put(Call{false, message.size(), std::chrono::steady_clock::now()});
    return frameResult_;
  }
  void Handle() override { calls.Put(Call{true, 0, std::chrono::steady_clock::now()}); }

  // The next call, or nullopt when none comes within `wait`.
  std::optional<Call> Next(std::chrono::milliseconds wait = kPatience) {
    auto r = calls.TakeFor(wait, std::stop_token{});
    return r.value;
  }

  async::Channel<Call> calls{1000};

 private:
  kestrel::Error frameResult_;
};

// Runs one watchdog loop per test.
class WatchdogTest : public ::testing::Test {
 protected:
  // Cancels and joins the loop when it goes out of scope, before the
  // handlers declared ahead of it are destroyed.
  class Running {
   public:
    explicit Running(WatchdogTest& t) : t_(t) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { t_.Stop(); }

   private:
    WatchdogTest& t_;
  };

  [[nodiscard]] Running Start(FrameHandler& handler, FrameTimeoutHandler& timeoutHandler,
                              std::chrono::nanoseconds timeout, std::function<bool()> pending = {}) {
    started_ = std::chrono::steady_clock::now();
    worker_ = async::Worker(wg_, [this, &handler, &timeoutHandler, timeout, pending = std::move(pending)] {
      WatchdogHandler(ctx_.get_token(), frames_, handler, timeoutHandler, timeout, pending);
    });
    return Running(*this);
  }
  // True when the loop left its wait group within the patience.
  bool Stop() {
    ctx_.request_stop();
    const bool left = wg_.WaitFor(kPatience);
    if (left) worker_.Join();
    return left;
  }

  void Send(Frame frame) { ASSERT_TRUE(frames_.Put(std::move(frame), giveUp_.get_token())); }

  async::Channel<Frame> frames_{0};
  std::stop_source ctx_;
  std::stop_source giveUp_;
  async::WaitGroup wg_;
  async::Worker worker_;
  SteadyTime started_;
};

TEST_F(WatchdogTest, SilentFeedCallsTimeoutHandlerEveryPeriod) {
  RecordingHandlers h;
  const auto timeout = 40ms;
  auto running = Start(h, h, timeout);
  SteadyTime previous = started_;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto call = h.Next();
    ASSERT_TRUE(call.has_value());
    EXPECT_TRUE(call->timeout);
    EXPECT_GE(call->at - previous, timeout);
    previous = call->at;
  }
}

TEST_F(WatchdogTest, FramesRestartTheSilenceWindow) {
  RecordingHandlers h;
  const auto timeout = 2s;  // far longer than the gaps between the frames below
  auto running = Start(h, h, timeout);
  for (std::size_t i = 1; i <= 10; ++i) {
    Send(Frame(i, 0));
    std::this_thread::sleep_for(20ms);
  }
  SteadyTime lastFrame{};
  for (std::size_t i = 1; i <= 10; ++i) {
    auto call = h.Next();
    ASSERT_TRUE(call.has_value());
    ASSERT_FALSE(call->timeout) << "time-out called between frames";
    EXPECT_EQ(call->frameSize, i);
    lastFrame = call->at;
  }
  auto call = h.Next();
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(call->timeout);
  EXPECT_GE(call->at - lastFrame, timeout);
}

// A feed after a stall of the process: its frames reached the socket while
// nothing ran, and its listener hands them over only as the loop finds its
// deadline passed. The listener here is a thread that starts putting once
// the loop has seen its deadline (its first question, or a time-out call).
class StalledFeed {
 public:
  StalledFeed(async::Channel<Frame>& queue, std::size_t frames)
      : frames_(frames), putter_([this, &queue] {
          released_.wait(false);
          for (std::size_t i = 1; i <= frames_; ++i) {
            if (!queue.Put(Frame(i, 0), giveUp_.get_token())) return;
            delivered_ = i;
          }
        }) {}
  ~StalledFeed() {
    giveUp_.request_stop();
    Release();
  }

  // The listener's probe: a frame is in its socket or in its hand.
  bool Pending() {
    Release();
    return delivered_.load() < frames_;
  }
  void Release() {
    released_ = true;
    released_.notify_all();
  }

 private:
  const std::size_t frames_;
  std::stop_source giveUp_;
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> delivered_{0};
  std::jthread putter_;  // last: joined before what it uses goes
};

// Records time-out calls on `record` after releasing `feed`.
class ReleasingTimeouts final : public FrameTimeoutHandler {
 public:
  ReleasingTimeouts(StalledFeed& feed, RecordingHandlers& record) : feed_(feed), record_(record) {}
  void Handle() override {
    feed_.Release();
    static_cast<FrameTimeoutHandler&>(record_).Handle();
  }

 private:
  StalledFeed& feed_;
  RecordingHandlers& record_;
};

TEST_F(WatchdogTest, FramesWaitingWhenTheDeadlinePassesAreHandledInOrderBeforeAnyTimeout) {
  RecordingHandlers h;
  constexpr std::size_t kFrames = 50;
  StalledFeed feed(frames_, kFrames);
  ReleasingTimeouts timeouts(feed, h);
  // Each frame restarts the time-out; a putter slowed down by a loaded
  // machine is still waited for, as the probe announces its frame.
  auto running = Start(h, timeouts, 300ms, [&feed] { return feed.Pending(); });
  for (std::size_t i = 1; i <= kFrames; ++i) {
    SCOPED_TRACE(i);
    auto call = h.Next();
    ASSERT_TRUE(call.has_value());
    ASSERT_FALSE(call->timeout) << "reported offline while frames were waiting";
    EXPECT_EQ(call->frameSize, i);
  }
  // Once nothing waits, silence is reported again.
  auto call = h.Next();
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(call->timeout);
}

// A probe that announces frames that never come (its listener drops them,
// or it is broken) delays an offline report by one more time-out at most:
// it never silences the feed's reports.
TEST_F(WatchdogTest, AnnouncedFramesThatNeverComeOnlyDelayTheTimeout) {
  struct Case {
    const char* label;
    int announcements;
  };
  const Case cases[] = {{"announced three times, then dropped", 3}, {"announced for ever", INT_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingHandlers h;
    std::atomic<int> asked{0};
    {
      auto running = Start(h, h, 50ms, [&] { return asked++ < c.announcements; });
      for (int i = 0; i < 2; ++i) {
        auto call = h.Next();
        ASSERT_TRUE(call.has_value()) << "the silent feed was not reported offline";
        EXPECT_TRUE(call->timeout);
      }
    }
    ctx_ = std::stop_source();
    EXPECT_GT(asked.load(), 0) << "the probe was never asked";
  }
}

TEST_F(WatchdogTest, HandlerErrorDoesNotStopTheLoop) {
  RecordingHandlers h(kestrel::Error::New("invalid message size"));
  auto running = Start(h, h, 1h);
  Send(Frame(3, 0));
  Send(Frame(4, 0));
  for (std::size_t size : {3, 4}) {
    auto call = h.Next();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->frameSize, size);
  }
}

// Without a positive time-out a feed is never reported offline: the loop
// only handles frames.
TEST_F(WatchdogTest, NonPositiveTimeoutNeverCallsTheTimeoutHandler) {
  for (std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s),
                                           std::chrono::nanoseconds::min()}) {
    SCOPED_TRACE(timeout.count());
    RecordingHandlers h;
    {
      auto running = Start(h, h, timeout);
      Send(Frame(7, 0));
      auto call = h.Next();
      ASSERT_TRUE(call.has_value());
      EXPECT_FALSE(call->timeout);
      EXPECT_EQ(call->frameSize, 7U);
      EXPECT_FALSE(h.Next(300ms).has_value()) << "a call without a frame";
    }
    ctx_ = std::stop_source();
  }
}

// Lines that one bad frame causes stay within 20 a second per call site, how
// fast and in whatever sizes the frames come; counters and documents are
// not limited.
TEST_F(WatchdogTest, FloodOfWrongSizesWritesAtMostTwentyLinesASecondPerCallSite) {
  struct Case {
    const char* label;
    std::size_t size;
    const char* nokRate;
    std::function<std::unique_ptr<FrameHandler>(status::StatusQueue&, std::stop_token)> make;
  };
  const Case cases[] = {
      {"DIAG", kDiagMessageSize, "diag_received_nok",
       [](status::StatusQueue& q, std::stop_token stop) { return std::make_unique<DiagHandler>(q, "2401", stop, status::Clock{}); }},
      {"SWV", kSwvFrameSize, "swv_received_nok",
       [](status::StatusQueue& q, std::stop_token stop) { return std::make_unique<SwvHandler>(q, "2401", stop, status::Clock{}); }},
  };
  constexpr int kFrames = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    udp::LogCapture log;
    status::StatusQueue statusQueue(10);
    RecordingHandlers timeouts;
    auto handler = c.make(statusQueue, ctx_.get_token());
    const auto nok = testing::RateCount(c.nokRate);
    std::chrono::steady_clock::duration elapsed{};
    {
      auto running = Start(*handler, timeouts, 1h);
      std::mt19937 random(7);
      std::uniform_int_distribution<std::size_t> sizes(1, 2048);
      const auto begin = std::chrono::steady_clock::now();
      for (int i = 0; i < kFrames; ++i) {
        std::size_t size = sizes(random);
        if (size == c.size) ++size;
        Send(Frame(size, 0xA5));
      }
      Send(Frame(c.size, 0));
      auto doc = statusQueue.TakeFor(kPatience, std::stop_token{});
      elapsed = std::chrono::steady_clock::now() - begin;
      ASSERT_EQ(doc.status, async::TakeStatus::kValue) << "the good frame after the flood gave no document";
      EXPECT_TRUE(doc.value->Device.at(0).IsAvailable);
    }
    ctx_ = std::stop_source();
    EXPECT_EQ(testing::RateCount(c.nokRate), nok + kFrames);

    // Each second that the flood touched allows 20 lines per call site.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() + 1;
    const std::size_t allowed = static_cast<std::size_t>(20 * seconds);
    std::size_t warnings = 0;
    std::size_t errors = 0;
    for (const udp::LoggedLine& l : log.Lines()) {
      if (l.message.find("similar messages suppressed") != std::string::npos) continue;
      if (l.level == logging::Level::kWarning && l.message.starts_with("Dropping message with invalid size ")) {
        ++warnings;
      }
      if (l.level == logging::Level::kError && l.message == "Handler reported an error") ++errors;
    }
    EXPECT_GE(warnings, 20U);
    EXPECT_LE(warnings, allowed);
    EXPECT_GE(errors, 20U);
    EXPECT_LE(errors, allowed);
  }
}

TEST_F(WatchdogTest, CancellationEndsTheLoopWithoutFurtherCalls) {
  RecordingHandlers h;
  auto running = Start(h, h, 1h);
  Send(Frame(1, 0));
  ASSERT_TRUE(h.Next().has_value());
  EXPECT_TRUE(Stop());
  EXPECT_FALSE(h.calls.TryTake().has_value());
  // Nobody takes frames any more.
  std::stop_source giveUp;
  giveUp.request_stop();
  EXPECT_FALSE(frames_.Put(Frame(1, 0), giveUp.get_token()));
}

// Real DIAG handlers behind the loop: frames become documents on the status
// queue, silence becomes offline documents, and the next frame makes the
// device available again.
TEST_F(WatchdogTest, DiagFeedIntoStatusQueue) {
  status::StatusQueue statusQueue(10);
  auto handler = DiagHandler(statusQueue, "2401", ctx_.get_token(), testing::FixedClock());
  auto timeoutHandler = DiagTimeoutHandler(statusQueue, "2401", ctx_.get_token(), testing::FixedClock());
  auto running = Start(handler, timeoutHandler, 100ms);
  auto next = [&] { return statusQueue.TakeFor(kPatience, std::stop_token{}).value; };

  const auto ok = testing::RateCount("diag_received_ok");
  Send(Frame(32, 0xFF));
  auto doc = next();
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->Device.at(0).IsAvailable);
  EXPECT_EQ(doc->Device.at(0).Properties.size(), kDiagPropertyCount);
  EXPECT_EQ(testing::RateCount("diag_received_ok"), ok + 1);

  Send(Frame(31, 0xFF));  // dropped: only offline documents follow
  for (int i = 0; i < 2; ++i) {
    doc = next();
    ASSERT_TRUE(doc.has_value());
    EXPECT_FALSE(doc->Device.at(0).IsAvailable);
    EXPECT_TRUE(doc->Device.at(0).Properties.empty());
  }

  Send(Frame(32, 0x00));
  for (doc = next(); doc && !doc->Device.at(0).IsAvailable; doc = next()) {
  }
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Device.at(0).Properties.size(), kDiagPropertyCount);
}

// A handler blocked on a full status queue at shutdown must not keep the
// loop, and with it the wait for all workers, from ending.
TEST_F(WatchdogTest, ShutdownWithFullStatusQueue) {
  status::StatusQueue statusQueue(1);
  auto handler = DiagHandler(statusQueue, "2401", ctx_.get_token());
  auto timeoutHandler = DiagTimeoutHandler(statusQueue, "2401", ctx_.get_token());
  auto running = Start(handler, timeoutHandler, 1h);
  Send(Frame(32, 0));  // fills the queue
  Send(Frame(32, 0));  // its handler now waits for room that never comes
  EXPECT_TRUE(Stop());
  EXPECT_EQ(statusQueue.Size(), 1U);
}

}  // namespace
}  // namespace kestrel::nvr
