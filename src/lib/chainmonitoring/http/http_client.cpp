/*
 * Creates a trace for a request and wraps it in the hooks that receive the client's connection
 * events, passing on the error when the title is refused.
 */
#include "chainmonitoring/http/http_client.h"

#include <utility>

namespace kestrel::chainmonitoring::http {

Result<std::unique_ptr<ClientTraceHooks>> WithPatternMatchingClientTrace(
    std::string_view title, std::shared_ptr<const PathPatternMatcher> pm, std::shared_ptr<TraceRecorders> recorders) {
  // The empty clock argument makes the trace use the steady clock.
  auto trace = NewHttpClientTrace(title, std::move(pm), {}, std::move(recorders));
  if (!trace) return std::unexpected(trace.error());
  return std::make_unique<ClientTraceHooks>(std::move(*trace));
}

Result<std::unique_ptr<ClientTraceHooks>> WithClientTrace(std::string_view title,
                                                          std::shared_ptr<TraceRecorders> recorders) {
  return WithPatternMatchingClientTrace(title, nullptr, std::move(recorders));
}

}  // namespace kestrel::chainmonitoring::http
