// Router: the health endpoints on a small HTTP router with middleware and
// route groups.
//
//   auto [router, err] = health::NewRouter("kestrel");   // /infoz /livez /readyz
//   if (err) ...
//   auto ready = router->NewReadinessCondition("service");
//   httpserver::Server server(loop, "", port, router->AsHandler());
//   ready->SetConditionState(true);
//
// Routes, route names and conditions are set up on one thread before the
// router serves its first request and are not changed afterwards; from then
// on the router may serve from any number of threads, and only the states of
// the conditions change (each under its own lock).
//
// Answers of the router itself: 404 with the text body "404 page not found\n"
// when no pattern matches the request's path (the query is ignored), 405 with
// an Allow header of the pattern's methods and an empty body when the pattern
// has no route for the method. Patterns match the path exactly.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "httpserver/server.h"
#include "errors/error.h"
#include "health/condition.h"
#include "health/handler.h"
#include "health/request.h"
#include "health/route_group.h"

namespace kestrel::health {

// Paths of the three endpoints, with or without the leading "/".
struct HealthEndpointsConfig {
  std::string InfoPath;
  std::string LivenessPath;
  std::string ReadinessPath;
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  // An empty router: no routes, no conditions. NewRouter adds the health
  // routes.
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route for `method` on `pattern`, replacing the route already there.
  void Handle(const std::string& method, const std::string& pattern, HandlerFunc handler);

  // Validates the group and registers its routes, each behind the name
  // middleware, the group's middleware and its own; a group that does not
  // validate is not registered and its validation error is returned.
  Error RegisterGroup(const RouteGroup* rg);

  // A new condition, not ready, registered under `name` (replacing an earlier
  // condition of that name).
  std::shared_ptr<ReadinessCondition> NewReadinessCondition(const std::string& name);

  // Answers one request.
  HttpResponse ServeHTTP(const HttpRequest& request) const;

  // This router as the HTTP server's handler; it keeps the router alive.
  httpserver::HttpHandler AsHandler();

  // Route names by route key (pattern "-" method).
  const std::map<std::string, std::string>& GetRouteNames() const { return routeNames_; }

  // Attaches the router's conditions (the live set) to each request.
  Middleware ReadinessMiddleware() const;

 private:
  // Attaches the matched route's name (or its key when unnamed) to each request.
  Middleware nameMiddleware() const;

  std::map<std::string, std::map<std::string, HandlerFunc>> routes_;  // pattern → method → handler
  std::map<std::string, std::string> routeNames_;
  ReadinessConditions readinessConditions_;
};

// A router serving "infoz", "livez" and "readyz" for `serviceName`.
std::pair<std::shared_ptr<Router>, Error> NewRouter(const std::string& serviceName);
// A router serving the configured paths; the router comes back even with an
// error.
std::pair<std::shared_ptr<Router>, Error> NewRouterWithConfig(const std::string& serviceName,
                                                              const HealthEndpointsConfig& config);

// The conditions attached to `request`, or an empty set when none are.
const ReadinessConditions& GetReadinessConditionsFromCtx(const Request& request);

// The route key: pattern "-" method.
std::string GetNameKey(std::string_view pattern, std::string_view method);

// `path` made absolute: "/" is put in front unless it already begins with one.
std::string PreparePath(std::string_view path);

}  // namespace kestrel::health
