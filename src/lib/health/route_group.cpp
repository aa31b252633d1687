#include "health/route_group.h"

#include <fmt/format.h>

namespace kestrel::health {

const Error ErrRouteGroupValidation = Error::New("route group validation error");

RouteGroup& RouteGroup::WithHandlerFunc(const std::string& pattern, const std::string& method, std::string name,
                                        HandlerFunc fn, std::vector<Middleware> middleware) {
  if (!fn) return *this;
  handlerRoutes_[pattern][method] = handlerRoute{std::move(name), nullptr, std::move(fn), std::move(middleware)};
  return *this;
}

RouteGroup& RouteGroup::WithHandler(const std::string& pattern, const std::string& method, std::string name,
                                    std::shared_ptr<const HttpHandler> handler, std::vector<Middleware> middleware) {
  handlerRoutes_[pattern][method] = handlerRoute{std::move(name), std::move(handler), nullptr, std::move(middleware)};
  return *this;
}

Error RouteGroup::Validate() const { return health::Validate(this); }

namespace {

// "<ErrRouteGroupValidation's text>: <detail>".
// The error type can only put a wrapped cause's text after the new text, so
// the detail is the cause here and ErrRouteGroupValidation is not in the
// chain: recognise these errors by their text's prefix until the error type
// can wrap a cause under a text of the caller's choosing.
Error validationError(std::string detail) {
  return Error::Wrap(ErrRouteGroupValidation.Text(), Error::New(std::move(detail)));
}

}  // namespace

Error Validate(const RouteGroup* rg) {
  if (rg == nullptr) return validationError("nil object");
  if (rg->HandlerRoutes().empty()) return validationError("no routes supplied");
  for (const auto& [pattern, methods] : rg->HandlerRoutes()) {
    for (const auto& [method, route] : methods) {
      if (!route.handler && !route.handlerFunc) {
        return validationError(fmt::format("no handler or handlerFunc for route[{} - {}]", pattern, method));
      }
    }
  }
  return {};
}

std::unique_ptr<RouteGroup> NewRouteGroup() { return std::make_unique<RouteGroup>(); }

}  // namespace kestrel::health
