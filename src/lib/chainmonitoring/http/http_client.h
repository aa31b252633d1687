// The binding of HTTP client traces to kestrel's HTTP client: the client's
// connection events set the trace's points in time.
//
//   auto hooks = http::WithClientTrace("ToKAVO_Kestrel");   // right before the request
//   auto status = client.Put(body, hooks ? hooks->get() : nullptr);
//   if (status) err = (*hooks)->End(*status);              // once the headers are in
//
// A request that fails without an answer is not ended and records nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chainmonitoring/http/http.h"
#include "errors/error.h"
#include "httpclient/client.h"

namespace kestrel::chainmonitoring::http {

// The timing hooks of one trace for one request.
class ClientTraceHooks final : public httpclient::Observer {
 public:
  explicit ClientTraceHooks(std::shared_ptr<HttpClientTrace> trace) : trace_(std::move(trace)) {}

  void NameLookupStarted(httpclient::Clock::time_point at) override { trace_->NameLookupStarted(at); }
  void NameLookupDone(httpclient::Clock::time_point at) override { trace_->NameLookupDone(at); }
  void ConnectStarted(httpclient::Clock::time_point at) override { trace_->ConnectStarted(at); }
  void ConnectDone(httpclient::Clock::time_point at) override { trace_->ConnectDone(at); }
  void GotConnection(httpclient::Clock::time_point at) override { trace_->GotConnection(at); }

  // Ends the trace on an answer with `statusCode` to a request for `path`
  // (read only when the trace has a pattern matcher).
  Error End(int statusCode, std::string_view path = {}) {
    return trace_->End({.StatusCode = statusCode, .Path = path});
  }

  HttpClientTrace& Trace() const noexcept { return *trace_; }

 private:
  const std::shared_ptr<HttpClientTrace> trace_;
};

// Hooks for the next request with a new trace titled `title` (and `pm`,
// which may be null), or the error of NewHttpClientTrace for an invalid title.
// A caller that traces every request passes its `recorders`, so that the
// traces' histograms are looked up once, not at every request.
Result<std::unique_ptr<ClientTraceHooks>> WithPatternMatchingClientTrace(
    std::string_view title, std::shared_ptr<const PathPatternMatcher> pm,
    std::shared_ptr<TraceRecorders> recorders = nullptr);
Result<std::unique_ptr<ClientTraceHooks>> WithClientTrace(std::string_view title,
                                                          std::shared_ptr<TraceRecorders> recorders = nullptr);

}  // namespace kestrel::chainmonitoring::http
