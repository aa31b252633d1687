#include "chainmonitoring/http/http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace kestrel::chainmonitoring::http {
namespace {

using Clock = HttpClientTrace::Clock;

int onResolverStart(void*, void*, void* clientp) {
  static_cast<CurlEventSink*>(clientp)->NameLookupStarted();
  return 0;
}

curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<CurlEventSink*>(clientp)->ConnectionAttemptStarted();
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int onPrereq(void* clientp, char*, char*, int, int) {
  return static_cast<CurlEventSink*>(clientp)->ConnectionObtained() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// A time that curl counts in microseconds from the transfer's start, placed
// after `start`; none when curl has not got it.
std::optional<Clock::time_point> relativeTime(CURL* handle, CURLINFO info, Clock::time_point start) {
  curl_off_t us = 0;
  if (curl_easy_getinfo(handle, info, &us) != CURLE_OK || us <= 0) return std::nullopt;
  return start + std::chrono::microseconds(us);
}

// The path of the handle's effective URL; empty when it has none.
std::string effectivePath(CURL* handle) {
  char* url = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return {};
  std::string path;
  CURLU* parsed = curl_url();
  char* part = nullptr;
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PATH, &part, 0) == CURLUE_OK) {
    path = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return path;
}

}  // namespace

Error InstallEventCallbacks(CURL* handle, CurlEventSink* sink) {
  if (curl_easy_setopt(handle, CURLOPT_RESOLVER_START_FUNCTION, &onResolverStart) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_RESOLVER_START_DATA, sink) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, sink) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &onPrereq) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_PREREQDATA, sink) != CURLE_OK) {
    return Error::New("cannot set the connection event callbacks");
  }
  return {};
}

ClientTraceHooks::ClientTraceHooks(CURL* handle, std::shared_ptr<HttpClientTrace> trace)
    : handle_(handle), trace_(std::move(trace)), created_(Clock::now()) {}

void ClientTraceHooks::NameLookupStarted() {
  lookupStarted_ = true;
  trace_->NameLookupStarted(Clock::now());
}

void ClientTraceHooks::ConnectionAttemptStarted() {
  socketOpened_ = true;
  trace_->ConnectStarted(Clock::now());
}

void ClientTraceHooks::ConnectionObtained() {
  const Clock::time_point now = Clock::now();
  // curl has no events for the end of a lookup or of a connection attempt;
  // it reports both as times since the transfer's start.
  if (lookupStarted_) {
    if (auto done = relativeTime(handle_, CURLINFO_NAMELOOKUP_TIME_T, created_)) {
      trace_->NameLookupDone(std::min(*done, now));
    }
  }
  if (socketOpened_) {
    if (auto done = relativeTime(handle_, CURLINFO_CONNECT_TIME_T, created_)) {
      trace_->ConnectDone(std::min(*done, now));
    }
  }
  trace_->GotConnection(now);
}

Error ClientTraceHooks::End() {
  long code = 0;
  if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
    return Error::New("no response code");
  }
  Response response{.StatusCode = static_cast<int>(code), .Path = {}};
  if (trace_->HasPatternMatcher()) response.Path = effectivePath(handle_);
  return trace_->End(response);
}

Result<std::unique_ptr<ClientTraceHooks>> WithPatternMatchingClientTrace(CURL* handle, std::string_view title,
                                                                         std::shared_ptr<const PathPatternMatcher> pm) {
  auto trace = NewHttpClientTrace(title, std::move(pm));
  if (!trace) return std::unexpected(trace.error());
  return std::make_unique<ClientTraceHooks>(handle, std::move(*trace));
}

Result<std::unique_ptr<ClientTraceHooks>> WithClientTrace(CURL* handle, std::string_view title) {
  return WithPatternMatchingClientTrace(handle, title, nullptr);
}

}  // namespace kestrel::chainmonitoring::http
