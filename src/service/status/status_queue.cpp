#include "service/status/status_queue.h"

#include <utility>

namespace kestrel::status {

void StatusQueue::Put(DeviceStatus doc) {
  if (queued_.size() < capacity_ && waiting_.empty()) {
    queued_.push_back(std::move(doc));
  } else {
    waiting_.push_back({std::move(doc), {}});
  }
  if (onPut_) onPut_();
}

std::optional<DeviceStatus> StatusQueue::Take() {
  if (queued_.empty()) return std::nullopt;
  std::optional<DeviceStatus> doc(std::move(queued_.front()));
  queued_.pop_front();
  if (!waiting_.empty() && queued_.size() < capacity_) {
    Held next = std::move(waiting_.front());
    waiting_.pop_front();
    queued_.push_back(std::move(next.doc));
    if (next.admitted) next.admitted();
  }
  return doc;
}

void StatusQueue::WhenLastAdmitted(std::function<void()> admitted) {
  if (!waiting_.empty()) waiting_.back().admitted = std::move(admitted);
}

void StatusQueue::Clear() {
  queued_.clear();
  waiting_.clear();
}

}  // namespace kestrel::status
