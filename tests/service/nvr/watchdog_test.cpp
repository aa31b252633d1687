// The feeds' watchdogs on a real event loop, fed through a real UDP listener
// on loopback; the test's thread runs the loop.
#include "service/nvr/watchdog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// Frame and time-out handler fakes that record every call.
class RecordingHandlers final : public FrameHandler, public FrameTimeoutHandler {
 public:
  explicit RecordingHandlers(kestrel::Error frameResult = {}) : frameResult_(std::move(frameResult)) {}

  kestrel::Error Handle(std::span<const std::uint8_t> message) override {
    calls.push_back(Call{false, message.size(), std::chrono::steady_clock::now()});
    return frameResult_;
  }
  void Handle() override { calls.push_back(Call{true, 0, std::chrono::steady_clock::now()}); }

  std::vector<Call> calls;

 private:
  kestrel::Error frameResult_;
};

// One feed: a listener on 127.0.0.1, its watchdog, a status queue, and a
// socket that sends to the listener.
class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = udp::NewUDPListener(loop_, "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    listener_ = std::move(*listener);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(listener_->GetAddr().port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock_, 0);
  }
  void TearDown() override {
    if (watchdog_) watchdog_->Stop();
    listener_.reset();
    ::close(sock_);
  }

  void Start(FrameHandler& handler, FrameTimeoutHandler& timeoutHandler, std::chrono::nanoseconds timeout) {
    started_ = std::chrono::steady_clock::now();
    watchdog_.emplace(loop_, *listener_, queue_, handler, timeoutHandler, timeout);
    watchdog_->Start();
  }

  void Send(const Frame& frame) const {
    ASSERT_EQ(::sendto(sock_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(frame.size()));
  }

  // Runs the loop until `done` holds, for at most `limit`; whether it holds.
  bool RunUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit = kPatience) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
      // A loop that ran out of work stops, and runs nothing more until restarted.
      if (loop_.stopped()) loop_.restart();
      loop_.run_one_for(5ms);
    }
    return done();
  }
  // Call number `n` (from 1) of `h`, running the loop for it at most `limit`.
  std::optional<Call> CallNumber(RecordingHandlers& h, std::size_t n, std::chrono::nanoseconds limit = kPatience) {
    if (!RunUntil([&] { return h.calls.size() >= n; }, limit)) return std::nullopt;
    return h.calls[n - 1];
  }

  boost::asio::io_context loop_{1};
  std::unique_ptr<udp::UDPListener> listener_;
  status::StatusQueue queue_{10};
  std::optional<WatchdogHandler> watchdog_;
  sockaddr_in to_{};
  int sock_ = -1;
  SteadyTime started_;
};

TEST_F(WatchdogTest, SilentFeedCallsTimeoutHandlerEveryPeriod) {
  RecordingHandlers h;
  const auto timeout = 40ms;
  Start(h, h, timeout);
  SteadyTime previous = started_;
  for (std::size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    auto call = CallNumber(h, i);
    ASSERT_TRUE(call.has_value());
    EXPECT_TRUE(call->timeout);
    EXPECT_GE(call->at - previous, timeout);
    previous = call->at;
  }
}

TEST_F(WatchdogTest, FramesRestartTheSilenceWindowAndErrorsDoNotStopTheFeed) {
  RecordingHandlers h(kestrel::Error::New("invalid message size"));
  const auto timeout = 2s;  // far longer than the frames below take
  Start(h, h, timeout);
  for (std::size_t i = 1; i <= 10; ++i) {
    Send(Frame(i, 0));
    auto call = CallNumber(h, i);
    ASSERT_TRUE(call.has_value());
    ASSERT_FALSE(call->timeout) << "time-out called between frames";
    EXPECT_EQ(call->frameSize, i);
  }
  const SteadyTime lastFrame = h.calls.back().at;
  auto call = CallNumber(h, 11);
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(call->timeout);
  EXPECT_GE(call->at - lastFrame, timeout);
}

// A feed after a stall of the process: its frames reached the socket while
// the loop did not run, and the deadline passed meanwhile. The frames are
// handled, in order, before any time-out.
TEST_F(WatchdogTest, FramesWaitingWhenTheDeadlinePassesAreHandledInOrderBeforeAnyTimeout) {
  RecordingHandlers h;
  constexpr std::size_t kFrames = 50;
  const auto timeout = 200ms;
  Start(h, h, timeout);
  for (std::size_t i = 1; i <= kFrames; ++i) Send(Frame(i, 0));
  std::this_thread::sleep_for(2 * timeout);  // the stall: the deadline passes with frames waiting
  ASSERT_TRUE(listener_->Pending());
  for (std::size_t i = 1; i <= kFrames; ++i) {
    SCOPED_TRACE(i);
    auto call = CallNumber(h, i);
    ASSERT_TRUE(call.has_value());
    ASSERT_FALSE(call->timeout) << "reported offline while frames were waiting";
    EXPECT_EQ(call->frameSize, i);
  }
  // Once nothing waits, silence is reported again.
  auto call = CallNumber(h, kFrames + 1);
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(call->timeout);
}

// Datagrams that keep coming but are all dropped (here: by the hold-down)
// delay an offline report by one more time-out at most: they never silence
// the feed's reports.
TEST_F(WatchdogTest, DroppedDatagramsThatKeepComingOnlyDelayTheTimeout) {
  RecordingHandlers h;
  listener_->SetHoldDownTime(1h);
  Start(h, h, 50ms);
  Send(Frame(1, 0));  // accepted; everything after it is held down
  ASSERT_TRUE(CallNumber(h, 1).has_value());
  std::atomic<bool> done{false};
  std::thread flood([&] {
    while (!done) {
      Send(Frame(2, 0));
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool reported = RunUntil([&] { return h.calls.size() >= 3; });
  done = true;
  flood.join();
  ASSERT_TRUE(reported) << "the feed was not reported offline";
  EXPECT_TRUE(h.calls[1].timeout);
  EXPECT_TRUE(h.calls[2].timeout);
}

// Without a positive time-out a feed is never reported offline: the
// watchdog only handles frames.
TEST_F(WatchdogTest, NonPositiveTimeoutNeverCallsTheTimeoutHandler) {
  for (std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s),
                                           std::chrono::nanoseconds::min()}) {
    SCOPED_TRACE(timeout.count());
    RecordingHandlers h;
    WatchdogHandler watchdog(loop_, *listener_, queue_, h, h, timeout);
    watchdog.Start();
    Send(Frame(7, 0));
    auto call = CallNumber(h, 1);
    ASSERT_TRUE(call.has_value());
    EXPECT_FALSE(call->timeout);
    EXPECT_EQ(call->frameSize, 7U);
    EXPECT_FALSE(CallNumber(h, 2, 300ms).has_value()) << "a call without a frame";
    watchdog.Stop();
    // The listener runs once: the next case needs a fresh one.
    auto listener = udp::NewUDPListener(loop_, "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    listener_ = std::move(*listener);
    to_.sin_port = htons(listener_->GetAddr().port);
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
    std::function<std::unique_ptr<FrameHandler>(status::StatusQueue&)> make;
  };
  const Case cases[] = {
      {"DIAG", kDiagMessageSize, "diag_received_nok",
       [](status::StatusQueue& q) { return std::make_unique<DiagHandler>(q, "2401", status::Clock{}); }},
      {"SWV", kSwvFrameSize, "swv_received_nok",
       [](status::StatusQueue& q) { return std::make_unique<SwvHandler>(q, "2401", status::Clock{}); }},
  };
  constexpr int kFrames = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    udp::LogCapture log;
    status::StatusQueue statusQueue(10);
    RecordingHandlers timeouts;
    auto handler = c.make(statusQueue);
    const auto nok = testing::RateCount(c.nokRate);
    auto listener = udp::NewUDPListener(loop_, "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    to_.sin_port = htons((*listener)->GetAddr().port);
    WatchdogHandler watchdog(loop_, **listener, statusQueue, *handler, timeouts, 1h);
    watchdog.Start();
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> sizes(1, 2048);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      std::size_t size = sizes(random);
      if (size == c.size) ++size;
      Send(Frame(size, 0xA5));
      // The kernel keeps only so many datagrams: let the loop take each one.
      ASSERT_TRUE(RunUntil([&] { return testing::RateCount(c.nokRate) == nok + i + 1; }));
    }
    Send(Frame(c.size, 0));
    ASSERT_TRUE(RunUntil([&] { return !statusQueue.Empty(); })) << "the good frame after the flood gave no document";
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(statusQueue.Take()->Device.at(0).IsAvailable);
    watchdog.Stop();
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

TEST_F(WatchdogTest, StopEndsTheFeedWithoutFurtherCalls) {
  RecordingHandlers h;
  Start(h, h, 50ms);
  Send(Frame(1, 0));
  ASSERT_TRUE(CallNumber(h, 1).has_value());
  watchdog_->Stop();
  Send(Frame(2, 0));
  EXPECT_FALSE(CallNumber(h, 2, 300ms).has_value()) << "a call after Stop";
}

// Real DIAG handlers behind the watchdog: frames become documents on the
// status queue, silence becomes offline documents, and the next frame makes
// the device available again.
TEST_F(WatchdogTest, DiagFeedIntoStatusQueue) {
  auto handler = DiagHandler(queue_, "2401", testing::FixedClock());
  auto timeoutHandler = DiagTimeoutHandler(queue_, "2401", testing::FixedClock());
  Start(handler, timeoutHandler, 100ms);
  auto next = [&]() -> std::optional<status::DeviceStatus> {
    if (!RunUntil([&] { return !queue_.Empty(); })) return std::nullopt;
    return queue_.Take();
  };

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

// A feed whose document waits for room holds back: its socket is not read
// and its time-out does not run, however long the wait; once the document is
// in, the feed reads on, in order, and silence is reported again.
TEST_F(WatchdogTest, AFeedWhoseDocumentWaitsForRoomNeitherReadsNorTimesOut) {
  status::StatusQueue full(1);
  auto handler = DiagHandler(full, "2401", testing::FixedClock());
  RecordingHandlers timeouts;
  const auto timeout = 100ms;
  watchdog_.emplace(loop_, *listener_, full, handler, timeouts, timeout);
  watchdog_->Start();
  auto lifeSigns = [](std::uint8_t n) {
    Frame frame(32, 0);
    frame[0] = n;  // the life sign
    return frame;
  };
  Send(lifeSigns(1));
  ASSERT_TRUE(RunUntil([&] { return full.Size() == 1; }));
  Send(lifeSigns(2));
  ASSERT_TRUE(RunUntil([&] { return full.Waiting() == 1; }));
  Send(lifeSigns(3));
  // Many periods: no offline document, no further read.
  RunUntil([] { return false; }, 10 * timeout);
  EXPECT_TRUE(timeouts.calls.empty()) << "the time-out ran while the feed's document waited for room";
  EXPECT_EQ(full.Waiting(), 1u);
  EXPECT_TRUE(listener_->Pending()) << "the socket was read while the feed held back";

  const auto lifeSign = [](const status::DeviceStatus& doc) { return testing::ValuesByName(doc).at("ETH_CCTV_SystemLifeSign"); };
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(RunUntil([&] { return !full.Empty(); }));
    taken.push_back(lifeSign(*full.Take()));
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"1", "2", "3"}));
  auto call = CallNumber(timeouts, 1);
  ASSERT_TRUE(call.has_value()) << "silence is reported again once the feed reads on";
  EXPECT_TRUE(call->timeout);
}

}  // namespace
}  // namespace kestrel::nvr
