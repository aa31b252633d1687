/*
 * Keeps documents in Put order across a fixed ring and an unbounded line behind it. Each Take
 * frees one slot and moves the first waiting document into it, so the ring stays full while any
 * wait.
 */
#include "service/status/status_queue.h"

#include <utility>

namespace kestrel::status {

void StatusQueue::pushQueued(DeviceStatus&& doc) {
  // Needs a free slot, or it would overwrite the front. With capacity 10, head_ 8 and size_ 3, the
  // document goes to slot 1.
  queued_[(head_ + size_) % capacity_] = std::move(doc);
  ++size_;
}

DeviceStatus StatusQueue::popQueued() {
  DeviceStatus doc = std::move(queued_[head_]);
  head_ = (head_ + 1) % capacity_;
  --size_;
  ++left_;
  return doc;
}

void StatusQueue::Put(DeviceStatus doc) {
  if (size_ < capacity_ && waiting_.empty()) {
    pushQueued(std::move(doc));
  } else {
    waiting_.push_back({std::move(doc), {}});
  }
  if (onPut_) onPut_();
}

std::optional<DeviceStatus> StatusQueue::Take() {
  if (size_ == 0) return std::nullopt;
  std::optional<DeviceStatus> doc(popQueued());
  if (!waiting_.empty() && size_ < capacity_) {
    Held next = std::move(waiting_.front());
    waiting_.pop_front();
    pushQueued(std::move(next.doc));
    if (next.admitted) next.admitted();
  }
  return doc;
}

void StatusQueue::WhenLastAdmitted(std::function<void()> admitted) {
  if (!waiting_.empty()) waiting_.back().admitted = std::move(admitted);
}

void StatusQueue::Recycle(DeviceStatus&& doc) {
  if (spares_.size() < kSpares) spares_.push_back(std::move(doc));
}

DeviceStatus StatusQueue::Spare() {
  if (spares_.empty()) return {};
  DeviceStatus doc = std::move(spares_.back());
  spares_.pop_back();
  return doc;
}

void StatusQueue::Clear() {
  // left_ rises for each dropped document too, so a FrontSequence noted earlier cannot match a
  // later front.
  for (; size_ > 0; --size_, ++left_) {
    queued_[head_] = {};
    head_ = (head_ + 1) % capacity_;
  }
  waiting_.clear();
  spares_.clear();
}

}  // namespace kestrel::status
