/*
 * Stamps, counts and forwards the feed handlers' documents, and defines the two errors HandleFrame
 * returns for dropped frames.
 */
#include "service/nvr/status_output.h"

#include <utility>

#include "logging/logging.h"

namespace kestrel::nvr {

const kestrel::Error ErrInvalidMessageSize = kestrel::Error::New("invalid message size");
const kestrel::Error ErrFailedToParseMessage = kestrel::Error::New("failed to parse message");

// An empty clock is replaced by the system clock, because Timestamp calls clock_ without checking
// it.
StatusOutput::StatusOutput(status::StatusQueue& sender, std::string rollingStockNumber, status::Clock clock)
    : sender_(&sender),
      rollingStockNumber_(std::move(rollingStockNumber)),
      clock_(clock ? std::move(clock) : status::SystemClock()) {}

status::StatusTime StatusOutput::Timestamp() const { return status::FormatStatusTime(clock_()); }

void StatusOutput::Put(status::DeviceStatus doc) {
  ++documents_;
  sender_->Put(std::move(doc));
}

}  // namespace kestrel::nvr
