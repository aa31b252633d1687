// The libcurl binding of HTTP client traces.
//
// curl reports a transfer's connection events through callbacks set on the
// easy handle. InstallEventCallbacks routes them to a CurlEventSink for the
// handle's whole life; the handle's owner decides per request what the sink
// does with them. ClientTraceHooks is the sink side of one trace:
//
//   http::InstallEventCallbacks(handle, &sink);                  // once per handle
//   auto hooks = http::WithClientTrace(handle, "ToKAVO_Kestrel");  // right before the transfer
//   ...sink forwards to (*hooks)->...; curl_easy_perform(handle)...
//   if (the transfer produced a response) err = (*hooks)->End();
//
// All calls for one transfer run on the thread that performs it (curl's easy
// interface); the trace itself is thread-safe anyway.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "chainmonitoring/http/http.h"
#include "errors/error.h"

namespace kestrel::chainmonitoring::http {

// Receives the connection events of a handle's transfers.
class CurlEventSink {
 public:
  virtual ~CurlEventSink() = default;
  // A name lookup of the transfer's host is about to start (not for a host
  // curl still has in its lookup cache).
  virtual void NameLookupStarted() = 0;
  // A socket for a connection attempt is about to be opened.
  virtual void ConnectionAttemptStarted() = 0;
  // The request is about to be sent on a connection (new or reused); this
  // happens again for each attempt curl makes within one transfer. False
  // aborts the transfer before anything of the request is sent.
  virtual bool ConnectionObtained() = 0;
};

// Sets CURLOPT_RESOLVER_START_FUNCTION, CURLOPT_OPENSOCKETFUNCTION and
// CURLOPT_PREREQFUNCTION on `handle` to call `sink`, which must outlive the
// handle's transfers. Sockets are opened with close-on-exec.
Error InstallEventCallbacks(CURL* handle, CurlEventSink* sink);

// The timing hooks of one trace for one transfer of `handle`. Times that curl only
// reports relative to the transfer's start (end of the name lookup, end of
// the connection attempt) are placed relative to the hooks' creation, so
// create them right before the transfer starts.
class ClientTraceHooks {
 public:
  ClientTraceHooks(CURL* handle, std::shared_ptr<HttpClientTrace> trace);

  void NameLookupStarted();
  void ConnectionAttemptStarted();
  void ConnectionObtained();

  // Ends the trace on the response of the handle's finished transfer: its
  // status code and (when the trace has a pattern matcher) the path of its
  // effective URL. Call only after a transfer that produced a response.
  Error End();

  HttpClientTrace& Trace() const noexcept { return *trace_; }

 private:
  CURL* const handle_;
  const std::shared_ptr<HttpClientTrace> trace_;
  const HttpClientTrace::Clock::time_point created_;
  bool lookupStarted_ = false;  // this transfer started a name lookup
  bool socketOpened_ = false;   // this transfer opened a socket
};

// Hooks for the next transfer of `handle` with a new trace titled `title`
// (and `pm`, which may be null), or the error of NewHttpClientTrace for an
// invalid title. The hooks must not outlive the handle.
Result<std::unique_ptr<ClientTraceHooks>> WithPatternMatchingClientTrace(CURL* handle, std::string_view title,
                                                                         std::shared_ptr<const PathPatternMatcher> pm);
Result<std::unique_ptr<ClientTraceHooks>> WithClientTrace(CURL* handle, std::string_view title);

}  // namespace kestrel::chainmonitoring::http
