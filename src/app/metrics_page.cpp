/*
 * Renders the service's counters as one metrics page in the format the scraper accepts. Serve
 * picks the format from the request and uses it for both the content type and the body; Render
 * walks the families in a fixed order and reads each value straight from the part that counts it.
 * Nothing is cached or locked here, so both must run on the loop that updates the counters.
 */
#include "app/metrics_page.h"

#include "app/version.h"
#include "exposition/process.h"
#include "logging/logging.h"

namespace kestrel::app {

using exposition::Type;

std::string MetricsPage::Render(exposition::Format format) const {
  std::string page;
  // Room for a typical page up front, to spare regrowth; a longer page still fits, since the
  // string grows.
  page.reserve(6 * 1024);
  exposition::Writer w(format, page);

  w.Family("kestrel_frames_received", Type::kCounter, "Datagrams taken from each feed's socket.");
  for (const Feed& feed : feeds_) w.Sample({{"feed", feed.name}}, feed.listener->Counts().received);

  w.Family("kestrel_frames_dropped", Type::kCounter,
           "Datagrams dropped: of the wrong size, inside the hold-down, or empty.");
  for (const Feed& feed : feeds_) {
    const udp::ListenerCounts& counts = feed.listener->Counts();
    w.Sample({{"feed", feed.name}, {"reason", "size"}}, feed.frames->WrongSizeFrames());
    w.Sample({{"feed", feed.name}, {"reason", "hold_down"}}, counts.heldDown);
    w.Sample({{"feed", feed.name}, {"reason", "empty"}}, counts.empty);
  }

  w.Family("kestrel_documents", Type::kCounter,
           "Documents made: from a frame (status) or for a silent feed (offline).");
  for (const Feed& feed : feeds_) {
    w.Sample({{"feed", feed.name}, {"kind", "status"}}, feed.frames->Documents());
    w.Sample({{"feed", feed.name}, {"kind", "offline"}}, feed.offline->Documents());
  }

  const status::SendCounts& sends = sender_->Counts();
  w.Family("kestrel_sends", Type::kCounter,
           "Exchanges with the receiver: accepted (200, 204), rejected (any other status), failed (no answer).");
  w.Sample({{"result", "accepted"}}, sends.accepted);
  w.Sample({{"result", "rejected"}}, sends.rejected);
  w.Sample({{"result", "failed"}}, sends.failed);

  w.Family("kestrel_send_duration_seconds", Type::kHistogram, "Duration of the exchanges that got an answer.");
  w.Histogram({}, status::SendCounts::kDurationBounds, sends.durations, sends.durationSeconds);

  w.Family("kestrel_receiver_up", Type::kGauge,
           "1 when the last exchange with the receiver got an answer, 0 when it failed; none before the first.");
  // Before the first exchange the family has no sample, so that "not known yet" cannot be mistaken
  // for a receiver that is down.
  if (sends.Exchanges() > 0) w.Sample({}, std::uint64_t{sends.lastAnswered ? 1u : 0u});

  w.Family("kestrel_queue_documents", Type::kGauge, "Documents waiting to be sent.");
  // Both counts are needed: the sum covers the documents in the queue and those it reports as
  // waiting.
  w.Sample({}, std::uint64_t{queue_->Size() + queue_->Waiting()});

  w.Family("kestrel_feed_last_frame_timestamp_seconds", Type::kGauge,
           "Unix time of the last datagram taken from each feed's socket; 0 before the first.");
  for (const Feed& feed : feeds_) {
    // Integer division cuts nanoseconds to milliseconds before the conversion, as a double cannot
    // hold a present-day nanosecond count exactly: 1700000000123456789 becomes 1700000000123, then
    // 1700000000.123. Zero stays 0.
    w.Sample({{"feed", feed.name}}, static_cast<double>(feed.listener->Counts().lastReceivedUnixNs / 1'000'000) / 1e3);
  }

  w.Family("kestrel_log_entries_dropped", Type::kCounter,
           "Log lines that never reached an output: dropped while it was behind, or failed to write.");
  w.Sample({}, logging::LinesLost());

  w.Family("kestrel_build_info", Type::kGauge, "The build: its version and commit.");
  w.Sample({{"version", Version}, {"commit", Commit}}, std::uint64_t{1});

  exposition::WriteProcessFamilies(w);
  // Ends the page, so every family has to be written before it.
  w.End();
  return page;
}

health::HttpResponse MetricsPage::Serve(const health::Request& request) const {
  namespace http = boost::beast::http;
  // A request without an Accept header gives an empty text here, not an error.
  const exposition::Format format = exposition::FormatFor(request.Http()[http::field::accept]);
  health::HttpResponse response(http::status::ok, request.Http().version());
  response.set(http::field::content_type, exposition::ContentType(format));
  response.body() = Render(format);
  return response;
}

}  // namespace kestrel::app
