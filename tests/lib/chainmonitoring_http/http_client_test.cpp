/*
 * Sends real PUT requests to a local HTTP receiver and checks which connection stages the trace
 * hooks record and which histogram each finished request lands in. The fixture keeps one client
 * per test, so a second request can reuse the first one's connection. Each request gets fresh
 * hooks, is ended with its status and path, and hands its trace back for inspection.
 */
#include "chainmonitoring/http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "chainmonitoring/chainmonitoring.h"
#include "httpclient/client.h"
#include "support/http_receiver.h"

namespace kestrel::chainmonitoring::http {
namespace {

using Clock = HttpClientTrace::Clock;
// A default time point marks a stage that never happened, such as a lookup on a reused connection.
constexpr Clock::time_point kUnset{};

class ClientTraceTest : public ::testing::Test {
 protected:
  // Histograms outlive a trace, so samples left by another test would break the size checks below.
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }

  // One PUT to `url` on `client` (made on first use) traced with fresh hooks, ended.
  std::unique_ptr<ClientTraceHooks> tracedPut(const std::string& url,
                                             std::shared_ptr<const PathPatternMatcher> pm = nullptr) {
    // Later calls keep this client and path_, so their `url` is not read.
    if (!client_) {
      auto endpoint = httpclient::Endpoint::Parse(url);
      EXPECT_TRUE(endpoint.has_value());
      if (!endpoint) return nullptr;
      // Cuts the query: "/devices/7?full=1" becomes "/devices/7". Without a '?', find gives npos
      // and the whole target stays. This must come before the endpoint is moved into the client.
      path_ = endpoint->Target().substr(0, endpoint->Target().find('?'));
      client_ = std::make_unique<httpclient::Client>(std::move(*endpoint), "application/json",
                                                     std::chrono::seconds(5));
    }
    auto hooks = WithPatternMatchingClientTrace("ToKAVO_Kestrel", std::move(pm));
    EXPECT_TRUE(hooks.has_value());
    if (!hooks) return nullptr;
    const auto status = client_->Put("{}", hooks->get());
    EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().Text());
    if (!status) return nullptr;
    // A failed End marks the test as failed, but the trace is still returned for the caller's
    // checks.
    if (Error err = (*hooks)->End(static_cast<int>(*status), path_)) ADD_FAILURE() << err.Text();
    return std::move(*hooks);
  }

  // Declared before client_, so the client is destroyed first, while the receiver still exists.
  testing::HttpReceiver receiver_;
  std::unique_ptr<httpclient::Client> client_;
  std::string path_;
};

TEST_F(ClientTraceTest, NewConnectionFromFirstAttemptReusedOneFromGettingIt) {
  receiver_.SetReply(testing::Reply::Answer(204));

  auto first = tracedPut(receiver_.Url("/a"));
  ASSERT_TRUE(first);
  const auto t = first->Trace().GetTimes();
  EXPECT_NE(t.t1, kUnset);
  EXPECT_NE(t.t2, kUnset);
  EXPECT_NE(t.t3, kUnset);
  EXPECT_LE(t.t1, t.t2);
  EXPECT_LE(t.t2, t.t3);
  EXPECT_LE(t.t3, t.t7);
  // The start is the lookup if there was one, else t1.
  EXPECT_EQ(first->Trace().GetDuration().value(), t.t7 - (t.t0 != kUnset ? t.t0 : t.t1));

  auto second = tracedPut(receiver_.Url("/a"));
  ASSERT_TRUE(second);
  const auto r = second->Trace().GetTimes();
  EXPECT_EQ(r.t0, kUnset);
  EXPECT_EQ(r.t1, kUnset);
  EXPECT_EQ(r.t2, kUnset);
  ASSERT_NE(r.t3, kUnset);
  EXPECT_EQ(second->Trace().GetDuration().value(), r.t7 - r.t3);

  EXPECT_EQ(receiver_.Connections(), 1u);
  EXPECT_EQ(Histogram("ToKAVO_Kestrel_2xx")->GetValues().size(), 2u);
}

TEST_F(ClientTraceTest, HostNameIsMeasuredFromTheLookup) {
  receiver_.SetReply(testing::Reply::Answer(500));
  auto trace = tracedPut("http://localhost:" + std::to_string(receiver_.Port()) + "/x");
  ASSERT_TRUE(trace);
  const auto t = trace->Trace().GetTimes();
  ASSERT_NE(t.t0, kUnset);
  EXPECT_NE(t.t1, kUnset);
  EXPECT_LE(t.t0, t.t3);
  EXPECT_EQ(trace->Trace().GetDuration().value(), t.t7 - t.t0);
  // A 500 is not a success, yet its duration is still recorded under 5xx.
  EXPECT_FALSE(trace->Trace().IsSuccess());
  EXPECT_EQ(Histogram("ToKAVO_Kestrel_5xx")->GetValues().size(), 1u);
}

TEST_F(ClientTraceTest, PatternIsMatchedAgainstTheRequestPath) {
  receiver_.SetReply(testing::Reply::Answer(404));
  auto pm = std::make_shared<PathPatternMatcher>();
  ASSERT_FALSE(pm->AddPattern("/devices/:id"));
  ASSERT_TRUE(tracedPut(receiver_.Url("/devices/7?full=1"), pm));
  EXPECT_EQ(Histogram("ToKAVO_Kestrel_devices_id_4xx")->GetValues().size(), 1u);
}

}  // namespace
}  // namespace kestrel::chainmonitoring::http
