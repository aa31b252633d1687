// The three health endpoints: liveness, readiness and information.
//
// The handlers find the readiness conditions only through
// GetReadinessConditionsFromCtx, so they see the router's conditions on
// routes behind its readiness middleware and an empty (ready) set elsewhere.
// Safe to call from any number of threads at once.
#pragma once

#include <map>
#include <string>

#include "health/request.h"

namespace kestrel::health {

// The body of the information endpoint.
struct InfoResponse {
  std::string ServiceName;                       // "service_name"
  std::map<std::string, bool> ReadinessConditions;  // "readiness_conditions", names in byte order
};

// The compact JSON form: no white space, no final line break; texts escaped
// as JSON requires, with <, > and & as \u003c, \u003e, \u0026 and invalid
// UTF-8 replaced by U+FFFD.
std::string EncodeInfoResponse(const InfoResponse& info);

class Endpoints {
 public:
  explicit Endpoints(std::string serviceName) : serviceName_(std::move(serviceName)) {}

  // 200 with the JSON information body (Content-Type application/json); 500
  // with an empty body when it cannot be built.
  HttpResponse GetInfo(const Request& request) const;
  // 200 with an empty body, always.
  HttpResponse GetLive(const Request& request) const;
  // 200 with an empty body when every condition is ready, else 500.
  HttpResponse GetReady(const Request& request) const;

 private:
  const std::string serviceName_;
};

}  // namespace kestrel::health
