// The receive loop's rules, driven through a fake socket and a fake clock.
#include "udp/udp_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "async/context.h"
#include "log_capture.h"

namespace kestrel::udp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::steady_clock::time_point;
using logging::Level;

constexpr auto kWait = 10s;  // bound on every wait for the loop; never reached when all is well

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What the fake socket hands out, what it was told, and a clock the test sets.
struct Script {
  struct Read {
    Bytes bytes;
    Error err;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Read> reads;            // guarded by mu
  bool waiting = false;              // guarded by mu; the loop is blocked in a read
  bool interrupted = false;          // guarded by mu
  bool closed = false;               // guarded by mu
  Error deadlineErr;                 // guarded by mu; returned by SetReadDeadline
  std::vector<TimePoint> deadlines;  // guarded by mu
  // Asked by every read right after the datagram has left the socket (set
  // before the loop starts); its answers in order.
  std::function<bool()> probeInRead;
  std::vector<bool> pendingInRead;  // guarded by mu
  std::atomic<std::int64_t> nowNs{1'000'000'000'000};

  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(nowNs.load())); }
  void SetNow(TimePoint t) { nowNs = t.time_since_epoch().count(); }

  // Waits until the loop is blocked in a read (so it has finished with the
  // previous datagram), sets the clock to `at`, then hands it `read`.
  void FeedAt(TimePoint at, Read read) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [this] { return waiting && reads.empty(); }))
        << "the loop never came back to read";
    SetNow(at);
    reads.push_back(std::move(read));
    cv.notify_all();
  }
};

class FakeConn final : public UdpConn {
 public:
  explicit FakeConn(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  Error Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    return {};
  }
  Error SetReadDeadline(TimePoint deadline) override {
    std::lock_guard lock(s_->mu);
    s_->deadlines.push_back(deadline);
    return s_->deadlineErr;
  }
  void Interrupt() noexcept override {
    std::lock_guard lock(s_->mu);
    s_->interrupted = true;
    s_->cv.notify_all();
  }
  Error WaitReadable() override {
    std::unique_lock lock(s_->mu);
    s_->waiting = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [this] { return s_->interrupted || !s_->reads.empty(); });
    s_->waiting = false;
    return s_->interrupted ? ErrReadInterrupted : Error();
  }
  bool Readable() noexcept override {
    std::lock_guard lock(s_->mu);
    return !s_->reads.empty();
  }
  Result<Datagram> ReadFromUDP(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [this] { return s_->interrupted || !s_->reads.empty(); });
    if (s_->interrupted) return std::unexpected(ErrReadInterrupted);
    Script::Read r = std::move(s_->reads.front());
    s_->reads.pop_front();
    if (s_->probeInRead) {
      lock.unlock();
      const bool pending = s_->probeInRead();
      lock.lock();
      s_->pendingInRead.push_back(pending);
    }
    if (r.err) return std::unexpected(r.err);
    // As the kernel does: a longer datagram is cut to the buffer.
    const std::size_t n = std::min(r.bytes.size(), buffer.size());
    std::copy_n(r.bytes.begin(), n, buffer.begin());
    return Datagram{n, UDPAddr{{127, 0, 0, 1}, 40000}};
  }

 private:
  std::shared_ptr<Script> s_;
};

// One listener on a fake socket and a fake clock, with its queue and context.
// The destructor stops the loop, taking a frame it may still be offering.
struct Harness {
  static constexpr auto kReceiveTimeout = 5s;
  static constexpr TimePoint kBase = TimePoint(1000s);

  Harness()
      : listener(std::make_unique<FakeConn>(script), UDPAddr{{127, 0, 0, 1}, 5000}, queue, kReceiveTimeout,
                 [s = script] { return s->Now(); }) {}
  ~Harness() { EXPECT_TRUE(Stop()) << "the loop did not leave"; }

  void Start() { listener.Start(ctx.Token(), wg); }
  bool Stop() {
    ctx.Cancel();
    for (int i = 0; i < 1000 && !wg.WaitFor(10ms); ++i) queue.TryTake();
    return wg.WaitFor(0s);
  }

  static TimePoint T(std::chrono::nanoseconds offset) { return kBase + offset; }
  void Feed(std::chrono::nanoseconds at, Bytes bytes) { script->FeedAt(T(at), {std::move(bytes), {}}); }
  void FeedError(Error err) { script->FeedAt(script->Now(), {{}, std::move(err)}); }

  // Waits until the loop is blocked in its next read.
  void WaitIdle() {
    std::unique_lock lock(script->mu);
    ASSERT_TRUE(script->cv.wait_for(lock, kWait, [this] { return script->waiting && script->reads.empty(); }));
  }

  // Waits until the loop offers a frame on the rendezvous queue.
  void WaitOffered() {
    for (int i = 0; i < 10000 && queue.Size() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(queue.Size(), 1u) << "no frame was offered";
  }

  Bytes Take() {
    auto r = queue.TakeFor(kWait, ctx.Token());
    EXPECT_EQ(r.status, async::TakeStatus::kValue) << "no frame reached the queue";
    return r.value.value_or(Bytes{});
  }

  LogCapture log;  // outlives the loop
  std::shared_ptr<Script> script = std::make_shared<Script>();
  FrameQueue queue{0};
  async::CancelContext ctx;
  async::WaitGroup wg;
  UDPListener listener;
};

// A held datagram that were queued anyway would be taken before the marker
// (the queue has capacity 0); an accepted one that were dropped never arrives.
TEST(UDPListenerLoopTest, HoldDownIsMeasuredFromTheLastHandOver) {
  struct Case {
    const char* label;
    std::int64_t holdDownSeconds;
    std::chrono::nanoseconds readAfterPut;
    bool accepted;
  };
  const Case cases[] = {
      {"one second into a 2 s hold-down", 2, 1s, false},
      {"one nanosecond short", 2, 2s - 1ns, false},
      {"exactly the hold-down", 2, 2s, true},
      {"2.5 s after a 2 s hold-down", 2, 2500ms, true},
      {"hold-down off", 0, 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    h.listener.SetHoldDownTime(std::chrono::seconds(c.holdDownSeconds));
    h.Start();
    h.Feed(0s, B("first"));
    EXPECT_EQ(h.Take(), B("first"));
    h.Feed(c.readAfterPut, B("second"));
    // An accepted datagram is offered on the queue; a dropped one sends the
    // loop back to read, so the marker follows it.
    if (c.accepted) {
      EXPECT_EQ(h.Take(), B("second"));
    } else {
      h.Feed(c.readAfterPut + 1h, B("marker"));
      EXPECT_EQ(h.Take(), B("marker"));
    }
  }
}

TEST(UDPListenerLoopTest, DroppedDatagramsDoNotRestartTheHoldDownAndWarn) {
  Harness h;
  h.listener.SetHoldDownTime(2s);
  h.Start();
  h.Feed(0s, B("first"));
  // The consumer takes the frame 5 s after it was read: the hold-down runs
  // from the end of the put, not from the arrival.
  h.WaitOffered();
  h.script->SetNow(h.T(5s));
  EXPECT_EQ(h.Take(), B("first"));
  h.Feed(6s, B("too soon"));
  h.Feed(6500ms, {});
  h.Feed(7s, B("due"));
  EXPECT_EQ(h.Take(), B("due"));
  EXPECT_TRUE(h.Stop());
  EXPECT_EQ(h.log.Count({Level::kDebug, "configured hold down time to 2000000000", ""}), 1u);
  EXPECT_EQ(h.log.Count({Level::kWarning, "message received within hold down time, dropping", ""}), 1u);
  EXPECT_EQ(h.log.Count({Level::kWarning, "no data received by ReadFromUDP", ""}), 1u);
}

// A flood of dropped datagrams writes at most 20 warnings a second; the rest
// are counted, and the count is written once the second has passed.
TEST(UDPListenerLoopTest, FloodOfDroppedDatagramsWritesTwentyWarningsASecond) {
  struct Case {
    const char* label;
    std::int64_t holdDownSeconds;
    Bytes datagram;
    std::string warning;
  };
  const Case cases[] = {
      {"empty", 0, {}, "no data received by ReadFromUDP"},
      {"held down", 3600, B("too soon"), "message received within hold down time, dropping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    h.listener.SetHoldDownTime(std::chrono::seconds(c.holdDownSeconds));
    h.Start();
    h.Feed(0s, B("first"));
    EXPECT_EQ(h.Take(), B("first"));
    for (int i = 0; i < 50; ++i) h.Feed(1s + i * 10ms, c.datagram);  // all within one second
    h.Feed(2500ms, c.datagram);  // the next second: the count comes first
    h.WaitIdle();
    EXPECT_TRUE(h.Stop());
    EXPECT_EQ(h.log.Count({Level::kWarning, c.warning, ""}), 21u);
    EXPECT_EQ(h.log.Count({Level::kWarning, c.warning + " (30 similar messages suppressed)", ""}), 1u);
  }
}

TEST(UDPListenerLoopTest, ReadFailuresAreLoggedExceptTimeoutsAndTheLoopGoesOn) {
  Harness h;
  h.Start();
  h.FeedError(ErrReadTimeout);
  h.FeedError(Error::Wrap("read udp", ErrReadTimeout));
  h.FeedError(Error::New("read: connection refused"));
  h.Feed(0s, B("after the failures"));
  EXPECT_EQ(h.Take(), B("after the failures"));
  EXPECT_TRUE(h.Stop());
  std::vector<LoggedLine> problems;
  for (const LoggedLine& l : h.log.Lines()) {
    if (l.level <= Level::kWarning) problems.push_back(l);
  }
  // Time-outs are silent.
  EXPECT_EQ(problems, (std::vector<LoggedLine>{
                          {Level::kError, "error reading datagram from UDP connection", "read: connection refused"}}));
}

TEST(UDPListenerLoopTest, EachReadIsBoundedByTheReceiveTimeoutAndAFailedDeadlineIsLogged) {
  Harness h;
  {
    std::lock_guard lock(h.script->mu);
    h.script->deadlineErr = Error::New("set read deadline: bad file descriptor");
  }
  h.Start();
  h.Feed(42s, B("read anyway"));
  EXPECT_EQ(h.Take(), B("read anyway"));
  h.WaitIdle();
  EXPECT_TRUE(h.Stop());
  EXPECT_GE(h.log.Count({Level::kError, "failed to set udp read timout", "set read deadline: bad file descriptor"}), 1u);
  // The read after the hand-over began at 42 s on the clock.
  std::lock_guard lock(h.script->mu);
  ASSERT_FALSE(h.script->deadlines.empty());
  EXPECT_EQ(h.script->deadlines.back(), h.T(42s) + Harness::kReceiveTimeout);
}

TEST(UDPListenerLoopTest, FramesAreOwnedCopiesOfAtMostTheBufferSize) {
  struct Case {
    const char* label;
    std::int64_t bufferSize;  // 0: not set
    std::size_t sent;
    std::size_t received;
  };
  const Case cases[] = {
      {"default buffer, 3000 bytes", 0, 3000, 2048},
      {"default buffer, exactly 2048", 0, 2048, 2048},
      {"default buffer, one byte", 0, 1, 1},
      {"buffer of 4", 4, 6, 4},
      {"size below 1 ignored", -1, 3000, 2048},
      {"oversized buffer capped", std::int64_t{1} << 40, 70000, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    if (c.bufferSize != 0) h.listener.SetBufferSize(c.bufferSize);
    h.Start();

    Bytes sent(c.sent);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
    h.Feed(0s, sent);
    const Bytes first = h.Take();
    EXPECT_EQ(first, Bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(c.received)));

    // The next datagram is read into the same buffer; the first frame must not change.
    const Bytes kept = first;
    h.Feed(1s, Bytes(c.sent, 0xEE));
    EXPECT_EQ(h.Take().size(), c.received);
    EXPECT_EQ(first, kept);
  }
}

TEST(UDPListenerLoopTest, CancellationWakesAnIdleReadAndClosesTheSocket) {
  Harness h;
  h.Start();
  h.WaitIdle();
  EXPECT_TRUE(h.listener.Started());
  h.ctx.Cancel();
  ASSERT_TRUE(h.wg.WaitFor(kWait)) << "a cancelled idle listener must leave without a datagram";
  EXPECT_FALSE(h.listener.Started());
  EXPECT_EQ(h.log.Count({Level::kDebug, "starting udp listener 127.0.0.1:5000 routine", ""}), 1u);
  EXPECT_EQ(h.log.Count({Level::kDebug, "udp listener 127.0.0.1:5000 received done signal", ""}), 1u);
  std::lock_guard lock(h.script->mu);
  EXPECT_TRUE(h.script->interrupted);
  EXPECT_TRUE(h.script->closed);
}

// The probe sees a datagram from the socket to its hand-over, the moment
// after the read has taken it out of the socket included, and no longer once
// it is handed over or dropped.
TEST(UDPListenerLoopTest, PendingCoversADatagramFromTheSocketToItsHandOverOrDrop) {
  Harness h;
  h.listener.SetHoldDownTime(2s);
  const auto pending = h.listener.PendingProbe();
  h.script->probeInRead = pending;
  h.Start();
  h.WaitIdle();
  EXPECT_FALSE(pending()) << "nothing was sent";
  h.Feed(0s, B("first"));
  EXPECT_TRUE(pending()) << "in the socket, read, or offered: on its way in every case";
  h.WaitOffered();
  EXPECT_TRUE(pending()) << "offered on the queue";
  EXPECT_EQ(h.Take(), B("first"));
  h.WaitIdle();
  EXPECT_FALSE(pending()) << "handed over";
  h.Feed(1s, B("held down"));
  h.WaitIdle();
  EXPECT_FALSE(pending()) << "dropped within the hold-down";
  h.Feed(5s, {});
  h.WaitIdle();
  EXPECT_FALSE(pending()) << "dropped as empty";
  EXPECT_TRUE(h.Stop());
  EXPECT_FALSE(pending()) << "the socket is closed";
  std::lock_guard lock(h.script->mu);
  EXPECT_EQ(h.script->pendingInRead, (std::vector<bool>{true, true, true}))
      << "a datagram just taken out of the socket was not pending";
}

TEST(UDPListenerLoopTest, APendingPutIsFinishedBeforeTheLoopLeaves) {
  Harness h;
  h.Start();
  h.Feed(0s, B("in flight"));
  h.WaitOffered();
  h.ctx.Cancel();
  EXPECT_FALSE(h.wg.WaitFor(100ms)) << "the put does not watch the cancellation";
  EXPECT_EQ(h.queue.TryTake(), B("in flight"));
  EXPECT_TRUE(h.wg.WaitFor(kWait));
}

}  // namespace
}  // namespace kestrel::udp
