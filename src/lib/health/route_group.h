// RouteGroup: routes that are registered together and share middleware.
//
//   auto group = std::make_unique<RouteGroup>();
//   group->WithMiddleware(logRequests)
//        .WithHandlerFunc("/livez", "GET", "livez", live);
//   if (auto err = router->RegisterGroup(group.get())) ...
//
// A request to a route of the group passes the router's name middleware, the
// group's middleware in list order, the route's middleware in list order, and
// then the route's handler. A group is built on one thread and then handed to
// Router::RegisterGroup, which copies what it needs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "health/request.h"

namespace kestrel::health {

// A request handler function.
using HandlerFunc = std::function<HttpResponse(const Request&)>;

// A request handler object.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual HttpResponse ServeHTTP(const Request& request) const = 0;
};

// Wraps a handler into another that runs before (and around) it.
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

// Wrapped by every route group validation error.
extern const Error ErrRouteGroupValidation;

struct HandlerRoute {
  std::string name;                             // may be empty
  std::shared_ptr<const HttpHandler> handler;   // used when present
  HandlerFunc handlerFunc;                      // used when handler is absent
  std::vector<Middleware> middleware;           // this route's, after the group's
};

class RouteGroup {
 public:
  using Routes = std::map<std::string, std::map<std::string, HandlerRoute>>;  // pattern → method → route

  // Appends middleware to the group's list.
  template <typename... More>
  RouteGroup& WithMiddleware(Middleware first, More... more) {
    middleware_.push_back(std::move(first));
    (middleware_.push_back(std::move(more)), ...);
    return *this;
  }

  // Stores a route for `method` on `pattern`, replacing the route already
  // there; does nothing when `fn` is empty.
  RouteGroup& WithHandlerFunc(const std::string& pattern, const std::string& method, std::string name, HandlerFunc fn,
                              std::vector<Middleware> middleware = {});

  // Stores a route served by a handler object, replacing the route already
  // there. A route without a handler is kept, and refused by Validate.
  RouteGroup& WithHandler(const std::string& pattern, const std::string& method, std::string name,
                          std::shared_ptr<const HttpHandler> handler, std::vector<Middleware> middleware = {});

  // Whether the group can be registered; every error wraps
  // ErrRouteGroupValidation.
  Error Validate() const;

  const Routes& HandlerRoutes() const { return handlerRoutes_; }
  const std::vector<Middleware>& GetMiddleware() const { return middleware_; }

 private:
  Routes handlerRoutes_;
  std::vector<Middleware> middleware_;
};

// As RouteGroup::Validate, and refuses an absent group.
Error Validate(const RouteGroup* rg);

}  // namespace kestrel::health
