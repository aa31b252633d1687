// Back-pressure through the built binary: a receiver slower than the feeds
// fills the status queue, the feeds hold back (their datagrams wait in the
// kernel's socket buffers), and yet every document arrives once, in its
// feed's order, with no offline document for a feed that only waits for
// room; a SIGTERM in that state still ends the process promptly.
//
// Frames are numbered so that the receiver's log tells them apart: a DIAG
// frame by its life sign (the document's first property), a SWV frame by
// the first byte of its system software version ("n.0.0.0").
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/kestrel_run.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

std::vector<std::uint8_t> DiagFrame(int number) {
  std::vector<std::uint8_t> frame(32, 0);
  frame[0] = static_cast<std::uint8_t>(number);
  return frame;
}

std::vector<std::uint8_t> SwvFrame(int number) {
  std::vector<std::uint8_t> frame(256, 0);
  frame[0] = static_cast<std::uint8_t>(number);
  return frame;
}

// What one received document carries.
struct Received {
  enum Kind { kDiag, kSwv, kOffline, kOther };
  Kind kind = kOther;
  int number = 0;  // the frame's number, for kDiag and kSwv
};

Received Classify(const std::string& body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  try {
    const auto& device = doc.at("Device").at(0);
    if (!device.at("deviceIsAvailable").get<bool>()) return {Received::kOffline, 0};
    const auto& first = device.at("DeviceProperty").at(0);
    const std::string name = first.at("propertyName").get<std::string>();
    const int number = std::stoi(first.at("propertyValue").get<std::string>());
    if (name == "ETH_CCTV_SystemLifeSign") return {Received::kDiag, number};
    if (name == "ETH_CCTV_DVRSysSwV") return {Received::kSwv, number};
  } catch (const std::exception&) {
  }
  return {};
}

// Documents the service has made (frames and time-outs) less the requests
// the receiver has read: those queued, held back or on their way. The log
// lines are read first and lag behind, so this never overstates.
long Unsent(KestrelRun& k) {
  const std::string out = k.Proc().Stdout();
  long made = 0;
  for (std::size_t at = 0; (at = out.find(R"( msg="Generating DeviceStatus )", at)) != std::string::npos; ++at) {
    ++made;
  }
  return made - static_cast<long>(k.Receiver().RequestCount());
}

// The status queue holds 10 documents and each feed one more held back; the
// sender has one on its way.
constexpr long kMostUnsent = 10 + 2 + 1;

// Waits until the documents of DIAG frame `diagLast` and SWV frame
// `swvLast` have arrived (0: none of that feed), stops the process and
// returns what the receiver got, in order.
std::vector<Received> ReceiveUpTo(KestrelRun& k, int diagLast, int swvLast) {
  std::vector<Received> got;
  auto has = [&](Received::Kind kind, int number) {
    return number == 0 ||
           std::any_of(got.begin(), got.end(), [&](const Received& r) { return r.kind == kind && r.number == number; });
  };
  EXPECT_TRUE(Eventually([&] {
    got.clear();
    for (const auto& request : k.Receiver().Requests()) got.push_back(Classify(request.body));
    return has(Received::kDiag, diagLast) && has(Received::kSwv, swvLast);
  })) << "the last frames' documents did not arrive";
  const auto status = k.Stop();
  EXPECT_TRUE(status.has_value() && status->exited && status->code == 0) << k.Proc().Output();
  got.clear();
  for (const auto& request : k.Receiver().Requests()) got.push_back(Classify(request.body));
  return got;
}

// Each feed's documents are those of its frames 1 to n, each once and in
// order; an offline document may come before the first of them (a start
// without frames) or after the last (the silence after them), never among
// them.
void ExpectEachFeedInOrder(const std::vector<Received>& got, int diagFrames, int swvFrames) {
  std::vector<int> diag;
  std::vector<int> swv;
  std::vector<std::size_t> offline;
  std::size_t firstNumbered = got.size();
  std::size_t lastNumbered = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    switch (got[i].kind) {
      case Received::kDiag: diag.push_back(got[i].number); break;
      case Received::kSwv: swv.push_back(got[i].number); break;
      case Received::kOffline: offline.push_back(i); continue;
      case Received::kOther: ADD_FAILURE() << "document " << i << " is none of the expected"; continue;
    }
    firstNumbered = std::min(firstNumbered, i);
    lastNumbered = i;
  }
  auto upTo = [](int n) {
    std::vector<int> numbers(static_cast<std::size_t>(n));
    std::iota(numbers.begin(), numbers.end(), 1);
    return numbers;
  };
  EXPECT_EQ(diag, upTo(diagFrames)) << "DIAG documents lost, repeated or out of order";
  EXPECT_EQ(swv, upTo(swvFrames)) << "SWV documents lost, repeated or out of order";
  for (std::size_t i : offline) {
    EXPECT_TRUE(i < firstNumbered || i > lastNumbered) << "offline document " << i << " among the frames' documents";
  }
}

// The receiver answers after 900 ms, within the sender's 1 s deadline, while
// both feeds send 20 frames a second for 3 s: the queue stays full, each
// feed holds back in turn, and the rest waits in the sockets. Once the
// receiver answers promptly, all of it follows.
TEST(BackPressureTest, SlowReceiverGetsEveryDocumentOnceInItsFeedsOrder) {
  constexpr int kFrames = 60;  // per feed
  KestrelRun k({.timeoutSeconds = 1, .stdoutLevel = "debug"});
  k.Receiver().SetReply(Reply::Answer(204, 900ms));
  ASSERT_TRUE(k.Start());

  long mostUnsent = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (int n = 1; n <= kFrames; ++n) {
    std::this_thread::sleep_until(begin + n * 50ms);  // the feeds' pace
    k.SendDiag(DiagFrame(n));
    k.SendSwv(SwvFrame(n));
    mostUnsent = std::max(mostUnsent, Unsent(k));
  }
  // The queue filled and both feeds held back.
  EXPECT_TRUE(Eventually([&] { return Unsent(k) >= kMostUnsent - 1; })) << "unsent: " << Unsent(k);
  mostUnsent = std::max(mostUnsent, Unsent(k));
  EXPECT_LE(mostUnsent, kMostUnsent) << "documents piled up beyond the queue";

  k.Receiver().SetReply(Reply::Answer(204));
  ExpectEachFeedInOrder(ReceiveUpTo(k, kFrames, kFrames), kFrames, kFrames);
}

// A feed whose document waits for room longer than its time-out, with no
// datagram behind it, is not silent: no offline document for it. SWV frames
// keep the queue full (and SWV busy); one DIAG frame then waits behind SWV's
// held document for nearly two 900 ms exchanges, well past the 1 s time-out. An
// offline document made meanwhile would come before the SWV documents still
// in the socket; the one that follows the wait comes a second after it,
// when the receiver, prompt again, has long taken them.
TEST(BackPressureTest, FeedWaitingForRoomLongerThanItsTimeOutIsNotOffline) {
  constexpr int kSwvFrames = 30;
  KestrelRun k({.timeoutSeconds = 1, .stdoutLevel = "debug"});
  k.Receiver().SetReply(Reply::Answer(204, 900ms));
  ASSERT_TRUE(k.Start());
  for (int n = 1; n <= kSwvFrames; ++n) k.SendSwv(SwvFrame(n));
  // One on its way, 10 queued, one held.
  ASSERT_TRUE(Eventually([&] { return k.Receiver().RequestCount() >= 1 && Unsent(k) >= kMostUnsent - 2; }))
      << "unsent: " << Unsent(k);

  // The DIAG frame, a moment after the start (so DIAG has not been silent
  // for a time-out), waits behind SWV's held document: the second take from
  // here admits it.
  const std::size_t taken = k.Receiver().RequestCount();
  k.SendDiag(DiagFrame(1));
  ASSERT_TRUE(k.Receiver().WaitForRequests(taken + 2, kWait));

  k.Receiver().SetReply(Reply::Answer(204));
  ExpectEachFeedInOrder(ReceiveUpTo(k, 1, kSwvFrames), 1, kSwvFrames);
}

// SIGTERM while the receiver never answers, the queue is full and both
// feeds hold a document back: the exchange on its way ends by its 1 s
// deadline, nothing queued is sent, and the process stops in its usual
// order with status 0.
TEST(BackPressureTest, SigtermWithAFullQueueAndASilentReceiverEndsPromptly) {
  KestrelRun k({.stdoutLevel = "debug"});
  k.Receiver().SetReply(Reply::Misbehave(Reply::Action::kNeverAnswer));
  ASSERT_TRUE(k.Start());
  for (int n = 1; n <= 20; ++n) {
    k.SendDiag(DiagFrame(n));
    k.SendSwv(SwvFrame(n));
  }
  ASSERT_TRUE(Eventually([&] { return k.Receiver().RequestCount() >= 1 && Unsent(k) >= kMostUnsent - 1; }))
      << "unsent: " << Unsent(k) << "\n" << k.Proc().Output();

  const std::size_t sentBefore = k.Receiver().RequestCount();
  const auto status = k.Stop();
  ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM; output:\n" << k.Proc().Output();
  EXPECT_TRUE(status->exited && status->code == 0) << k.Proc().Output();
  // At most the 1 s deadline; the margin is for a loaded machine.
  EXPECT_LT(k.SignalToExit(), 5s);
  EXPECT_LE(k.Receiver().RequestCount(), sentBefore + 1) << "queued documents were sent after SIGTERM";

  ExpectStopLinesInOrder(k);
  // The sender stopped after its exchange had ended, not in its middle.
  const auto lines = k.StdoutLines();
  EXPECT_LT(LastMessageIndex(lines, "Failed to send content to " + k.EndpointUrl()),
            MessageIndex(lines, "Shutting down sender"))
      << k.Proc().Output();
}

}  // namespace
}  // namespace kestrel::e2e
