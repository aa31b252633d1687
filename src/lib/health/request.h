// Request: an HTTP request on its way through middleware to a handler.
//
// It carries the request itself, the routing information (the pattern of the
// route that matched) and the values that middleware attached on the way,
// each under a ContextKey. A Request refers to the HTTP request it was made
// for, which must outlive it; it is used on one thread at a time.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/server.h"

namespace kestrel::health {

using HttpRequest = httpserver::HttpRequest;
using HttpResponse = httpserver::HttpResponse;

// The key of a value attached to a request.
struct ContextKey {
  std::string_view name;
  bool operator==(const ContextKey&) const = default;
};

// The router's readiness conditions (value: const ReadinessConditions*).
inline constexpr ContextKey kReadinessConditionsKey{"readinessConditions"};
// The matched route's name (value: std::string).
inline constexpr ContextKey kRouteNameKey{"routeName"};

class Request {
 public:
  // `pattern` is the pattern of the matched route; empty when none matched.
  Request(const HttpRequest& http, std::string pattern) : http_(&http), pattern_(std::move(pattern)) {}

  const HttpRequest& Http() const { return *http_; }
  const std::string& Pattern() const { return pattern_; }

  // A copy that also carries `value` under `key`; it hides an earlier value
  // under the same key.
  Request WithValue(ContextKey key, std::any value) const {
    Request copy = *this;
    copy.values_.emplace_back(key, std::move(value));
    return copy;
  }

  // The latest value under `key` when it holds a T; nullptr otherwise.
  template <typename T>
  const T* Value(ContextKey key) const {
    for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
      if (it->first == key) return std::any_cast<T>(&it->second);
    }
    return nullptr;
  }

 private:
  const HttpRequest* http_;
  std::string pattern_;
  std::vector<std::pair<ContextKey, std::any>> values_;
};

}  // namespace kestrel::health
