/*
 * Builds the answers of the health routes from the service name and the conditions attached to the
 * request. Each response takes over the request's HTTP version, and only the information route
 * fills in a body, gathered in a sorted map before it is encoded.
 */
#include "health/handler.h"

#include <exception>

#include "health/router.h"
#include "text/json_string.h"

namespace kestrel::health {
namespace http = boost::beast::http;

namespace {

HttpResponse emptyResponse(const Request& request, http::status status) {
  return HttpResponse(status, request.Http().version());
}

}  // namespace

std::string EncodeInfoResponse(const InfoResponse& info) {
  std::string out = "{\"service_name\":";
  text::AppendJsonString(out, info.ServiceName, text::JsonEscaping::kScriptSafe);
  out += ",\"readiness_conditions\":{";
  bool first = true;
  for (const auto& [name, ready] : info.ReadinessConditions) {
    // The comma goes before every entry but the first, so a ready "a" and an unready "b" give
    // {"a":true,"b":false}.
    if (!first) out += ',';
    first = false;
    text::AppendJsonString(out, name, text::JsonEscaping::kScriptSafe);
    out += ready ? ":true" : ":false";
  }
  out += "}}";
  return out;
}

HttpResponse Endpoints::GetInfo(const Request& request) const {
  try {
    InfoResponse info{serviceName_, {}};
    for (const auto& [name, condition] : GetReadinessConditionsFromCtx(request)) {
      // States are read one after another, each under its own lock, so the listing is not a single
      // snapshot.
      if (condition) info.ReadinessConditions.emplace(name, condition->GetConditionState());
    }
    HttpResponse response = emptyResponse(request, http::status::ok);
    response.set(http::field::content_type, "application/json");
    response.body() = EncodeInfoResponse(info);
    return response;
  } catch (const std::exception&) {
    return emptyResponse(request, http::status::internal_server_error);
  }
}

HttpResponse Endpoints::GetLive(const Request& request) const { return emptyResponse(request, http::status::ok); }

HttpResponse Endpoints::GetReady(const Request& request) const {
  const bool ready = GetReadinessConditionsFromCtx(request).AllReady();
  return emptyResponse(request, ready ? http::status::ok : http::status::internal_server_error);
}

}  // namespace kestrel::health
