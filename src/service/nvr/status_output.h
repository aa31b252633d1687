// What the NVR handlers share: the put side of the status queue, the train's
// rolling-stock number and the clock that stamps their documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "chainmonitoring/chainmonitoring.h"
#include "errors/error.h"
#include "logging/logging.h"
#include "logging/rate_limit.h"
#include "service/nvr/watchdog.h"
#include "service/status/device_status.h"
#include "service/status/status_queue.h"

namespace kestrel::nvr {

// The errors a frame handler returns for a frame it drops.
extern const kestrel::Error ErrInvalidMessageSize;    // "invalid message size"
extern const kestrel::Error ErrFailedToParseMessage;  // "failed to parse message"

// A handler's output. The queue must outlive the handler.
class StatusOutput {
 public:
  StatusOutput(status::StatusQueue& sender, std::string rollingStockNumber, status::Clock clock);

  const std::string& RollingStockNumber() const noexcept { return rollingStockNumber_; }
  // The status timestamp of the current moment.
  status::StatusTime Timestamp() const;
  // A document to build the next one in (StatusQueue::Spare).
  status::DeviceStatus Spare() const { return sender_->Spare(); }
  // Puts `doc` on the status queue; while it is full, the document waits
  // beyond it (status_queue.h) and the feed holds back.
  void Put(status::DeviceStatus doc);
  // Documents put so far.
  std::uint64_t Documents() const noexcept { return documents_; }

 private:
  status::StatusQueue* sender_;
  std::string rollingStockNumber_;
  status::Clock clock_;
  std::uint64_t documents_ = 0;
};

// The fixed traits of one feed's frames.
struct FrameKind {
  std::string_view name;       // "DIAG" or "SWV", as in the log lines
  std::size_t size;            // the only accepted frame length
  std::string_view okRate;     // rate subtitle of a decoded frame
  std::string_view nokRate;    // rate subtitle of a dropped frame
};

// A feed's two frame counts, FromRS_NVR,<okRate> and FromRS_NVR,<nokRate>:
// looked up once, then counted in place; and its frames of the wrong size.
struct FrameCounts {
  explicit FrameCounts(const FrameKind& kind);
  chainmonitoring::RateRecorder ok;
  chainmonitoring::RateRecorder nok;
  std::uint64_t wrongSize = 0;
};

// What the two feeds' frame handlers share: their output, their frame counts
// and their own limit on wrong-size lines. `sender` must outlive the handler.
class FeedHandler : public FrameHandler {
 public:
  FeedHandler(const FrameKind& kind, status::StatusQueue& sender, std::string rollingStockNumber,
              status::Clock clock = status::SystemClock())
      : output_(sender, std::move(rollingStockNumber), std::move(clock)), counts_(kind) {}

  // Documents made from frames so far.
  std::uint64_t Documents() const noexcept { return output_.Documents(); }
  // Frames dropped for their size so far.
  std::uint64_t WrongSizeFrames() const noexcept { return counts_.wrongSize; }

 protected:
  StatusOutput output_;
  FrameCounts counts_;
  logging::RateLimiter sizeWarnings_{logging::Level::kWarning};  // this feed's wrong-size lines
};

// The road of one frame, common to both feeds: log its size, drop it unless
// it has exactly `kind.size` bytes (warning through the feed's own
// `sizeWarnings`, so a flood of them writes a bounded number of lines),
// `decode` it into a record of its own, count the outcome in `counts`, and
// put `build(record)` on the status queue.
template <typename Decode, typename Build>
kestrel::Error HandleFrame(const FrameKind& kind, std::span<const std::uint8_t> message, Decode decode,
                           Build build, StatusOutput& output, FrameCounts& counts,
                           logging::RateLimiter& sizeWarnings) {
  logging::Debugf("Got an {} message of {} bytes", kind.name, message.size());
  if (message.size() != kind.size) {
    sizeWarnings.Logf("Dropping message with invalid size {}", message.size());
    counts.nok.IncrementBy(1);
    ++counts.wrongSize;
    return ErrInvalidMessageSize;
  }
  auto decoded = decode(message);
  if (!decoded) {
    logging::WithError(decoded.error()).Errorf("Binary decoding of {} message failed", kind.name);
    counts.nok.IncrementBy(1);
    return ErrFailedToParseMessage;
  }
  counts.ok.IncrementBy(1);
  output.Put(build(*decoded));
  return {};
}

}  // namespace kestrel::nvr
