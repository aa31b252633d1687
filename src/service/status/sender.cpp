/*
 * Delivery is a chain of callbacks: sendNext takes a document, sendBody starts its PUT, finish
 * settles the result, and the stored done function clears busy_ and calls sendNext again. While
 * busy_ is set, a Put only leads to encodeAhead, which fills aheadBody_ and leaves body_ to the
 * exchange in flight. errorCounter_ limits the log lines, while failedSends_ decides when the
 * watcher is told. Nothing is locked, so calls belong on the loop's thread.
 */
#include "service/status/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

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

StatusSender::StatusSender(boost::asio::io_context& loop, std::string endpoint, ReceiverWatcher watcher,
                           std::shared_ptr<httpclient::TlsContext> tls)
    : watcher_(std::move(watcher)) {
  // The masked URL and the path are copied out before parsed is moved into the client. A target of
  // /status?id=1 leaves /status; with no query, find gives npos and substr keeps it whole.
  if (auto parsed = httpclient::Endpoint::Parse(endpoint)) {
    logUrl_ = parsed->Masked();
    const std::string& target = parsed->Target();
    requestPath_ = target.substr(0, target.find('?'));
    client_.emplace(loop, std::move(*parsed), "application/json", kRequestTimeout, std::move(tls));
  } else {
    endpointError_ = parsed.error();
  }
}

StatusSender::~StatusSender() = default;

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
  // The sixth failure in a row finds the counter at 5, logs the last line and moves it to 6, which
  // matches neither branch.
  if (errorCounter_ < kLoggedFailures) {
    logging::WithError(err).Errorf("Failed to send content to {}", logUrl_);
    ++errorCounter_;
  } else if (errorCounter_ == kLoggedFailures) {
    logging::WithError(err).Errorf("Too many attempts to send content to {}, logging is stopped", logUrl_);
    ++errorCounter_;
  }
}

void StatusSender::Send(const DeviceStatus& doc, std::function<void()> done) {
  body_.clear();
  try {
    AppendJson(body_, doc);
  } catch (const std::exception& e) {
    logging::WithError(Error::New(e.what())).Error("Failed to marshal content");
    // Nothing was sent, so counts and receiver state stay as they are; done must still run, or
    // busy_ would stay set and the queue would stall.
    done();
    return;
  }
  sendBody(std::move(done));
}

void StatusSender::sendBody(std::function<void()> done) {
  if (!client_) {
    logging::WithError(endpointError_).Error("Failed to create HTTP PUT request");
    ++counts_.failed;
    counts_.lastAnswered = false;
    receiverFailed(endpointError_);
    done();
    return;
  }

  // One trace times every request, restarted for each.
  if (hooks_) {
    hooks_->Trace().Restart();
  } else {
    traceRecorders_ = std::make_shared<cmhttp::TraceRecorders>();
    // If this fails, hooks_ stays null: the request goes out untraced and the next sendBody tries
    // again.
    if (auto made = cmhttp::WithClientTrace(traceTitle(), traceRecorders_)) {
      hooks_ = std::move(*made);
    } else if (logging::Enabled(logging::Level::kDebug)) {
      logging::WithError(made.error()).Debug(fmt::format("Cannot set up HTTP client trace for request to {}", logUrl_));
    }
  }
  exchangeStart_ = std::chrono::steady_clock::now();
  sendDone_ = std::move(done);
  // Only `this` is held, so the completion is stored without an allocation.
  client_->AsyncPut(body_, hooks_.get(), [this](Result<unsigned> status) {
    finish(status);
    // sendDone_ is emptied before the call, since done may start the next send and store a new
    // function there. finish comes first because that send also overwrites exchangeStart_.
    std::exchange(sendDone_, {})();
  });
}

void StatusSender::finish(const Result<unsigned>& status) {
  if (!status) {
    ++counts_.failed;
    counts_.lastAnswered = false;
    handleSendFailure(status.error());
    return;
  }
  const int code = static_cast<int>(*status);
  if (hooks_) {
    if (Error err = hooks_->End(code, requestPath_); err && logging::Enabled(logging::Level::kDebug)) {
      logging::WithError(err).Debug(fmt::format("Cannot end HTTP client trace for request to {}", logUrl_));
    }
    // The trace's end is the answer's moment: one reading of the clock for both.
    countAnswer(code, hooks_->Trace().GetTimes().t7);
  } else {
    countAnswer(code, std::chrono::steady_clock::now());
  }
  if (code != 200 && code != 204) logging::Errorf("Receiver didn't accept our message, response {}", code);
  logging::Debugf("Message sent to {}, response code {}", logUrl_, code);
  // Any status code gets here, so a 503 ends a run of failures just as a 200 does.
  errorCounter_ = 0;
  receiverAnswered();
}

void StatusSender::countAnswer(int code, std::chrono::steady_clock::time_point answeredAt) {
  ++(code == 200 || code == 204 ? counts_.accepted : counts_.rejected);
  counts_.lastAnswered = true;
  const double seconds = std::chrono::duration<double>(answeredAt - exchangeStart_).count();
  const auto& bounds = SendCounts::kDurationBounds;
  // lower_bound finds the first bound not below the duration: 0.003 s goes to index 2 (0.005), and
  // 1.2 s passes all ten bounds into the extra slot 10.
  ++counts_.durations[std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin()];
  counts_.durationSeconds += seconds;
}

void StatusSender::Start(StatusQueue& queue) {
  queue_ = &queue;
  queue.OnPut([this] { sendNext(); });
  // Documents put before OnPut was set woke nobody, so the first pass is started here.
  sendNext();
}

void StatusSender::sendNext() {
  if (stopped_ || queue_ == nullptr) return;
  if (busy_) {
    encodeAhead();
    return;
  }
  // Read before Take, which raises the number. A front encoded ahead under 7 still shows 7 here
  // and aheadBody_ is used; after a Clear the number has moved on and the stale text is dropped.
  const std::uint64_t sequence = queue_->FrontSequence();
  std::optional<DeviceStatus> doc = queue_->Take();
  if (!doc) return;
  busy_ = true;
  auto done = [this] {
    busy_ = false;
    if (stopped_) {
      finishStop();
      return;
    }
    sendNext();
  };
  const bool encodedAhead = ahead_ == sequence;
  ahead_.reset();
  if (encodedAhead) {
    std::swap(body_, aheadBody_);
    queue_->Recycle(std::move(*doc));
    sendBody(std::move(done));
  } else {
    Send(*doc, std::move(done));
    // Send has encoded it: a handler builds the next document in its storage.
    queue_->Recycle(std::move(*doc));
  }
  // busy_ may be false again by now: done runs before Send returns when there is no client or
  // encoding fails.
  if (busy_) encodeAhead();
}

void StatusSender::encodeAhead() {
  const DeviceStatus* next = queue_->Front();
  if (ahead_ || next == nullptr || !client_) return;
  aheadBody_.clear();
  try {
    AppendJson(aheadBody_, *next);
  } catch (const std::exception&) {
    return;  // encoded again when its turn comes, which reports the failure
  }
  ahead_ = queue_->FrontSequence();
}

void StatusSender::Stop(std::function<void()> stopped) {
  if (stopped_) return;
  stopped_ = true;
  // Later Puts must not reach a stopped sender. If an exchange is in flight, its done function
  // sees stopped_ and calls finishStop.
  if (queue_ != nullptr) queue_->OnPut({});
  stoppedFn_ = std::move(stopped);
  if (!busy_) finishStop();
}

void StatusSender::finishStop() {
  logging::Info("Shutting down sender");
  if (auto stopped = std::exchange(stoppedFn_, {})) stopped();
}

}  // namespace kestrel::status
