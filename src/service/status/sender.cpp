#include "service/status/sender.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <utility>

#include "async/worker.h"
#include "chainmonitoring/tsb/tsb.h"
#include "logging/logging.h"
#include "service/status/json.h"

namespace kestrel::status {
namespace {

namespace cmhttp = chainmonitoring::http;

const std::string& traceTitle() {
  static const std::string title = tsb::GetName(tsb::Prefix::ToKAVO, "Kestrel");
  return title;
}

// curl's global state is set up once, before the first handle.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
};

std::string takeCurlString(char* s) {
  std::string out = s ? s : "";
  curl_free(s);
  return out;
}

// Checks that `endpoint` is an absolute http or https URL with a host and
// returns it as log lines may show it: as configured, or with the password
// replaced by "xxxxx". Error texts never contain the URL.
Result<std::string> checkEndpoint(const std::string& endpoint) {
  if (endpoint.find('\0') != std::string::npos) return std::unexpected(Error::New("invalid URL: embedded NUL"));
  UrlHandle url;
  if (url.u == nullptr) return std::unexpected(Error::New("invalid URL: out of memory"));
  if (CURLUcode rc = curl_url_set(url.u, CURLUPART_URL, endpoint.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(Error::New(fmt::format("invalid URL: {}", curl_url_strerror(rc))));
  }
  char* part = nullptr;
  std::string scheme;
  if (curl_url_get(url.u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = takeCurlString(part);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(Error::New(fmt::format("unsupported protocol scheme \"{}\"", scheme)));
  }
  if (curl_url_get(url.u, CURLUPART_HOST, &part, 0) != CURLUE_OK) {
    return std::unexpected(Error::New("invalid URL: no host"));
  }
  curl_free(part);
  if (curl_url_get(url.u, CURLUPART_PASSWORD, &part, 0) != CURLUE_OK) return endpoint;
  curl_free(part);
  if (curl_url_set(url.u, CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK ||
      curl_url_get(url.u, CURLUPART_URL, &part, 0) != CURLUE_OK) {
    return std::unexpected(Error::New("invalid URL: cannot mask the password"));
  }
  return takeCurlString(part);
}

}  // namespace

StatusSender::StatusSender(std::string endpoint) : endpoint_(std::move(endpoint)) {
  initCurlOnce();
  if (auto checked = checkEndpoint(endpoint_)) {
    logUrl_ = std::move(*checked);
  } else {
    endpointError_ = checked.error();
  }
}

StatusSender::~StatusSender() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
  curl_slist_free_all(headers_);
}

Error StatusSender::ensureHandle() {
  if (handle_ != nullptr) return {};
  if (headers_ == nullptr) {
    // Only Content-Type is ours: "Expect:" and "Accept:" remove the headers
    // curl would add (a body over 1 KiB would otherwise wait for a 100 answer).
    for (const char* h : {"Content-Type: application/json", "Expect:", "Accept:"}) {
      curl_slist* more = curl_slist_append(headers_, h);
      if (more == nullptr) return Error::New("cannot create HTTP client: out of memory");
      headers_ = more;
    }
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) return Error::New("cannot create HTTP client");
  bool ok = curl_easy_setopt(h, CURLOPT_URL, endpoint_.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_) == CURLE_OK &&
            !cmhttp::InstallEventCallbacks(h, this);
  if (!ok) {
    curl_easy_cleanup(h);
    return Error::New("cannot configure HTTP client");
  }
  handle_ = h;
  return {};
}

void StatusSender::NameLookupStarted() {
  if (hooks_) hooks_->NameLookupStarted();
}

void StatusSender::ConnectionAttemptStarted() {
  if (hooks_) hooks_->ConnectionAttemptStarted();
}

bool StatusSender::ConnectionObtained() {
  // curl repeats a request on a fresh connection when a reused one dies
  // before the answer, even after the body went out; the receiver may then
  // hold the document already, so a second attempt is refused.
  if (++attempts_ > 1) return false;
  if (hooks_) hooks_->ConnectionObtained();
  return true;
}

void StatusSender::handleSendFailure(const Error& err) {
  if (errorCounter_ < kLoggedFailures) {
    logging::WithError(err).Errorf("Failed to send content to {}", logUrl_);
    ++errorCounter_;
  } else if (errorCounter_ == kLoggedFailures) {
    logging::WithError(err).Errorf("Too many attempts to send content to {}, logging is stopped", logUrl_);
    ++errorCounter_;
  }
}

void StatusSender::Send(const DeviceStatus& doc) {
  body_.clear();
  try {
    AppendJson(body_, doc);
  } catch (const std::exception& e) {
    logging::WithError(Error::New(e.what())).Error("Failed to marshal content");
    return;
  }
  if (endpointError_) {
    logging::WithError(endpointError_).Error("Failed to create HTTP PUT request");
    return;
  }
  if (Error err = ensureHandle()) {
    logging::WithError(err).Error("Failed to create HTTP PUT request");
    return;
  }
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body_.data());
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));

  if (auto hooks = cmhttp::WithClientTrace(handle_, traceTitle())) {
    hooks_ = std::move(*hooks);
  } else if (logging::Enabled(logging::Level::kDebug)) {
    logging::WithError(hooks.error()).Debug(fmt::format("Cannot set up HTTP client trace for request to {}", logUrl_));
  }
  attempts_ = 0;
  errorBuffer_[0] = '\0';
  const CURLcode rc = curl_easy_perform(handle_);
  auto hooks = std::move(hooks_);

  if (rc != CURLE_OK) {
    Error err = attempts_ > 1 ? Error::New("connection closed before the answer; the request is not repeated")
                              : Error::New(errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(rc));
    handleSendFailure(err);
    return;
  }
  long code = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  if (hooks) {
    if (Error err = hooks->End(); err && logging::Enabled(logging::Level::kDebug)) {
      logging::WithError(err).Debug(fmt::format("Cannot end HTTP client trace for request to {}", logUrl_));
    }
  }
  if (code != 200 && code != 204) logging::Errorf("Receiver didn't accept our message, response {}", code);
  logging::Debugf("Message sent to {}, response code {}", logUrl_, code);
  errorCounter_ = 0;
}

void StatusSender::Run(std::stop_token ctx, StatusQueue& queue) {
  // A cancelled context wins over queued documents: they are not sent.
  while (!ctx.stop_requested()) {
    std::optional<DeviceStatus> doc = queue.Take(ctx);
    if (!doc || ctx.stop_requested()) break;
    Send(*doc);
  }
  logging::Info("Shutting down sender");
}

void Sender(std::stop_token ctx, std::string endpoint, StatusQueue& queue) {
  StatusSender sender(std::move(endpoint));
  sender.Run(std::move(ctx), queue);
}

void StartSender(async::WaitGroup& wg, std::stop_token ctx, std::string endpoint, StatusQueue& queue) {
  async::StartWorker(wg, [ctx = std::move(ctx), endpoint = std::move(endpoint), &queue]() mutable {
    Sender(std::move(ctx), std::move(endpoint), queue);
  });
}

}  // namespace kestrel::status
