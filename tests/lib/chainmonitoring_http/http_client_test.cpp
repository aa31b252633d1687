#include "chainmonitoring/http/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chainmonitoring/chainmonitoring.h"
#include "support/http_receiver.h"

namespace kestrel::chainmonitoring::http {
namespace {

using Clock = HttpClientTrace::Clock;
constexpr Clock::time_point kUnset{};

// Routes a handle's events to the hooks of the request in flight.
class ForwardingSink final : public CurlEventSink {
 public:
  ClientTraceHooks* hooks = nullptr;
  void NameLookupStarted() override { hooks->NameLookupStarted(); }
  void ConnectionAttemptStarted() override { hooks->ConnectionAttemptStarted(); }
  bool ConnectionObtained() override {
    hooks->ConnectionObtained();
    return true;
  }
};

class CurlTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    handle_ = curl_easy_init();
    ASSERT_NE(handle_, nullptr);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION,
                     +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
    ASSERT_FALSE(InstallEventCallbacks(handle_, &sink_));
  }
  void TearDown() override {
    curl_easy_cleanup(handle_);
    ResetForTesting();
  }

  // One GET of `url` traced with fresh hooks, ended.
  std::unique_ptr<ClientTraceHooks> TracedGet(const std::string& url,
                                             std::shared_ptr<const PathPatternMatcher> pm = nullptr) {
    auto hooks = WithPatternMatchingClientTrace(handle_, "ToKAVO_Kestrel", std::move(pm));
    EXPECT_TRUE(hooks.has_value());
    if (!hooks) return nullptr;
    sink_.hooks = hooks->get();
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    const CURLcode rc = curl_easy_perform(handle_);
    sink_.hooks = nullptr;
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    if (Error err = (*hooks)->End()) ADD_FAILURE() << err.Text();
    return std::move(*hooks);
  }

  testing::HttpReceiver receiver_;
  ForwardingSink sink_;
  CURL* handle_ = nullptr;
};

TEST_F(CurlTraceTest, NewConnectionFromFirstAttemptReusedOneFromGettingIt) {
  receiver_.SetReply(testing::Reply::Answer(204));

  auto first = TracedGet(receiver_.Url("/a"));
  ASSERT_TRUE(first);
  const auto t = first->Trace().GetTimes();
  EXPECT_NE(t.t1, kUnset);
  EXPECT_NE(t.t2, kUnset);
  EXPECT_NE(t.t3, kUnset);
  EXPECT_LE(t.t1, t.t2);
  EXPECT_LE(t.t2, t.t3);
  EXPECT_LE(t.t3, t.t7);
  EXPECT_EQ(first->Trace().GetDuration().value(), t.t7 - (t.t0 != kUnset ? t.t0 : t.t1));

  auto second = TracedGet(receiver_.Url("/b"));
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

TEST_F(CurlTraceTest, HostNameIsMeasuredFromTheLookup) {
  receiver_.SetReply(testing::Reply::Answer(500));
  auto trace = TracedGet("http://localhost:" + std::to_string(receiver_.Port()) + "/x");
  ASSERT_TRUE(trace);
  const auto t = trace->Trace().GetTimes();
  ASSERT_NE(t.t0, kUnset);
  EXPECT_NE(t.t1, kUnset);
  EXPECT_LE(t.t0, t.t3);
  EXPECT_EQ(trace->Trace().GetDuration().value(), t.t7 - t.t0);
  EXPECT_FALSE(trace->Trace().IsSuccess());
  EXPECT_EQ(Histogram("ToKAVO_Kestrel_5xx")->GetValues().size(), 1u);
}

TEST_F(CurlTraceTest, PatternIsMatchedAgainstTheRequestPath) {
  receiver_.SetReply(testing::Reply::Answer(404));
  auto pm = std::make_shared<PathPatternMatcher>();
  ASSERT_FALSE(pm->AddPattern("/devices/:id"));
  ASSERT_TRUE(TracedGet(receiver_.Url("/devices/7?full=1"), pm));
  EXPECT_EQ(Histogram("ToKAVO_Kestrel_devices_id_4xx")->GetValues().size(), 1u);
}

}  // namespace
}  // namespace kestrel::chainmonitoring::http
