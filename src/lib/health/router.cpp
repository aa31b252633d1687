/*
 * Turns route groups into a table of ready-made handler chains and dispatches requests through it
 * by exact path, then method. The middleware is wrapped around each handler once, at registration,
 * so serving is two map lookups and a call. The router's own middleware holds plain pointers to
 * its members, so the chains depend on the router staying alive, which the server's handler
 * ensures by sharing ownership.
 */
#include "health/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace kestrel::health {
namespace http = boost::beast::http;

void Router::Handle(const std::string& method, const std::string& pattern, HandlerFunc handler) {
  routes_[pattern][method] = std::move(handler);
}

Error Router::RegisterGroup(const RouteGroup* rg) {
  // Validation comes before any change, so a refused group leaves the routes and names as they
  // were.
  if (Error err = Validate(rg)) return err;
  // Outermost first: the name middleware, then the group's in list order.
  std::vector<Middleware> shared{nameMiddleware()};
  for (const auto& m : rg->GetMiddleware()) {
    // Calling an empty std::function throws, so empty middleware is dropped here, and the loop
    // over the shared list needs no check.
    if (m) shared.push_back(m);
  }
  for (const auto& [pattern, methods] : rg->HandlerRoutes()) {
    for (const auto& [method, route] : methods) {
      HandlerFunc h = route.handlerFunc;
      // A handler object wins over a function. The lambda shares its ownership, so the route keeps
      // working after the group is destroyed.
      if (route.handler) {
        h = [handler = route.handler](const Request& request) { return handler->ServeHTTP(request); };
      }
      // Wrapping from the last to the first leaves the first outermost: [a, b] around h becomes
      // a(b(h)), and a sees the request first.
      for (auto it = route.middleware.rbegin(); it != route.middleware.rend(); ++it) {
        if (*it) h = (*it)(std::move(h));
      }
      for (auto it = shared.rbegin(); it != shared.rend(); ++it) h = (*it)(std::move(h));
      Handle(method, pattern, std::move(h));
      const std::string key = GetNameKey(pattern, method);
      // An unnamed route is listed under its key, for example "/livez-GET".
      routeNames_[key] = route.name.empty() ? key : route.name;
    }
  }
  return {};
}

std::shared_ptr<ReadinessCondition> Router::NewReadinessCondition(const std::string& name) {
  auto condition = std::make_shared<ReadinessCondition>(name);
  // The set and the caller share one object, so the caller's later state changes show up in
  // readiness answers.
  readinessConditions_.Set(name, condition);
  return condition;
}

Middleware Router::ReadinessMiddleware() const {
  // Captures the address, not a copy: conditions registered after the middleware was built are
  // still seen.
  return [conditions = &readinessConditions_](HandlerFunc next) -> HandlerFunc {
    return [conditions, next = std::move(next)](const Request& request) {
      // The stored type must be exactly const ReadinessConditions*, since any_cast in
      // GetReadinessConditionsFromCtx matches no other.
      return next(request.WithValue(kReadinessConditionsKey, conditions));
    };
  };
}

Middleware Router::nameMiddleware() const {
  // Names are looked up per request, because RegisterGroup records a route's name only after
  // wrapping its handler.
  return [names = &routeNames_](HandlerFunc next) -> HandlerFunc {
    return [names, next = std::move(next)](const Request& request) {
      if (request.Pattern().empty()) return next(request);
      std::string key = GetNameKey(request.Pattern(), request.Http().method_string());
      const auto found = names->find(key);
      std::string name = found != names->end() ? found->second : std::move(key);
      return next(request.WithValue(kRouteNameKey, std::move(name)));
    };
  };
}

HttpResponse Router::ServeHTTP(const HttpRequest& request) const {
  std::string_view path = request.target();
  // Cuts the query or fragment: "/readyz?x=1" becomes "/readyz". With neither, find_first_of gives
  // npos and the whole target stays.
  path = path.substr(0, path.find_first_of("?#"));
  const auto route = routes_.find(std::string(path));
  if (route == routes_.end()) {
    HttpResponse response(http::status::not_found, request.version());
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = "404 page not found\n";
    return response;
  }
  const auto& methods = route->second;
  const auto handler = methods.find(std::string(request.method_string()));
  if (handler == methods.end()) {
    std::string allow;
    // Map order makes the list sorted, such as "GET, POST".
    for (const auto& [method, h] : methods) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    HttpResponse response(http::status::method_not_allowed, request.version());
    response.set(http::field::allow, allow);
    return response;
  }
  return handler->second(Request(request, route->first));
}

httpserver::HttpHandler Router::AsHandler() {
  // The router must already be owned by a shared_ptr, as NewRouter arranges; otherwise
  // shared_from_this throws.
  return [self = shared_from_this()](const HttpRequest& request) { return self->ServeHTTP(request); };
}

std::pair<std::shared_ptr<Router>, Error> NewRouter(const std::string& serviceName) {
  return NewRouterWithConfig(serviceName, HealthEndpointsConfig{"infoz", "livez", "readyz"});
}

std::pair<std::shared_ptr<Router>, Error> NewRouterWithConfig(const std::string& serviceName,
                                                              const HealthEndpointsConfig& config) {
  auto router = std::make_shared<Router>();
  auto h = std::make_shared<const Endpoints>(serviceName);
  auto group = std::make_unique<RouteGroup>();
  group->WithMiddleware(router->ReadinessMiddleware());
  // The configured path doubles as the route's name: "infoz" is served at "/infoz" and named
  // "infoz".
  group->WithHandlerFunc(PreparePath(config.InfoPath), "GET", config.InfoPath,
                         [h](const Request& r) { return h->GetInfo(r); });
  group->WithHandlerFunc(PreparePath(config.LivenessPath), "GET", config.LivenessPath,
                         [h](const Request& r) { return h->GetLive(r); });
  group->WithHandlerFunc(PreparePath(config.ReadinessPath), "GET", config.ReadinessPath,
                         [h](const Request& r) { return h->GetReady(r); });
  if (Error err = router->RegisterGroup(group.get())) {
    return {router, Error::Wrap("failed to setup health routes", err)};
  }
  return {router, {}};
}

const ReadinessConditions& GetReadinessConditionsFromCtx(const Request& request) {
  // Static, so the returned reference stays valid after the call.
  static const ReadinessConditions kNone;
  const auto* conditions = request.Value<const ReadinessConditions*>(kReadinessConditionsKey);
  // Value yields a pointer to the stored pointer, so both levels are checked before dereferencing.
  return conditions != nullptr && *conditions != nullptr ? **conditions : kNone;
}

std::string GetNameKey(std::string_view pattern, std::string_view method) {
  return fmt::format("{}-{}", pattern, method);
}

std::string PreparePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return fmt::format("/{}", path);
}

}  // namespace kestrel::health
