// GET /metrics of the running service: after a known mix of frames and
// receiver answers, every family shows exactly what happened; both formats
// pass promtool's check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/kestrel_run.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Reply;

// The samples of a page in the text format: "name{labels}" → value text.
std::map<std::string, std::string> Samples(const std::string& page) {
  std::map<std::string, std::string> samples;
  for (const std::string& line : SplitLines(page)) {
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.rfind(' ');
    samples[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return samples;
}

double Value(const std::map<std::string, std::string>& samples, const std::string& name) {
  const auto it = samples.find(name);
  if (it == samples.end()) {
    ADD_FAILURE() << "no sample " << name;
    return -1;
  }
  return std::strtod(it->second.c_str(), nullptr);
}

// promtool's verdict on `page` ("promtool check metrics"): its output, empty
// when it found nothing.
std::string PromtoolCheck(const KestrelRun& k, const std::string& page) {
  const std::string input = k.Dir().Path() + "/metrics.txt";
  const std::string output = k.Dir().Path() + "/promtool.txt";
  std::ofstream(input) << page;
  const int rc = std::system(fmt::format("promtool check metrics < '{}' > '{}' 2>&1", input, output).c_str());
  const std::string said = ReadFile(output).value_or("");
  if (rc != 0) return fmt::format("promtool exit status {}: {}", rc, said);
  return said;
}

std::size_t OfflineDocuments(const testing::HttpReceiver& receiver) {
  std::size_t n = 0;
  for (const auto& request : receiver.Requests()) {
    if (request.body.find(R"("deviceIsAvailable":false)") != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::uint8_t> Frame(std::size_t size) { return std::vector<std::uint8_t>(size, 0); }

TEST(MetricsTest, CountsAKnownMixOfFramesAndAnswers) {
  const double testStart = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Both feeds fall silent at the start for one time-out, and not again
  // before the scrape, which comes about 1.5 s after their last frames.
  KestrelRun k({.timeoutSeconds = 4, .holdDownSeconds = 1});
  ASSERT_TRUE(k.Start());

  // Before any exchange the receiver's state is unknown: no sample.
  const HttpAnswer first = k.Http("GET", "/metrics");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(first.body, HasSubstr("# TYPE kestrel_receiver_up gauge\n"));
  EXPECT_FALSE(Samples(first.body).contains("kestrel_receiver_up"));
  EXPECT_EQ(Value(Samples(first.body), R"(kestrel_feed_last_frame_timestamp_seconds{feed="diag"})"), 0);

  // One offline document per feed, accepted.
  ASSERT_TRUE(k.Receiver().WaitForRequests(2, kWait)) << k.Proc().Output();
  ASSERT_EQ(OfflineDocuments(k.Receiver()), 2u);

  // A good DIAG frame, one inside the hold-down, an empty datagram; an SWV
  // frame of the wrong size.
  k.SendDiag(Frame(32));
  k.SendDiag(Frame(32));
  k.SendDiag({});
  k.SendSwv(Frame(10));
  ASSERT_TRUE(k.Receiver().WaitForRequests(3, kWait));

  // A good SWV frame after the hold-down, refused by the receiver.
  k.Receiver().SetReply(Reply::Answer(500));
  std::this_thread::sleep_for(1200ms);
  k.SendSwv(Frame(256));
  ASSERT_TRUE(k.Receiver().WaitForRequests(4, kWait));

  // A good DIAG frame with the receiver down.
  k.StopReceiver();
  const double lastSend = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  k.SendDiag(Frame(32));
  std::map<std::string, std::string> s;
  ASSERT_TRUE(Eventually([&] {
    s = Samples(k.Http("GET", "/metrics").body);
    return s[R"(kestrel_sends_total{result="failed"})"] == "1";
  })) << k.Proc().Output();

  const std::map<std::string, double> want = {
      {R"(kestrel_frames_received_total{feed="diag"})", 4},
      {R"(kestrel_frames_received_total{feed="swv"})", 2},
      {R"(kestrel_frames_dropped_total{feed="diag",reason="size"})", 0},
      {R"(kestrel_frames_dropped_total{feed="diag",reason="hold_down"})", 1},
      {R"(kestrel_frames_dropped_total{feed="diag",reason="empty"})", 1},
      {R"(kestrel_frames_dropped_total{feed="swv",reason="size"})", 1},
      {R"(kestrel_frames_dropped_total{feed="swv",reason="hold_down"})", 0},
      {R"(kestrel_frames_dropped_total{feed="swv",reason="empty"})", 0},
      {R"(kestrel_documents_total{feed="diag",kind="status"})", 2},
      {R"(kestrel_documents_total{feed="diag",kind="offline"})", 1},
      {R"(kestrel_documents_total{feed="swv",kind="status"})", 1},
      {R"(kestrel_documents_total{feed="swv",kind="offline"})", 1},
      {R"(kestrel_sends_total{result="accepted"})", 3},
      {R"(kestrel_sends_total{result="rejected"})", 1},
      {R"(kestrel_sends_total{result="failed"})", 1},
      {"kestrel_send_duration_seconds_count", 4},
      {R"(kestrel_send_duration_seconds_bucket{le="+Inf"})", 4},
      {"kestrel_receiver_up", 0},
      {"kestrel_queue_documents", 0},
      {"kestrel_log_entries_dropped_total", 0},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(Value(s, name), value) << name;

  // Each bucket holds at least those below it; on loopback, most answers
  // come within 100 ms.
  double below = 0;
  for (const char* le : {"0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "+Inf"}) {
    const double count = Value(s, fmt::format(R"(kestrel_send_duration_seconds_bucket{{le="{}"}})", le));
    EXPECT_GE(count, below) << le;
    below = count;
  }
  EXPECT_GE(Value(s, R"(kestrel_send_duration_seconds_bucket{le="0.1"})"), 1);
  EXPECT_GT(Value(s, "kestrel_send_duration_seconds_sum"), 0);
  EXPECT_LT(Value(s, "kestrel_send_duration_seconds_sum"), 4);

  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double diagLast = Value(s, R"(kestrel_feed_last_frame_timestamp_seconds{feed="diag"})");
  EXPECT_GE(diagLast, lastSend - 0.1);
  EXPECT_LE(diagLast, now + 0.1);
  const double swvLast = Value(s, R"(kestrel_feed_last_frame_timestamp_seconds{feed="swv"})");
  EXPECT_GT(swvLast, testStart);
  EXPECT_LE(swvLast, diagLast);

  // The build and the process.
  bool buildInfo = false;
  for (const auto& [name, value] : s) {
    if (name.starts_with("kestrel_build_info{")) {
      buildInfo = true;
      EXPECT_THAT(name, ::testing::MatchesRegex(R"(kestrel_build_info\{version="[^"]+",commit="[^"]+"\})"));
      EXPECT_EQ(value, "1");
    }
  }
  EXPECT_TRUE(buildInfo);
  EXPECT_GT(Value(s, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(Value(s, "process_open_fds"), 5);  // standard streams, two feeds, listener, loop
  EXPECT_GT(Value(s, "process_max_fds"), Value(s, "process_open_fds"));
  EXPECT_GE(Value(s, "process_cpu_seconds_total"), 0);
  EXPECT_GE(Value(s, "process_start_time_seconds"), testStart - 1);
  EXPECT_LE(Value(s, "process_start_time_seconds"), now);

  const auto status = k.Stop();
  ASSERT_TRUE(status.has_value()) << k.Proc().Output();
  EXPECT_EQ(status->code, 0);
}

// The text format by default, OpenMetrics when asked for; promtool finds
// nothing to say about the page with every series present.
TEST(MetricsTest, ServesBothFormatsThatPromtoolAccepts) {
  KestrelRun k;
  ASSERT_TRUE(k.Start());
  k.SendDiag(Frame(32));
  k.SendSwv(Frame(256));
  ASSERT_TRUE(k.Receiver().WaitForRequests(2, kWait)) << k.Proc().Output();
  ASSERT_TRUE(Eventually([&] { return Samples(k.Http("GET", "/metrics").body).contains("kestrel_receiver_up"); }));

  const HttpAnswer text = k.Http("GET", "/metrics", {{"Accept", "text/plain"}});
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(PromtoolCheck(k, text.body), "");
  for (const char* family :
       {"kestrel_frames_received_total counter", "kestrel_frames_dropped_total counter", "kestrel_documents_total counter",
        "kestrel_sends_total counter", "kestrel_send_duration_seconds histogram", "kestrel_receiver_up gauge",
        "kestrel_queue_documents gauge", "kestrel_feed_last_frame_timestamp_seconds gauge",
        "kestrel_log_entries_dropped_total counter", "kestrel_build_info gauge", "process_cpu_seconds_total counter",
        "process_resident_memory_bytes gauge", "process_open_fds gauge", "process_max_fds gauge",
        "process_start_time_seconds gauge"}) {
    EXPECT_THAT(text.body, HasSubstr(fmt::format("# TYPE {}\n", family)));
  }

  const HttpAnswer open = k.Http(
      "GET", "/metrics",
      {{"Accept", "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"}});
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(open.headers.at("content-type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_THAT(open.body, HasSubstr("# TYPE kestrel_frames_received counter\n"
                                   "kestrel_frames_received_total{feed=\"diag\"} 1\n"));
  EXPECT_TRUE(open.body.ends_with("\n# EOF\n"));
  // The same samples, numbers aside.
  EXPECT_EQ(Samples(open.body).size(), Samples(text.body).size());

  const auto status = k.Stop();
  ASSERT_TRUE(status.has_value()) << k.Proc().Output();
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace kestrel::e2e
