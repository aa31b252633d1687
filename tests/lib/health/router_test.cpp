// Unit tests of the health router, driven without a network.
#include "health/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel::health {
namespace {

namespace http = boost::beast::http;

// Hands a request straight to the router without a socket. Setting the method as a string keeps
// its spelling, so that a test can send "get" in lower case; 11 is how Beast writes HTTP/1.1.
HttpResponse Serve(const Router& router, std::string_view method, std::string_view target) {
  HttpRequest request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  return router.ServeHTTP(request);
}

// Beast gives an empty string for a field that is not there, so an empty expectation in a table
// means that the header must not carry a value.
std::string Text(const HttpResponse& r, http::field f) { return std::string(r[f]); }

TEST(RouterTest, AnswersTheHealthPathsAndRefusesOthers) {
  auto [router, err] = NewRouter("kestrel");
  ASSERT_FALSE(err) << err.Text();
  // The query is left out when the path is matched, but a trailing slash makes another path.
  // Methods are case-sensitive, so "get" is refused like POST, and HEAD is not answered by the GET
  // route. A known path with a wrong method gives 405 with an Allow header, an unknown path 404.
  const struct {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;
    std::string contentType;
    std::string allow;
  } cases[] = {
      {"GET", "/livez", 200, "", "", ""},
      {"GET", "/readyz", 200, "", "", ""},  // no condition yet: ready
      {"GET", "/infoz", 200, R"({"service_name":"kestrel","readiness_conditions":{}})", "application/json", ""},
      {"GET", "/livez?verbose=1", 200, "", "", ""},
      {"POST", "/livez", 405, "", "", "GET"},
      {"HEAD", "/readyz", 405, "", "", "GET"},
      {"get", "/infoz", 405, "", "", "GET"},
      {"GET", "/", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/livez/", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/metrics", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    const HttpResponse r = Serve(*router, tc.method, tc.target);
    EXPECT_EQ(r.result_int(), tc.status);
    EXPECT_EQ(r.body(), tc.body);
    EXPECT_EQ(Text(r, http::field::content_type), tc.contentType);
    EXPECT_EQ(Text(r, http::field::allow), tc.allow);
  }
}

TEST(RouterTest, ReadinessFollowsEveryCondition) {
  auto [router, err] = NewRouter("kestrel");
  ASSERT_FALSE(err);
  auto service = router->NewReadinessCondition("service");
  EXPECT_FALSE(service->GetConditionState()) << "a new condition is not ready";
  EXPECT_EQ(Serve(*router, "GET", "/readyz").result_int(), 500);
  EXPECT_EQ(Serve(*router, "GET", "/infoz").body(),
            R"({"service_name":"kestrel","readiness_conditions":{"service":false}})");

  service->SetConditionState(true);
  EXPECT_EQ(Serve(*router, "GET", "/readyz").result_int(), 200);
  EXPECT_EQ(Serve(*router, "GET", "/infoz").body(),
            R"({"service_name":"kestrel","readiness_conditions":{"service":true}})");

  // A second condition that is not ready makes the service not ready.
  auto other = router->NewReadinessCondition("database");
  // Readiness needs all conditions at once: service is true by now, but the new one starts as
  // false.
  EXPECT_EQ(Serve(*router, "GET", "/readyz").result_int(), 500);
  other->SetConditionState(true);
  EXPECT_EQ(Serve(*router, "GET", "/readyz").result_int(), 200);

  // A condition of the same name replaces the earlier one, which no longer
  // counts.
  auto replacement = router->NewReadinessCondition("service");
  // The replacement starts as false like any new condition, although the earlier one of that name
  // was true.
  EXPECT_EQ(Serve(*router, "GET", "/readyz").result_int(), 500);
  // The old handle can still be used, but the router no longer looks at it: setting it to true
  // does not make the service ready, and setting it to false further down does not undo readiness.
  service->SetConditionState(true);
  EXPECT_EQ(Serve(*router, "GET", "/readyz").result_int(), 500);
  replacement->SetConditionState(true);
  EXPECT_EQ(Serve(*router, "GET", "/readyz").result_int(), 200);

  service->SetConditionState(false);
  EXPECT_EQ(Serve(*router, "GET", "/readyz").result_int(), 200);
}

TEST(RouterTest, InfoBodyListsConditionsInByteOrderWithExactEscaping) {
  auto [router, err] = NewRouter("kestrel <\"test\">");
  ASSERT_FALSE(err);
  // The returned handles are dropped at once and the conditions are still listed, so the router
  // keeps them alive itself. The byte 0xff is not valid UTF-8 and must come out as the replacement
  // character.
  for (const char* name : {"b", "a", "B", "_", "tab\there", "\xff"}) router->NewReadinessCondition(name);
  router->NewReadinessCondition("a&b")->SetConditionState(true);
  EXPECT_EQ(Serve(*router, "GET", "/infoz").body(),
            R"({"service_name":"kestrel \u003c\"test\"\u003e","readiness_conditions":)"
            R"({"B":false,"_":false,"a":false,"a\u0026b":true,"b":false,"tab\there":false,"\ufffd":false}})");
}

TEST(RouterTest, ConfiguredPathsBecomeAbsolutePatternsAndKeepTheirNames) {
  // A path without a leading slash gets one, so "alive" is served at "/alive" and the empty path
  // at "/".
  auto [router, err] = NewRouterWithConfig("svc", {.InfoPath = "", .LivenessPath = "alive", .ReadinessPath = "/ready"});
  ASSERT_FALSE(err);
  EXPECT_EQ(Serve(*router, "GET", "/").result_int(), 200);
  EXPECT_EQ(Serve(*router, "GET", "/").body(), R"({"service_name":"svc","readiness_conditions":{}})");
  EXPECT_EQ(Serve(*router, "GET", "/alive").result_int(), 200);
  EXPECT_EQ(Serve(*router, "GET", "/ready").result_int(), 200);
  // The configured paths take the place of the standard ones and are not added to them.
  EXPECT_EQ(Serve(*router, "GET", "/livez").result_int(), 404);

  // Keys are the pattern and the method joined by a hyphen. The value is the path as configured,
  // without the added slash; the empty one has no name to give, so its key serves as the name.
  const std::map<std::string, std::string> names{{"/-GET", "/-GET"}, {"/alive-GET", "alive"}, {"/ready-GET", "/ready"}};
  EXPECT_EQ(router->GetRouteNames(), names);

  auto [standard, err2] = NewRouter("svc");
  ASSERT_FALSE(err2);
  const std::map<std::string, std::string> standardNames{
      {"/infoz-GET", "infoz"}, {"/livez-GET", "livez"}, {"/readyz-GET", "readyz"}};
  EXPECT_EQ(standard->GetRouteNames(), standardNames);
}

// Records the order in which middleware and the handler see a request, and
// the route name that the request carries at each step.
struct Trace {
  std::vector<std::string> steps;

  // Records the label before calling next, so the outermost middleware appears first. The closures
  // keep a pointer to this Trace, which therefore has to outlive every request served through
  // them.
  Middleware Step(std::string label) {
    return [this, label](HandlerFunc next) -> HandlerFunc {
      return [this, label, next](const Request& r) {
        // The pointer is null when the request carries no route name, and the step then shows "-".
        const std::string* name = r.Value<std::string>(kRouteNameKey);
        steps.push_back(label + "(" + (name ? *name : "-") + ")");
        return next(r);
      };
    };
  }
};

TEST(RouterTest, RouteGroupRunsNameThenGroupThenRouteMiddleware) {
  auto [router, err] = NewRouter("kestrel");
  ASSERT_FALSE(err);
  // Gives the router a condition to find, so that an empty set in the handler means it was not
  // passed on, not that there was none.
  router->NewReadinessCondition("service");  // not ready
  Trace trace;
  // Starts as true, so that the final check fails if the handler never ran.
  bool sawConditions = true;
  auto group = std::make_unique<RouteGroup>();
  group->WithMiddleware(trace.Step("g1"), trace.Step("g2"))
      .WithHandlerFunc(
          "/x", "GET", "",
          [&](const Request& r) {
            trace.steps.push_back("handler");
            // Outside the readiness middleware the set is empty, so ready.
            sawConditions = GetReadinessConditionsFromCtx(r).begin() != GetReadinessConditionsFromCtx(r).end();
            return HttpResponse(http::status::accepted, 11);
          },
          {trace.Step("r1"), trace.Step("r2")})
      .WithHandlerFunc("/x", "PUT", "put-x", [](const Request&) { return HttpResponse(http::status::ok, 11); });
  // The group is passed as a plain pointer and stays owned by the test.
  ASSERT_FALSE(router->RegisterGroup(group.get()));

  EXPECT_EQ(Serve(*router, "GET", "/x").result_int(), 202);
  // The name is already there in the first group middleware, so it is set before any of them runs.
  // The route was given an empty name and falls back to "/x-GET".
  const std::vector<std::string> want{"g1(/x-GET)", "g2(/x-GET)", "r1(/x-GET)", "r2(/x-GET)", "handler"};
  EXPECT_EQ(trace.steps, want);
  EXPECT_FALSE(sawConditions);
  EXPECT_EQ(router->GetRouteNames().at("/x-PUT"), "put-x");

  const HttpResponse refused = Serve(*router, "DELETE", "/x");
  EXPECT_EQ(refused.result_int(), 405);
  // Allow lists both methods registered for the path, not just the first.
  EXPECT_EQ(Text(refused, http::field::allow), "GET, PUT");
}

TEST(RouterTest, RouteGroupsThatDoNotValidateAreRefused) {
  struct Fixed : HttpHandler {
    HttpResponse ServeHTTP(const Request&) const override { return HttpResponse(http::status::ok, 11); }
  };
  auto ok = [](const Request&) { return HttpResponse(http::status::ok, 11); };

  auto empty = std::make_unique<RouteGroup>();
  auto onlyAbsentFunc = std::make_unique<RouteGroup>();
  // Adding a null function stores no route, so this group fails for being empty and not for a
  // missing handler.
  onlyAbsentFunc->WithHandlerFunc("/a", "GET", "a", nullptr);
  auto withoutHandler = std::make_unique<RouteGroup>();
  // The good route comes first on purpose: if routes were registered one by one during validation,
  // "/good" would be served before the bad one was found.
  withoutHandler->WithHandlerFunc("/good", "GET", "good", ok).WithHandler("/bad", "POST", "bad", nullptr);
  auto handlerObject = std::make_unique<RouteGroup>();
  handlerObject->WithHandler("/object", "GET", "object", std::make_shared<Fixed>());

  const struct {
    const char* label;
    const RouteGroup* group;
    std::string error;  // empty: registered
    // The path to request with GET afterwards, or null when the group has no route to try.
    const char* served;
  } cases[] = {
      {"absent group", nullptr, "route group validation error: nil object", nullptr},
      {"empty group", empty.get(), "route group validation error: no routes supplied", nullptr},
      {"absent handler function stores nothing", onlyAbsentFunc.get(),
       "route group validation error: no routes supplied", "/a"},
      {"route without a handler", withoutHandler.get(),
       "route group validation error: no handler or handlerFunc for route[/bad - POST]", "/good"},
      {"handler object", handlerObject.get(), "", "/object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto [router, err] = NewRouter("kestrel");
    ASSERT_FALSE(err);
    const Error got = router->RegisterGroup(tc.group);
    EXPECT_EQ(got.Text(), tc.error);
    EXPECT_EQ(Validate(tc.group).Text(), tc.error);
    // A registered group gives an empty Error, which must not match the validation sentinel; a
    // refused one must match it whatever its detail text says.
    EXPECT_EQ(Is(got, ErrRouteGroupValidation), !tc.error.empty());
    if (tc.served != nullptr) {
      EXPECT_EQ(Serve(*router, "GET", tc.served).result_int(), tc.error.empty() ? 200u : 404u)
          << "a refused group registers none of its routes";
    }
  }
}

TEST(RouterTest, WithHandlerFuncReplacesTheRouteForTheSamePatternAndMethod) {
  auto [router, err] = NewRouter("kestrel");
  ASSERT_FALSE(err);
  auto group = std::make_unique<RouteGroup>();
  // The two handlers differ in status, so 201 shows that the second is the one served. The name is
  // replaced along with the handler.
  group->WithHandlerFunc("/v", "GET", "first", [](const Request&) { return HttpResponse(http::status::ok, 11); })
      .WithHandlerFunc("/v", "GET", "second", [](const Request&) { return HttpResponse(http::status::created, 11); });
  ASSERT_FALSE(router->RegisterGroup(group.get()));
  EXPECT_EQ(Serve(*router, "GET", "/v").result_int(), 201);
  EXPECT_EQ(router->GetRouteNames().at("/v-GET"), "second");
}

}  // namespace
}  // namespace kestrel::health
