/*
 * Collects routes in a map from pattern to method to route and checks the result before a router
 * takes it. The builder calls return the group for chaining and report no errors, so a missing
 * handler object surfaces only in validation.
 */
#include "health/route_group.h"

#include <fmt/format.h>

namespace kestrel::health {

const Error ErrRouteGroupValidation = Error::New("route group validation error");

RouteGroup& RouteGroup::WithHandlerFunc(const std::string& pattern, const std::string& method, std::string name,
                                        HandlerFunc fn, std::vector<Middleware> middleware) {
  // An empty function leaves an earlier route for the same pattern and method in place.
  if (!fn) return *this;
  handlerRoutes_[pattern][method] = HandlerRoute{std::move(name), nullptr, std::move(fn), std::move(middleware)};
  return *this;
}

RouteGroup& RouteGroup::WithHandler(const std::string& pattern, const std::string& method, std::string name,
                                    std::shared_ptr<const HttpHandler> handler, std::vector<Middleware> middleware) {
  handlerRoutes_[pattern][method] = HandlerRoute{std::move(name), std::move(handler), nullptr, std::move(middleware)};
  return *this;
}

// The qualifier is needed: a plain Validate would find this member, which takes no argument.
Error RouteGroup::Validate() const { return health::Validate(this); }

namespace {

// "<ErrRouteGroupValidation's text>: <detail>", recognisable as
// ErrRouteGroupValidation.
Error validationError(std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", ErrRouteGroupValidation.Text(), detail), ErrRouteGroupValidation);
}

}  // namespace

Error Validate(const RouteGroup* rg) {
  if (rg == nullptr) return validationError("nil object");
  if (rg->HandlerRoutes().empty()) return validationError("no routes supplied");
  for (const auto& [pattern, methods] : rg->HandlerRoutes()) {
    for (const auto& [method, route] : methods) {
      // Reports only the first incomplete route in map order, such as "route[/x - GET]".
      if (!route.handler && !route.handlerFunc) {
        return validationError(fmt::format("no handler or handlerFunc for route[{} - {}]", pattern, method));
      }
    }
  }
  return {};
}

}  // namespace kestrel::health
