// The status sender: delivers DeviceStatus documents to the on-board status
// receiver, one HTTP PUT of compact JSON per document, on the event loop.
//
//   status::StatusSender sender(loop, cfg.Endpoint);
//   sender.Start(statusQueue);   // sends what the queue gets, one at a time
//   loop.run();
//   ...
//   sender.Stop();               // "Shutting down sender"
//
// Each document is sent once, in queue order: no retry, no buffering beyond
// the status queue. While an exchange is in flight, the next queued document
// is encoded ahead, so that the answer is followed by its request at once.
// Only a request that provably never reached the receiver goes out again,
// once, on a fresh connection: one whose kept-alive connection failed to
// take it or was reset before any byte of the answer
// (httpclient::Client). A receiver that closes the connection without
// answering makes a send failure. A request takes at most one second
// (connecting, sending, answering); Stop lets the exchange in progress end
// and sends none of the documents still queued, so the sender holds a
// shutdown up by at most one request. 200 and 204 are accepted; every other
// answer is logged and the document is not resent. Redirects are not
// followed; an answer is complete once its headers are in, and its body is
// never read. Send failures are logged five times in a row, then once with
// "logging is stopped", then not at all until the next answer; the first
// answer after failures is logged once at info level ("Receiver at <url>
// reachable again after N failed sends"). Log lines show the endpoint with
// any password replaced by "xxxxx". Each request is timed into the
// histograms ToKAVO_Kestrel_2xx/_4xx/_5xx. A ReceiverWatcher, when given, is
// told each change between reachable and failing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"
#include "httpclient/client.h"
#include "service/status/device_status.h"
#include "service/status/status_queue.h"

namespace boost::asio {
class io_context;
}

namespace kestrel::chainmonitoring::http {
class ClientTraceHooks;
class TraceRecorders;
}

namespace kestrel::status {

// The receiver as the sender finds it. It starts reachable; the first send
// that fails makes it failing (an answer of any status code does not), and
// the next answer makes it reachable again.
struct ReceiverState {
  bool reachable = true;
  // While failing: when the first failed send of the run began, and its error.
  std::chrono::system_clock::time_point since{};
  Error error;
};

// What the sender's exchanges with the receiver came to, counted on the loop.
struct SendCounts {
  // Upper bounds, in seconds, of the buckets that time answered exchanges:
  // from 1 ms to the request's deadline.
  static constexpr std::array<double, 10> kDurationBounds{0.001, 0.0025, 0.005, 0.01, 0.025,
                                                          0.05,  0.1,    0.25,  0.5,  1.0};
  std::uint64_t accepted = 0;  // answered 200 or 204
  std::uint64_t rejected = 0;  // answered with any other status
  std::uint64_t failed = 0;    // no answer
  // Answered exchanges by duration, one count per bucket of kDurationBounds
  // and a last one for those above it.
  std::array<std::uint64_t, kDurationBounds.size() + 1> durations{};
  double durationSeconds = 0;  // the answered exchanges' durations, summed
  bool lastAnswered = false;   // the last exchange was answered (when there was one)

  std::uint64_t Exchanges() const noexcept { return accepted + rejected + failed; }
};

// Called on the loop on each change of the receiver's state, and
// only then; it must not block.
using ReceiverWatcher = std::function<void(const ReceiverState&)>;

// One HTTP client (its connection kept alive between documents) and the
// failure-logging state, on the loop's thread.
class StatusSender final {
 public:
  // Per-request bound on resolving, connecting, sending and reading the
  // answer's status line and headers.
  static constexpr std::chrono::seconds kRequestTimeout{1};
  // Consecutive failures logged before the "logging is stopped" line.
  static constexpr int kLoggedFailures = 5;

  // A text that is not a URL makes every Send fail with "Failed to create
  // HTTP PUT request"; a URL that is neither http nor https (ftp,
  // "host:port/…", which reads as the scheme "host") makes every Send a send
  // failure. An https endpoint is verified as `tls` says; without it,
  // against the system's CA store.
  StatusSender(boost::asio::io_context& loop, std::string endpoint, ReceiverWatcher watcher = {},
               std::shared_ptr<httpclient::TlsContext> tls = nullptr);
  ~StatusSender();
  StatusSender(const StatusSender&) = delete;
  StatusSender& operator=(const StatusSender&) = delete;

  // Encodes `doc`, PUTs it and logs the outcome, then calls `done` on the
  // loop. One send at a time. Never throws.
  void Send(const DeviceStatus& doc, std::function<void()> done);

  // From now on sends every document `queue` gets, in order, one at a time.
  // `queue` must outlive the sender's Stop.
  void Start(StatusQueue& queue);
  // Takes no further document: what the queue holds stays unsent. The
  // exchange in progress ends as it would (bounded by kRequestTimeout);
  // then "Shutting down sender" is logged and `stopped` called, at once
  // when none is in progress.
  void Stop(std::function<void()> stopped = {});
  // An exchange is in progress.
  bool Busy() const noexcept { return busy_; }

  // Consecutive failed sends since the last answer (stays at 6 once silent).
  int ErrorCounter() const noexcept { return errorCounter_; }
  // The receiver's state as the watcher was last told it.
  const ReceiverState& Receiver() const noexcept { return receiver_; }
  // The endpoint as log lines show it.
  const std::string& LogUrl() const noexcept { return logUrl_; }
  // What the exchanges so far came to.
  const SendCounts& Counts() const noexcept { return counts_; }

 private:
  // Sends the next queued document unless one is on its way; while one is,
  // encodes the next ahead.
  void sendNext();
  // PUTs body_ and logs the outcome, then calls `done`.
  void sendBody(std::function<void()> done);
  // Encodes the queue's front document into aheadBody_ while an exchange is
  // in progress, so that its answer is followed by the next request at once.
  void encodeAhead();
  void finish(const Result<unsigned>& status);
  // Counts an answer with `code` that came at `answeredAt` and times the exchange.
  void countAnswer(int code, std::chrono::steady_clock::time_point answeredAt);
  void finishStop();
  void handleSendFailure(const Error& err);
  // A send that did not reach the receiver: the first of a run makes it failing.
  void receiverFailed(const Error& err);
  // An answer: after failures, the receiver is reachable again.
  void receiverAnswered();

  std::string logUrl_;
  std::string requestPath_;                  // the endpoint's path without the query, as the trace matches it
  Error endpointError_;                      // set when the endpoint is not a URL
  std::optional<httpclient::Client> client_;  // set when it is
  std::string body_;                         // the document being sent; reused between sends
  std::string aheadBody_;                    // the queue's front document, encoded ahead
  std::optional<std::uint64_t> ahead_;       // its FrontSequence, while aheadBody_ holds it
  std::unique_ptr<chainmonitoring::http::ClientTraceHooks> hooks_;  // made once, restarted per exchange
  std::function<void()> sendDone_;  // of the exchange in progress
  // The traces' histograms, looked up once rather than at every document.
  std::shared_ptr<chainmonitoring::http::TraceRecorders> traceRecorders_;
  StatusQueue* queue_ = nullptr;             // set by Start
  bool busy_ = false;
  bool stopped_ = false;
  std::function<void()> stoppedFn_;
  int errorCounter_ = 0;
  int64_t failedSends_ = 0;  // in a row, not capped like errorCounter_
  ReceiverState receiver_;
  ReceiverWatcher watcher_;
  SendCounts counts_;
  std::chrono::steady_clock::time_point exchangeStart_;  // of the exchange in progress
};

}  // namespace kestrel::status
