#include "chainmonitoring/http/http_client.h"

#include <utility>

namespace kestrel::chainmonitoring::http {

Result<std::unique_ptr<ClientTraceHooks>> WithPatternMatchingClientTrace(std::string_view title,
                                                                         std::shared_ptr<const PathPatternMatcher> pm) {
  auto trace = NewHttpClientTrace(title, std::move(pm));
  if (!trace) return std::unexpected(trace.error());
  return std::make_unique<ClientTraceHooks>(std::move(*trace));
}

Result<std::unique_ptr<ClientTraceHooks>> WithClientTrace(std::string_view title) {
  return WithPatternMatchingClientTrace(title, nullptr);
}

}  // namespace kestrel::chainmonitoring::http
