// HTTP client traces: how long one outgoing request took, filed in whole
// milliseconds into the chain-monitoring histogram
// "<title>[_<path pattern>]_<2xx|4xx|5xx>" (unit ms).
//
//   auto trace = http::NewHttpClientTrace("ToKAVO_Kestrel", nullptr);
//   ...the client reports its connection events to (*trace)...
//   if (Error err = (*trace)->End({.StatusCode = 204, .Path = "/status"})) ...;
//
// The client binding (see http_client.h) feeds the events; a request that
// fails without a response is never ended and records nothing.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chainmonitoring/chainmonitoring.h"
#include "errors/error.h"

namespace kestrel::chainmonitoring::http {

// URL path patterns, tried newest first. A segment ":name" matches any one
// segment (even an empty one); a last segment "*" matches whatever follows
// the "/" before it (even nothing); every other segment must be equal.
// Without a final "*" a path matches only with as many segments.
//
// Build it before tracing starts; after that it is only read and may be
// shared by any number of traces and threads.
class PathPatternMatcher {
 public:
  // Appends `pattern`. Rejects a pattern that does not start with "/" and
  // one with "*" anywhere but as the whole last segment.
  Error AddPattern(std::string pattern);
  // The newest pattern (its text, not the path) that matches `path`, or the
  // error "path \"<path>\" cannot be matched to a pattern".
  Result<std::string> GetMatch(std::string_view path) const;

 private:
  std::vector<std::string> patterns_;  // in the order added
};

// The histograms that one caller's traces file into, each found by name once
// and then held (chainmonitoring::HistogramRecorder), so that ending a trace
// takes no lock but the histogram's own. Holds one recorder per name met (a
// status class, with a path pattern when there is a matcher). Not
// thread-safe: the caller ends its traces on one thread.
class TraceRecorders {
 public:
  HistogramRecorder& For(std::string_view name);
  // The recorder of "<title>_<c>xx" (c: 2, 4 or 5), found once and then
  // kept, so that a request's end builds no name.
  HistogramRecorder& ForStatusClass(std::string_view title, int c);

 private:
  std::vector<std::unique_ptr<HistogramRecorder>> recorders_;
  std::string classTitle_;                       // of the kept recorders
  std::array<HistogramRecorder*, 6> byClass_{};  // by the status's first digit
};

// What End needs of a response.
struct Response {
  int StatusCode = 0;
  // The path of the URL of the request that produced the response; only
  // read when the trace has a pattern matcher, and not kept.
  std::string_view Path;
};

// The timing of one request. Not thread-safe: the client whose events it
// times and the caller that ends it run on one thread (the service's loop),
// so a request's timing takes no lock.
class HttpClientTrace {
 public:
  using Clock = std::chrono::steady_clock;
  // The trace's clock (End's "now"); tests inject their own.
  using NowFunc = std::function<Clock::time_point()>;

  // With `recorders`, End files through them; without, through Histogram.
  HttpClientTrace(std::string title, std::shared_ptr<const PathPatternMatcher> pm, NowFunc now,
                  std::shared_ptr<TraceRecorders> recorders = nullptr);
  HttpClientTrace(const HttpClientTrace&) = delete;
  HttpClientTrace& operator=(const HttpClientTrace&) = delete;

  // The client's events, each with the moment it happened.
  void NameLookupStarted(Clock::time_point at) noexcept { t0_ = at; }
  void NameLookupDone(Clock::time_point at) noexcept { t1_ = at; }
  // The first attempt's start stands for the lookup's end when there was none.
  void ConnectStarted(Clock::time_point at) noexcept {
    if (t1_ == Clock::time_point{}) t1_ = at;
  }
  void ConnectDone(Clock::time_point at) noexcept { t2_ = at; }
  void GotConnection(Clock::time_point at) noexcept { t3_ = at; }

  // Ends the trace on a response and appends its duration to the histogram
  // of the title, matched path pattern and status class. Errors: a status
  // outside 2xx, 4xx and 5xx, a path no pattern matches (nothing recorded).
  // Call once per trace: a second call records a second sample.
  Error End(const Response& r);

  // t7 - t0, else t7 - t1, else t7 - t3; an error before End.
  Result<std::chrono::nanoseconds> GetDuration() const;
  // The final status was below 300; false before End.
  bool IsSuccess() const noexcept { return success_; }

  // The points in time so far; an unset one is the zero time point.
  struct Times {
    Clock::time_point t0, t1, t2, t3, t7;
  };
  Times GetTimes() const noexcept { return {t0_, t1_, t2_, t3_, t7_}; }
  // Forgets the times of the last request, so that the trace times the
  // next one: a client that traces every request keeps one trace.
  void Restart();
  const std::string& Title() const noexcept { return title_; }
  bool HasPatternMatcher() const noexcept { return pm_ != nullptr; }

 private:
  const std::string title_;
  const std::shared_ptr<const PathPatternMatcher> pm_;  // may be null
  const NowFunc now_;
  const std::shared_ptr<TraceRecorders> recorders_;  // may be null
  // A default (zero) time point means "not set".
  Clock::time_point t0_;
  Clock::time_point t1_;
  Clock::time_point t2_;
  Clock::time_point t3_;
  Clock::time_point t7_;
  bool success_ = false;
};

// A new trace, all points unset; `pm` may be null, `now` empty for the
// steady clock, `recorders` null for a lookup by name at End. Fails with
// "invalid title name, contains spaces or special characters" when `title` is
// empty or breaks the metric name rule.
Result<std::shared_ptr<HttpClientTrace>> NewHttpClientTrace(std::string_view title,
                                                            std::shared_ptr<const PathPatternMatcher> pm,
                                                            HttpClientTrace::NowFunc now = {},
                                                            std::shared_ptr<TraceRecorders> recorders = nullptr);

// "2xx", "4xx" or "5xx"; else the error "not interested in response code <code>".
Result<std::string> GetTitleSuffix(int responseCode);

// Collapses runs of "_" into one, then drops one leading "_" and, when more
// than one character is left, a trailing one: "__api__status_" -> "api_status".
std::string RemoveExtraSeparators(std::string_view title);

}  // namespace kestrel::chainmonitoring::http
