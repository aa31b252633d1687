// The listener's rules on the event loop: hold-down (on a clock the test
// sets), dropped datagrams and their warnings, frame size, Pause and Resume,
// bursts and the turn of the other feed, Pending, Stop.
#include "udp/udp_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "listener_harness.h"

namespace kestrel::udp {
namespace {

using logging::Level;

// A two-byte datagram that tells its place in a sequence.
Bytes Numbered(int i) { return {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}; }

Frames NumberedRange(int from, int to) {
  Frames out;
  for (int i = from; i < to; ++i) out.push_back(Numbered(i));
  return out;
}

TEST(UDPListenerTest, HoldDownIsMeasuredFromTheLastHandOver) {
  struct Case {
    const char* label;
    std::chrono::nanoseconds holdDown;
    std::chrono::nanoseconds secondAt;  // after the first hand-over ended
    bool accepted;
  };
  const Case cases[] = {
      {"one second into a 2 s hold-down", 2s, 1s, false},
      {"one nanosecond short", 2s, 2s - 1ns, false},
      {"exactly the hold-down", 2s, 2s, true},
      {"2.5 s after a 2 s hold-down", 2s, 2500ms, true},
      {"hold-down off", 0s, 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    h.feed.listener->SetHoldDownTime(c.holdDown);
    h.feed.Start();
    h.SendAndTake(B("first"));
    h.clock.Advance(c.secondAt);
    h.SendAndTake(B("second"));
    EXPECT_EQ(h.feed.frames, (c.accepted ? Frames{B("first"), B("second")} : Frames{B("first")}));
  }
}

// The sink takes 5 s with the first frame: the hold-down runs from the end
// of that call, not from the datagram's arrival, and neither a held nor an
// empty datagram starts it again.
TEST(UDPListenerTest, DroppedDatagramsDoNotRestartTheHoldDownAndWarn) {
  Harness h;
  h.feed.listener->SetHoldDownTime(2s);
  h.feed.onFrame = [&] {
    if (h.feed.frames.size() == 1) h.clock.Advance(5s);
  };
  h.feed.Start();
  h.SendAndTake(B("first"));  // handed over from 0 s to 5 s
  h.clock.Set(6s);
  h.SendAndTake(B("too soon"));
  h.clock.Set(6500ms);
  h.SendAndTake({});
  h.clock.Set(7s);
  h.SendAndTake(B("due"));
  EXPECT_EQ(h.feed.frames, (Frames{B("first"), B("due")}));
  EXPECT_EQ(h.log.Count({Level::kDebug, "configured hold down time to 2000000000", ""}), 1u);
  EXPECT_EQ(h.log.Count({Level::kWarning, "message received within hold down time, dropping", ""}), 1u);
  EXPECT_EQ(h.log.Count({Level::kWarning, "no data received by ReadFromUDP", ""}), 1u);
}

// A flood of dropped datagrams writes at most 20 warnings a second; the rest
// are counted, and the count is written once the second has passed.
TEST(UDPListenerTest, AFloodOfDroppedDatagramsWritesTwentyWarningsASecond) {
  struct Case {
    const char* label;
    std::chrono::nanoseconds holdDown;
    Bytes datagram;
    std::string warning;
  };
  const Case cases[] = {
      {"empty", 0s, {}, "no data received by ReadFromUDP"},
      {"held down", 1h, B("too soon"), "message received within hold down time, dropping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    h.feed.listener->SetHoldDownTime(c.holdDown);
    h.feed.Start();
    h.SendAndTake(B("first"));
    h.clock.Set(1s);
    for (int i = 0; i < 50; ++i) h.SendAndTake(c.datagram);  // all within one second
    h.clock.Set(2500ms);
    h.SendAndTake(c.datagram);  // the next second: the count comes first
    EXPECT_EQ(h.feed.frames, Frames{B("first")});
    EXPECT_EQ(h.log.Count({Level::kWarning, c.warning, ""}), 21u);
    EXPECT_EQ(h.log.Count({Level::kWarning, c.warning + " (30 similar messages suppressed)", ""}), 1u);
  }
}

TEST(UDPListenerTest, FramesAreTheFirstBytesOfTheirDatagramUpToTheBufferSize) {
  struct Case {
    const char* label;
    std::int64_t bufferSize;  // 0: not set
    std::size_t sent;
    std::size_t received;
  };
  const Case cases[] = {
      {"default buffer, one byte", 0, 1, 1},
      {"default buffer, exactly 2048", 0, 2048, 2048},
      {"default buffer, 2049 bytes", 0, 2049, 2048},
      {"default buffer, largest datagram", 0, 65507, 2048},
      {"buffer of 4", 4, 6, 4},
      {"size below 1 ignored", -1, 3000, 2048},
      {"oversized buffer cut to the largest datagram", std::int64_t{1} << 40, 65507, 65507},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    if (c.bufferSize != 0) h.feed.listener->SetBufferSize(c.bufferSize);
    h.feed.Start();
    const Bytes sent = Pattern(c.sent, static_cast<std::uint8_t>(c.sent));
    h.SendAndTake(sent);
    EXPECT_EQ(h.feed.frames, Frames{Prefix(sent, c.received)});
  }
}

// A sink that pauses its listener gets nothing more until Resume, however
// many datagrams wait or arrive meanwhile; Resume hands them over in order.
TEST(UDPListenerTest, PauseFromTheSinkLeavesDatagramsInTheSocketUntilResume) {
  Harness h;
  h.feed.onFrame = [&] {
    if (h.feed.frames.size() == 2) h.feed.listener->Pause();
  };
  h.feed.Start();
  for (const Bytes& d : NumberedRange(0, 5)) h.Send(h.feed, d);
  ASSERT_TRUE(h.Run([&] { return h.feed.frames.size() >= 2; }));
  EXPECT_EQ(h.feed.frames.size(), 2u) << "read on in the turn that paused";

  // One more arrives while paused; whatever the loop has ready runs now.
  h.Send(h.feed, Numbered(5));
  ASSERT_TRUE(WaitQueued(h.feed.fd));
  h.loop.poll();
  EXPECT_EQ(h.feed.frames.size(), 2u) << "read while paused";
  EXPECT_TRUE(h.feed.listener->Pending());

  h.feed.listener->Resume();
  ASSERT_TRUE(h.Run([&] { return h.feed.frames.size() >= 6; }));
  EXPECT_EQ(h.feed.frames, NumberedRange(0, 6));
  EXPECT_FALSE(h.feed.listener->Pending());

  // Still reading after the resume.
  h.SendAndTake(Numbered(6));
  EXPECT_EQ(h.feed.frames, NumberedRange(0, 7));
}

// Pause and Resume within one sink call leave one reader: the reading goes on
// after the call, and each later datagram costs the loop one handler, not
// one per reader.
TEST(UDPListenerTest, PauseAndResumeWithinOneSinkCallLeaveOneReader) {
  Harness h;
  h.feed.onFrame = [&] {
    if (h.feed.frames.size() != 1) return;
    h.feed.listener->Pause();
    h.feed.listener->Resume();
  };
  h.feed.Start();
  for (const Bytes& d : NumberedRange(0, 3)) h.Send(h.feed, d);
  ASSERT_TRUE(h.Run([&] { return h.feed.frames.size() >= 3; }));
  while (h.loop.poll() > 0) {
  }
  for (int i = 3; i < 6; ++i) {
    h.Send(h.feed, Numbered(i));
    ASSERT_TRUE(WaitQueued(h.feed.fd));
    EXPECT_EQ(h.loop.poll(), 1u) << "handlers run for datagram " << i;
  }
  EXPECT_EQ(h.feed.frames, NumberedRange(0, 6));
}

// One feed's flood, many bursts long, is delivered whole and in order, and
// the other feed on the loop gets its turn after at most one burst of it.
TEST(UDPListenerTest, AFloodLongerThanABurstIsDeliveredWholeWhileTheOtherFeedIsServed) {
  constexpr int kFlood = 6 * UDPListener::kBurst + 5;
  Harness h;
  Feed other(h.loop, h.clock);
  std::size_t floodBeforeOther = 0;
  other.onFrame = [&] { floodBeforeOther = h.feed.frames.size(); };
  h.feed.Start();
  other.Start();
  for (const Bytes& d : NumberedRange(0, kFlood)) h.Send(h.feed, d);
  h.Send(other, B("other"));
  ASSERT_TRUE(WaitQueued(h.feed.fd));
  ASSERT_TRUE(WaitQueued(other.fd));

  ASSERT_TRUE(h.Run([&] { return h.feed.frames.size() >= kFlood && !other.frames.empty(); }))
      << h.feed.frames.size() << " of the flood, " << other.frames.size() << " of the other feed";
  EXPECT_EQ(h.feed.frames, NumberedRange(0, kFlood));
  EXPECT_EQ(other.frames, Frames{B("other")});
  EXPECT_LE(floodBeforeOther, static_cast<std::size_t>(UDPListener::kBurst));
}

// Pending tells whether a datagram waits in the socket: before Start, and
// until the listener has taken it, whether it hands it over or drops it.
TEST(UDPListenerTest, PendingWhileADatagramWaitsInTheSocket) {
  Harness h;
  h.feed.listener->SetHoldDownTime(2s);
  EXPECT_FALSE(h.feed.listener->Pending()) << "nothing was sent";
  h.Send(h.feed, B("first"));
  ASSERT_TRUE(WaitQueued(h.feed.fd));
  EXPECT_TRUE(h.feed.listener->Pending()) << "in the socket, the listener not started";

  h.feed.Start();
  ASSERT_TRUE(h.Run([&] { return !h.feed.frames.empty(); }));
  EXPECT_FALSE(h.feed.listener->Pending()) << "handed over";

  h.clock.Advance(1s);
  h.SendAndTake(B("held down"));  // waits for Pending to turn false
  h.SendAndTake({});
  EXPECT_EQ(h.feed.frames, Frames{B("first")});

  h.Send(h.feed, B("left behind"));
  ASSERT_TRUE(WaitQueued(h.feed.fd));
  h.feed.listener->Stop();
  EXPECT_FALSE(h.feed.listener->Pending()) << "the socket is closed";
}

// Stopped or destroyed, with a wait for the socket pending: the socket is
// closed, the port free, the loop's cancelled wait harmless, the lines logged.
TEST(UDPListenerTest, StopClosesTheSocketReleasesThePortAndLogs) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    Harness h;
    const UDPAddr addr = h.feed.Addr();
    const int fd = h.feed.fd;
    h.feed.Start();
    h.SendAndTake(B("one"));
    EXPECT_TRUE(h.feed.listener->Started());
    if (destroy) {
      h.feed.listener.reset();
    } else {
      h.feed.listener->Stop();
      EXPECT_FALSE(h.feed.listener->Started());
      h.feed.listener->Stop();  // once is enough
    }
    h.loop.poll();  // the cancelled wait completes
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the socket is still open";
    auto again = ListenUDP(addr);
    EXPECT_TRUE(again.has_value()) << "the port is still taken: " << again.error().Text();
    EXPECT_EQ(h.feed.frames, Frames{B("one")});
    EXPECT_EQ(h.log.Count({Level::kDebug, "starting udp listener " + addr.String() + " routine", ""}), 1u);
    EXPECT_EQ(h.log.Count({Level::kDebug, "udp listener " + addr.String() + " received done signal", ""}), 1u);
  }
}

}  // namespace
}  // namespace kestrel::udp
