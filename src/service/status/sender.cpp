#include "service/status/sender.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "async/worker.h"
#include "chainmonitoring/http/http_client.h"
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

}  // namespace

StatusSender::StatusSender(std::string endpoint, ReceiverWatcher watcher) : watcher_(std::move(watcher)) {
  if (auto parsed = httpclient::Endpoint::Parse(endpoint)) {
    logUrl_ = parsed->Masked();
    const std::string& target = parsed->Target();
    requestPath_ = target.substr(0, target.find('?'));
    client_.emplace(std::move(*parsed), "application/json", kRequestTimeout);
  } else {
    endpointError_ = parsed.error();
  }
}

void StatusSender::receiverFailed(const Error& err) {
  if (failedSends_++ > 0) return;
  receiver_ = {.reachable = false, .since = std::chrono::system_clock::now(), .error = err};
  if (watcher_) watcher_(receiver_);
}

void StatusSender::receiverAnswered() {
  if (failedSends_ == 0) return;
  logging::Infof("Receiver at {} reachable again after {} failed send{}", logUrl_, failedSends_,
                 failedSends_ == 1 ? "" : "s");
  failedSends_ = 0;
  receiver_ = {};
  if (watcher_) watcher_(receiver_);
}

void StatusSender::handleSendFailure(const Error& err) {
  receiverFailed(err);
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
  if (!client_) {
    logging::WithError(endpointError_).Error("Failed to create HTTP PUT request");
    receiverFailed(endpointError_);
    return;
  }

  std::unique_ptr<cmhttp::ClientTraceHooks> hooks;
  if (auto made = cmhttp::WithClientTrace(traceTitle())) {
    hooks = std::move(*made);
  } else if (logging::Enabled(logging::Level::kDebug)) {
    logging::WithError(made.error()).Debug(fmt::format("Cannot set up HTTP client trace for request to {}", logUrl_));
  }
  const Result<unsigned> status = client_->Put(body_, hooks.get());
  if (!status) {
    handleSendFailure(status.error());
    return;
  }
  const int code = static_cast<int>(*status);
  if (hooks) {
    if (Error err = hooks->End(code, requestPath_); err && logging::Enabled(logging::Level::kDebug)) {
      logging::WithError(err).Debug(fmt::format("Cannot end HTTP client trace for request to {}", logUrl_));
    }
  }
  if (code != 200 && code != 204) logging::Errorf("Receiver didn't accept our message, response {}", code);
  logging::Debugf("Message sent to {}, response code {}", logUrl_, code);
  errorCounter_ = 0;
  receiverAnswered();
}

void StatusSender::Run(std::stop_token stop, StatusQueue& queue) {
  // A cancelled context wins over queued documents: they are not sent.
  while (!stop.stop_requested()) {
    std::optional<DeviceStatus> doc = queue.Take(stop);
    if (!doc || stop.stop_requested()) break;
    Send(*doc);
  }
  logging::Info("Shutting down sender");
}

void Sender(std::stop_token stop, std::string endpoint, StatusQueue& queue, ReceiverWatcher watcher) {
  StatusSender sender(std::move(endpoint), std::move(watcher));
  sender.Run(std::move(stop), queue);
}

Result<async::Worker> StartSender(async::WaitGroup& wg, std::stop_token stop, std::string endpoint,
                                  StatusQueue& queue, ReceiverWatcher watcher) {
  return async::Worker::Start(wg, [stop = std::move(stop), endpoint = std::move(endpoint), &queue,
                                   watcher = std::move(watcher)]() mutable {
    Sender(std::move(stop), std::move(endpoint), queue, std::move(watcher));
  });
}

}  // namespace kestrel::status
