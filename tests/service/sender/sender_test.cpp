#include "service/status/sender.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "chainmonitoring/chainmonitoring.h"
#include "logging/logging.h"
#include "service/nvr/diag.h"
#include "service/status/json.h"
#include "support/http_receiver.h"

namespace kestrel::status {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpReceiver;
using testing::Reply;
using Action = Reply::Action;
using logging::Level;

struct LogEntry {
  Level level;
  std::string message;
  std::string error;
};

class CaptureHook final : public logging::Hook {
 public:
  kestrel::Error Fire(const logging::Record& r) override {
    std::lock_guard hold(mu_);
    entries_.push_back({r.level, std::string(r.message), r.error ? r.error->Text() : ""});
    return {};
  }
  std::vector<LogEntry> Entries() const {
    std::lock_guard hold(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

// A document told apart from others by its rolling-stock number.
DeviceStatus Doc(int n) { return NewDeviceStatus(std::to_string(n), "2024-03-05T07:08:09.045Z", false, {}); }

// The URL of a port that refuses connections (a receiver that has just gone).
std::string RefusingUrl() {
  HttpReceiver gone;
  return gone.Url();
}

// A StatusSender on a loop that the test's thread runs.
class LoopSender {
 public:
  explicit LoopSender(std::string endpoint, ReceiverWatcher watcher = {})
      : sender_(loop_, std::move(endpoint), std::move(watcher)) {}

  // Sends `doc` and runs the loop until its exchange is over.
  void Send(const DeviceStatus& doc) {
    bool done = false;
    sender_.Send(doc, [&done] { done = true; });
    RunUntil([&done] { return done; });
  }
  // Sends what `queue` gets from now on (status_queue.h).
  void Start(StatusQueue& queue) { sender_.Start(queue); }
  // Stops the sender and runs the loop until it has stopped.
  void Stop() {
    bool stopped = false;
    sender_.Stop([&stopped] { stopped = true; });
    RunUntil([&stopped] { return stopped; });
  }
  // Runs the loop until `done` holds, for at most `limit`; whether it holds.
  template <typename Done>
  bool RunUntil(Done done, std::chrono::nanoseconds limit = 30s) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
      // A loop that ran out of work stops, and runs nothing more until restarted.
      if (loop_.stopped()) loop_.restart();
      loop_.run_one_for(5ms);
    }
    return done();
  }

  // Runs what is ready now, then the loop for `d`: how many handlers ran in
  // that time.
  std::size_t HandlersWithin(std::chrono::nanoseconds d) {
    if (loop_.stopped()) loop_.restart();
    loop_.poll();
    return loop_.run_for(d);
  }

  int ErrorCounter() const { return sender_.ErrorCounter(); }
  const ReceiverState& Receiver() const { return sender_.Receiver(); }
  const std::string& LogUrl() const { return sender_.LogUrl(); }

 private:
  boost::asio::io_context loop_{1};
  StatusSender sender_;
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logging::ResetForTesting({.stdoutFd = devNull_, .stderrFd = devNull_, .clock = {}, .utcOffset = {}});
    logging::SetLowestLevel("trace", {});
    logging::AddHook(logging::LevelsUpTo(Level::kTrace), log_);
    chainmonitoring::ResetForTesting();
  }
  void TearDown() override {
    logging::ResetForTesting();
    chainmonitoring::ResetForTesting();
    ::close(devNull_);
  }

  std::vector<LogEntry> At(Level level) const {
    std::vector<LogEntry> out;
    for (LogEntry& e : log_->Entries()) {
      if (e.level == level) out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> out;
    for (const LogEntry& e : At(level)) out.push_back(e.message);
    return out;
  }
  // Samples in the trace histograms of the three status classes.
  static std::array<std::size_t, 3> Samples() {
    std::array<std::size_t, 3> n{};
    const char* names[] = {"ToKAVO_Kestrel_2xx", "ToKAVO_Kestrel_4xx", "ToKAVO_Kestrel_5xx"};
    for (int i = 0; i < 3; ++i) n[i] = chainmonitoring::Histogram(names[i])->GetValues().size();
    return n;
  }
  static std::vector<std::string> Bodies(const HttpReceiver& receiver) {
    std::vector<std::string> out;
    for (const auto& r : receiver.Requests()) out.push_back(r.body);
    return out;
  }

  int devNull_ = -1;
  std::shared_ptr<CaptureHook> log_ = std::make_shared<CaptureHook>();
};

TEST_F(SenderTest, DiagFrameDocumentArrivesAsOnePutWithTheExactJson) {
  HttpReceiver receiver;
  StatusQueue queue(10);
  LoopSender sender(receiver.Url("/api/status"));
  sender.Start(queue);
  const auto now = std::chrono::system_clock::time_point(1709622489045ms);
  auto handler = nvr::DiagHandler(queue, "2401", [now] { return now; });
  std::array<std::uint8_t, nvr::kDiagMessageSize> frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(17 + 29 * i);
  const std::string expected = ToJson(handler.ToDeviceStatus(*nvr::DecodeDiagMessage(frame)));
  ASSERT_GT(expected.size(), 1024u);  // large enough that a client could ask for a 100 answer first

  ASSERT_FALSE(handler.Handle(frame));
  ASSERT_TRUE(sender.RunUntil([&] { return receiver.Requests().size() >= 1; }));
  sender.Stop();

  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& put = requests[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/api/status");
  EXPECT_EQ(put.body, expected);
  std::vector<std::string> names;
  for (const auto& [name, value] : put.headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("Content-Length", "Content-Type", "Host"));
  EXPECT_EQ(put.Header("content-type"), "application/json");
  EXPECT_EQ(put.Header("content-length"), std::to_string(expected.size()));

  EXPECT_THAT(Messages(Level::kError), ::testing::IsEmpty());
  EXPECT_THAT(Messages(Level::kDebug),
              ::testing::Contains("Message sent to " + receiver.Url("/api/status") + ", response code 204"));
  EXPECT_THAT(Messages(Level::kInfo), ::testing::Contains("Shutting down sender"));
  EXPECT_EQ(Samples(), (std::array<std::size_t, 3>{1, 0, 0}));
}

TEST_F(SenderTest, Only200And204AreAcceptedAndNothingIsResentOrFollowed) {
  HttpReceiver receiver;
  LoopSender sender(receiver.Url());
  struct Case {
    int status;
    bool accepted;
    std::array<std::size_t, 3> samples;  // after this case, cumulative
  };
  const Case cases[] = {
      {204, true, {1, 0, 0}}, {200, true, {2, 0, 0}}, {201, false, {3, 0, 0}},
      {500, false, {3, 0, 1}}, {404, false, {3, 1, 1}}, {302, false, {3, 1, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Reply reply = Reply::Answer(c.status);
    reply.headers = {{"Location", receiver.Url("/elsewhere")}};
    receiver.QueueReply(reply);
    const std::size_t errorsBefore = At(Level::kError).size();
    sender.Send(Doc(++n));

    const auto errors = At(Level::kError);
    if (c.accepted) {
      EXPECT_EQ(errors.size(), errorsBefore);
    } else {
      ASSERT_EQ(errors.size(), errorsBefore + 1);
      EXPECT_EQ(errors.back().message, "Receiver didn't accept our message, response " + std::to_string(c.status));
    }
    EXPECT_EQ(Messages(Level::kDebug).back(),
              "Message sent to " + receiver.Url() + ", response code " + std::to_string(c.status));
    EXPECT_EQ(sender.ErrorCounter(), 0);
    EXPECT_EQ(Samples(), c.samples);
    EXPECT_EQ(receiver.Requests().size(), static_cast<std::size_t>(n));
  }
  for (const auto& r : receiver.Requests()) EXPECT_EQ(r.target, "/status");
  const auto traceErrors = At(Level::kDebug);
  auto it = std::find_if(traceErrors.begin(), traceErrors.end(), [&](const LogEntry& e) {
    return e.message == "Cannot end HTTP client trace for request to " + receiver.Url();
  });
  ASSERT_NE(it, traceErrors.end());
  EXPECT_EQ(it->error, "not interested in response code 302");
}

TEST_F(SenderTest, TransportFailuresAreLoggedSendFailures) {
  struct Case {
    const char* label;
    std::optional<Reply> reply;  // none: nobody listens
    bool timesOut;
  };
  const Case cases[] = {
      {"connection refused", std::nullopt, false},
      {"never answers", Reply::Misbehave(Action::kNeverAnswer), true},
      {"answers after 1.5 s", Reply::Answer(204, 1500ms), true},
      {"closes mid-header", Reply::Misbehave(Action::kCloseMidHeader), false},
      {"closes without an answer", Reply::Misbehave(Action::kCloseWithoutAnswer), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_ = std::make_shared<CaptureHook>();
    logging::ResetForTesting({.stdoutFd = devNull_, .stderrFd = devNull_, .clock = {}, .utcOffset = {}});
    logging::SetLowestLevel("trace", {});
    logging::AddHook(logging::LevelsUpTo(Level::kTrace), log_);
    chainmonitoring::ResetForTesting();

    std::optional<HttpReceiver> receiver;
    if (c.reply) {
      receiver.emplace();
      receiver->SetReply(*c.reply);
    }
    const std::string url = receiver ? receiver->Url() : RefusingUrl();
    LoopSender sender(url);
    const auto start = std::chrono::steady_clock::now();
    sender.Send(Doc(1));
    const auto took = std::chrono::steady_clock::now() - start;

    const auto errors = At(Level::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Failed to send content to " + url);
    EXPECT_FALSE(errors[0].error.empty());
    EXPECT_EQ(sender.ErrorCounter(), 1);
    EXPECT_EQ(Samples(), (std::array<std::size_t, 3>{0, 0, 0}));
    if (receiver) {
      EXPECT_EQ(receiver->Requests().size(), 1u);
    }
    // The one-second bound, with room for a loaded machine.
    if (c.timesOut) {
      EXPECT_GE(took, 900ms);
    }
    EXPECT_LT(took, 5s);
  }
}

TEST_F(SenderTest, TenFailuresLogFiveThenStopThenAnAnswerRearms) {
  HttpReceiver receiver;
  for (int i = 0; i < 10; ++i) receiver.QueueReply(Reply::Misbehave(Action::kCloseWithoutAnswer));
  receiver.QueueReply(Reply::Answer(500));
  // The 500 leaves the connection open: the next request goes out on it and
  // fails, not sent again, when the receiver reads it and closes unanswered.
  receiver.QueueReply(Reply::Misbehave(Action::kCloseWithoutAnswer));
  LoopSender sender(receiver.Url());
  const std::string failed = "Failed to send content to " + receiver.Url();
  const std::string stopped = "Too many attempts to send content to " + receiver.Url() + ", logging is stopped";

  const int counters[] = {1, 2, 3, 4, 5, 6, 6, 6, 6, 6};
  for (int i = 0; i < 10; ++i) {
    sender.Send(Doc(i));
    EXPECT_EQ(sender.ErrorCounter(), counters[i]) << "send " << i;
  }
  EXPECT_THAT(Messages(Level::kError), ElementsAre(failed, failed, failed, failed, failed, stopped));
  for (const LogEntry& e : At(Level::kError)) EXPECT_FALSE(e.error.empty());

  sender.Send(Doc(10));  // any answer re-arms
  EXPECT_EQ(sender.ErrorCounter(), 0);
  sender.Send(Doc(11));
  EXPECT_EQ(sender.ErrorCounter(), 1);
  EXPECT_THAT(Messages(Level::kError),
              ElementsAre(failed, failed, failed, failed, failed, stopped,
                          "Receiver didn't accept our message, response 500", failed));
  EXPECT_EQ(receiver.Requests().size(), 12u);
}

// The watcher hears of each change between reachable and failing once, not
// per document; the first answer after failures (of any status) is one info
// line, and the failure lines keep their five-then-silent rule.
TEST_F(SenderTest, ReceiverStateChangesAreToldOnceAndTheRecoveryIsOneInfoLine) {
  HttpReceiver receiver;
  for (int i = 0; i < 7; ++i) receiver.QueueReply(Reply::Misbehave(Action::kCloseWithoutAnswer));
  receiver.QueueReply(Reply::Answer(500));
  receiver.QueueReply(Reply::Answer(204));
  receiver.QueueReply(Reply::Misbehave(Action::kCloseWithoutAnswer));
  receiver.QueueReply(Reply::Answer(204));
  std::vector<ReceiverState> told;
  LoopSender sender(receiver.Url(), [&told](const ReceiverState& state) { told.push_back(state); });
  const std::string again = "Receiver at " + receiver.Url() + " reachable again after ";

  const auto before = std::chrono::system_clock::now();
  sender.Send(Doc(0));
  const auto after = std::chrono::system_clock::now();
  for (int i = 1; i < 7; ++i) sender.Send(Doc(i));
  ASSERT_EQ(told.size(), 1u) << "one change, seven failures";
  EXPECT_FALSE(told[0].reachable);
  EXPECT_GE(told[0].since, before);
  EXPECT_LE(told[0].since, after) << "the time of the first failure";
  ASSERT_FALSE(At(Level::kError).empty());
  EXPECT_EQ(told[0].error.Text(), At(Level::kError)[0].error);
  EXPECT_TRUE(Messages(Level::kInfo).empty());

  sender.Send(Doc(7));  // 500: the receiver answers, so it is reachable
  sender.Send(Doc(8));  // 204
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[1].reachable);
  EXPECT_EQ(sender.Receiver().reachable, true);

  sender.Send(Doc(9));  // one failure, then an answer
  sender.Send(Doc(10));
  ASSERT_EQ(told.size(), 4u);
  EXPECT_FALSE(told[2].reachable);
  EXPECT_TRUE(told[3].reachable);
  EXPECT_THAT(Messages(Level::kInfo), ElementsAre(again + "7 failed sends", again + "1 failed send"));
  const std::string failed = "Failed to send content to " + receiver.Url();
  const std::string stopped = "Too many attempts to send content to " + receiver.Url() + ", logging is stopped";
  EXPECT_THAT(Messages(Level::kError), ElementsAre(failed, failed, failed, failed, failed, stopped,
                                                   "Receiver didn't accept our message, response 500", failed));

  // An endpoint that is not a URL fails every document: one change.
  std::vector<ReceiverState> notUrl;
  LoopSender broken("not a url", [&notUrl](const ReceiverState& state) { notUrl.push_back(state); });
  broken.Send(Doc(0));
  broken.Send(Doc(1));
  ASSERT_EQ(notUrl.size(), 1u);
  EXPECT_FALSE(notUrl[0].reachable);
  EXPECT_FALSE(notUrl[0].error.Text().empty());
}

TEST_F(SenderTest, ARequestOnAReusedConnectionIsSentOnceMoreOnlyAfterAReset) {
  struct Case {
    const char* label;
    Reply second;  // the answer to the request on the reused connection
    bool failed;   // the second document is logged as failed, and not sent again
  };
  const Case cases[] = {
      {"reset unanswered: sent once more", Reply::Misbehave(Action::kReset), false},
      {"closed, then reset, unanswered: sent once more", Reply::Misbehave(Action::kCloseThenReset), false},
      {"closed unanswered: a failure", Reply::Misbehave(Action::kCloseWithoutAnswer), true},
      {"half-closed unanswered: a failure", Reply::Misbehave(Action::kHalfCloseWithoutAnswer), true},
      {"closed mid-header: a failure", Reply::Misbehave(Action::kCloseMidHeader), true},
      {"never answers: a failure", Reply::Misbehave(Action::kNeverAnswer), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t errorsBefore = At(Level::kError).size();
    const std::array<std::size_t, 3> samplesBefore = Samples();
    HttpReceiver receiver;
    receiver.QueueReply(Reply::Answer(204));
    receiver.QueueReply(c.second);
    LoopSender sender(receiver.Url());
    sender.Send(Doc(1));
    sender.Send(Doc(2));

    const auto errors = At(Level::kError);
    EXPECT_EQ(errors.size() - errorsBefore, c.failed ? 1u : 0u);
    if (c.failed && errors.size() > errorsBefore) {
      EXPECT_EQ(errors.back().message, "Failed to send content to " + receiver.Url());
      EXPECT_FALSE(errors.back().error.empty());
    }
    EXPECT_EQ(sender.ErrorCounter(), c.failed ? 1 : 0);
    // Only an answered request is timed.
    EXPECT_EQ(Samples()[0] - samplesBefore[0], c.failed ? 1u : 2u);

    sender.Send(Doc(3));  // on a fresh connection either way
    EXPECT_EQ(sender.ErrorCounter(), 0);
    // Every document reached the receiver once, whether the second was resent or failed.
    EXPECT_THAT(Bodies(receiver), ElementsAre(ToJson(Doc(1)), ToJson(Doc(2)), ToJson(Doc(3))));
    EXPECT_EQ(receiver.Connections(), 2u);
  }
}

TEST_F(SenderTest, ReceiverClosingAfterEveryAnswerGetsEveryDocument) {
  HttpReceiver receiver;
  receiver.SetReply(Reply::Misbehave(Action::kCloseAfterAnswer));
  LoopSender sender(receiver.Url());
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    sender.Send(Doc(i));
    expected.push_back(ToJson(Doc(i)));
    // Some requests follow the close at once, others once it has arrived.
    if (i % 3 == 0) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(Bodies(receiver), expected);
  EXPECT_THAT(Messages(Level::kError), ::testing::IsEmpty());
  EXPECT_EQ(Samples(), (std::array<std::size_t, 3>{60, 0, 0}));

  // Queued documents go out one in the completion of the other, without a
  // pause to notice the close first: each meets a reset and is sent again.
  StatusQueue queue(10);
  sender.Start(queue);
  for (int i = 60; i < 90; ++i) {
    queue.Put(Doc(i));
    expected.push_back(ToJson(Doc(i)));
  }
  ASSERT_TRUE(sender.RunUntil([&] { return queue.Empty() && receiver.Requests().size() >= 90; }));
  sender.Stop();
  EXPECT_EQ(Bodies(receiver), expected);
  EXPECT_THAT(Messages(Level::kError), ::testing::IsEmpty());
}

TEST_F(SenderTest, TheDeadlineHoldsForEachExchangeAndLeavesAnIdleLoopAsleep) {
  HttpReceiver receiver;
  receiver.QueueReply(Reply::Answer(204));
  receiver.QueueReply(Reply::Answer(204, 600ms));
  receiver.QueueReply(Reply::Misbehave(Action::kNeverAnswer));
  receiver.QueueReply(Reply::Answer(204));
  StatusQueue queue(10);
  LoopSender sender(receiver.Url());
  sender.Start(queue);
  // Back to back: the third starts 0.6 s into the first one's second, and
  // still gets a whole second before it fails.
  for (int i = 1; i <= 3; ++i) queue.Put(Doc(i));
  ASSERT_TRUE(sender.RunUntil([&] { return receiver.Requests().size() >= 3; }));
  const auto third = std::chrono::steady_clock::now();
  ASSERT_TRUE(sender.RunUntil([&] { return sender.ErrorCounter() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - third, 900ms);
  const auto errors = At(Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0].error, HasSubstr("timed out after 1000 ms"));

  // Idle, nothing of the client wakes the loop, however long it waits.
  EXPECT_EQ(sender.HandlersWithin(1500ms), 0u);
  queue.Put(Doc(4));
  ASSERT_TRUE(sender.RunUntil([&] { return sender.ErrorCounter() == 0; }));
  EXPECT_EQ(sender.HandlersWithin(1500ms), 0u);
  sender.Stop();
  EXPECT_THAT(Bodies(receiver), ElementsAre(ToJson(Doc(1)), ToJson(Doc(2)), ToJson(Doc(3)), ToJson(Doc(4))));
}

TEST_F(SenderTest, AnAnswerIsCompleteAtItsHeaders) {
  HttpReceiver receiver;
  // The body follows long after the headers, later than the request's bound.
  receiver.QueueReply(Reply::BodyLater(200, "{\"ok\":true,\"pad\":1}", 1600ms));
  receiver.QueueReply(Reply::Answer(204));
  LoopSender sender(receiver.Url());
  const auto start = std::chrono::steady_clock::now();
  sender.Send(Doc(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  sender.Send(Doc(2));

  EXPECT_THAT(Messages(Level::kError), ::testing::IsEmpty());
  EXPECT_THAT(Messages(Level::kDebug), ::testing::Contains("Message sent to " + receiver.Url() + ", response code 200"));
  EXPECT_EQ(sender.ErrorCounter(), 0);
  const auto samples = chainmonitoring::Histogram("ToKAVO_Kestrel_2xx")->GetValues();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_LT(samples[0], 900.0);  // the headers' time, not the body's
  // The unread body went with its connection.
  EXPECT_EQ(receiver.Connections(), 2u);
  EXPECT_EQ(receiver.Requests().size(), 2u);
}

TEST_F(SenderTest, EndpointsThatAreNeitherHttpNorHttpsUrlsFail) {
  struct Case {
    std::string endpoint;
    std::string error;  // of each failure
    bool sendFailure;   // counted and silenced; else "Failed to create HTTP PUT request"
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/status", "unsupported protocol scheme \"ftp\"", true},
      {"localhost:8090/status", "unsupported protocol scheme \"localhost\"", true},
      {"wss://127.0.0.1:8443/status", "unsupported protocol scheme \"wss\"", true},
      {"http:///status", "no host in request URL", true},
      {"http://127.0.0.1:99999/status", "invalid port \"99999\"", true},
      {"", "", false},
      {"not a url", "", false},
      {"http://exa mple.com/", "", false},
      {"http://127.0.0.1:8o80/status", "", false},       // a typo in the port
      {"http://127.0.0.1tus", "", false},                 // a typo after the host
      {"http://kestrel:s3cret@127.0.0.1:8080api/status", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const std::size_t before = At(Level::kError).size();
    LoopSender sender(c.endpoint);
    for (int i = 0; i < 8; ++i) sender.Send(Doc(i));
    auto errors = At(Level::kError);
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.sendFailure) {
      const std::string failed = "Failed to send content to " + c.endpoint;
      std::vector<std::string> messages;
      for (const LogEntry& e : errors) {
        messages.push_back(e.message);
        EXPECT_EQ(e.error, c.error);
      }
      EXPECT_THAT(messages, ElementsAre(failed, failed, failed, failed, failed,
                                        "Too many attempts to send content to " + c.endpoint + ", logging is stopped"));
      EXPECT_EQ(sender.ErrorCounter(), 6);
    } else {
      ASSERT_EQ(errors.size(), 8u);
      for (const LogEntry& e : errors) {
        EXPECT_EQ(e.message, "Failed to create HTTP PUT request");
        EXPECT_FALSE(e.error.empty());
      }
      EXPECT_EQ(sender.ErrorCounter(), 0);
    }
  }
}

TEST_F(SenderTest, AddressesAndNamesAreReached) {
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    std::optional<HttpReceiver> receiver;
    try {
      receiver.emplace(host == "[::1]" ? "::1" : "127.0.0.1");
    } catch (const std::exception&) {
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    const std::string url = "http://" + host + ":" + std::to_string(receiver->Port()) + "/status?rsu=2401";
    LoopSender sender(url);
    sender.Send(Doc(1));
    ASSERT_EQ(receiver->Requests().size(), 1u);
    EXPECT_EQ(receiver->Requests()[0].target, "/status?rsu=2401");
    EXPECT_EQ(receiver->Requests()[0].Header("host"), host + ":" + std::to_string(receiver->Port()));
    EXPECT_THAT(Messages(Level::kDebug), ::testing::Contains("Message sent to " + url + ", response code 204"));
  }
}

TEST_F(SenderTest, LogLinesShowTheUrlAsConfiguredWithThePasswordMasked) {
  HttpReceiver receiver;
  receiver.QueueReply(Reply::Answer(204));
  receiver.QueueReply(Reply::Answer(500));
  receiver.QueueReply(Reply::Misbehave(Action::kCloseWithoutAnswer));
  const std::string port = std::to_string(receiver.Port());
  LoopSender sender("http://kestrel:s3cret@127.0.0.1:" + port);
  for (int i = 0; i < 3; ++i) sender.Send(Doc(i));

  const std::string shown = "http://kestrel:xxxxx@127.0.0.1:" + port;  // no slash added
  EXPECT_EQ(sender.LogUrl(), shown);
  EXPECT_THAT(Messages(Level::kDebug), ::testing::Contains("Message sent to " + shown + ", response code 204"));
  EXPECT_THAT(Messages(Level::kError), ::testing::Contains("Failed to send content to " + shown));
  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].Header("authorization"), "Basic a2VzdHJlbDpzM2NyZXQ=");  // kestrel:s3cret
  for (const LogEntry& e : log_->Entries()) {
    EXPECT_THAT(e.message, ::testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(e.error, ::testing::Not(HasSubstr("s3cret")));
  }
}

TEST_F(SenderTest, DocumentsQueuedBehindASlowAnswerGoOutOnceInOrder) {
  HttpReceiver receiver;
  receiver.QueueReply(Reply::Answer(204, 300ms));
  StatusQueue queue(10);
  LoopSender sender(receiver.Url());
  sender.Start(queue);

  queue.Put(Doc(1));
  ASSERT_TRUE(sender.RunUntil([&] { return receiver.Requests().size() >= 1; }));  // the slow one is in flight
  // The next document is encoded while the answer is awaited; one dropped
  // after that must not go out in place of its successor.
  queue.Put(Doc(2));
  queue.Clear();
  for (int i = 3; i <= 8; ++i) queue.Put(Doc(i));
  ASSERT_TRUE(sender.RunUntil([&] { return receiver.Requests().size() >= 7; }));
  sender.Stop();

  std::vector<std::string> expected{ToJson(Doc(1))};
  for (int i = 3; i <= 8; ++i) expected.push_back(ToJson(Doc(i)));
  EXPECT_EQ(Bodies(receiver), expected);
  EXPECT_EQ(receiver.Connections(), 1u);
}

TEST_F(SenderTest, StopLeavesQueuedDocumentsAndWaitsForAtMostOneRequest) {
  HttpReceiver receiver;
  receiver.SetReply(Reply::Misbehave(Action::kNeverAnswer));
  StatusQueue queue(10);

  {  // idle: returns at once
    LoopSender idle(receiver.Url());
    idle.Start(queue);
    const auto start = std::chrono::steady_clock::now();
    idle.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  LoopSender sender(receiver.Url());
  sender.Start(queue);
  queue.Put(Doc(1));
  ASSERT_TRUE(sender.RunUntil([&] { return receiver.Requests().size() >= 1; }));
  queue.Put(Doc(2));
  queue.Put(Doc(3));
  const auto start = std::chrono::steady_clock::now();
  sender.Stop();
  // The request in flight ends by its one-second bound; room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  EXPECT_THAT(Bodies(receiver), ElementsAre(ToJson(Doc(1))));
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_THAT(Messages(Level::kInfo), ElementsAre("Shutting down sender", "Shutting down sender"));
}

}  // namespace
}  // namespace kestrel::status
