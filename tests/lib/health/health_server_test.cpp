// The health router served by the HTTP server on 127.0.0.1, with the
// readiness lifecycle that the service's entry drives.
#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/server_thread.h"
#include "health/router.h"

namespace kestrel::health {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;

TEST(HealthServerTest, AnswersProbesOverHttpThroughTheServiceLifecycle) {
  testing::StderrCapture log;  // keeps the server's log lines out of the test output
  auto [router, err] = NewRouter("kestrel");
  ASSERT_FALSE(err);
  auto ready = router->NewReadinessCondition("service");
  const int port = testing::FreePort();
  testing::ServerThread server("127.0.0.1", port, router->AsHandler());

  // Serving, not yet ready.
  auto r = Fetch(port, "GET", "/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  r = Fetch(port, "GET", "/infoz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_EQ(r->body, R"({"service_name":"kestrel","readiness_conditions":{"service":false}})");

  ready->SetConditionState(true);
  const struct {
    const char* method;
    const char* target;
    int status;
    std::string body;
    std::string header;  // "name: value" that must be present, or empty
  } cases[] = {
      {"GET", "/livez", 200, "", "content-length: 0"},
      {"GET", "/readyz", 200, "", "content-length: 0"},
      {"GET", "/infoz", 200, R"({"service_name":"kestrel","readiness_conditions":{"service":true}})",
       "content-type: application/json"},
      {"POST", "/livez", 405, "", "allow: GET"},
      {"GET", "/nothing", 404, "404 page not found\n", "content-type: text/plain; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    r = Fetch(port, tc.method, tc.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    const auto colon = tc.header.find(": ");
    EXPECT_EQ(r->Header(tc.header.substr(0, colon)), tc.header.substr(colon + 2));
  }

  // Stopping: not ready while the server still serves.
  ready->SetConditionState(false);
  r = Fetch(port, "GET", "/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  r = Fetch(port, "GET", "/livez");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  server.Shutdown();
}

}  // namespace
}  // namespace kestrel::health
