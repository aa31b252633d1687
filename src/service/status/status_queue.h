// StatusQueue: the documents on their way from the feeds' handlers to the
// sender, on the event loop's thread.
//
//   status::StatusQueue queue(10);
//   queue.OnPut([&] { sender.Wake(); });        // the taker hears of each document
//   queue.Put(std::move(doc));                 // a handler; never refused
//   if (queue.Waiting() > 0) queue.WhenLastAdmitted([&] { feed.Resume(); });
//   std::optional<DeviceStatus> next = queue.Take();
//   queue.Recycle(std::move(*next));           // sent: its storage serves again
//   DeviceStatus doc = queue.Spare();          // a handler builds the next in it
//
// At most Capacity() documents are queued. A document put while it is full
// waits beyond it, in the order of its Put, until Take makes room: its
// producer holds back (its feed reads no further datagram and its time-out
// does not run) until the document is admitted. Nothing is dropped and the
// order of Puts is the order of Takes. A document that has been sent comes
// back (Recycle) and the next one is built in its storage (Spare), so a
// document's 142 properties cost no allocation on the road; at most kSpares
// are kept. Not thread-safe: one thread (the loop) uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "service/status/device_status.h"

namespace kestrel::status {

class StatusQueue {
 public:
  explicit StatusQueue(std::size_t capacity) : capacity_(capacity), queued_(capacity) {
    spares_.reserve(kSpares);
  }
  StatusQueue(const StatusQueue&) = delete;
  StatusQueue& operator=(const StatusQueue&) = delete;

  // Queues `doc`, or lets it wait beyond a full queue. Calls the OnPut
  // function afterwards.
  void Put(DeviceStatus doc);
  // The first queued document, if any. The first waiting one is admitted in
  // its place and its WhenLastAdmitted function called.
  std::optional<DeviceStatus> Take();

  // Calls `admitted` once the document that the last Put left waiting is
  // queued. Only right after a Put that left its document waiting.
  void WhenLastAdmitted(std::function<void()> admitted);
  // Keeps a document that is done with for Spare, while fewer than kSpares are kept.
  void Recycle(DeviceStatus&& doc);
  // A document to build the next one in: one recycled, else a new one. Its
  // fields hold whatever they held; the builder sets every one of them.
  DeviceStatus Spare();
  static constexpr std::size_t kSpares = 4;

  // Called after every Put (the taker's wake-up); may be empty.
  void OnPut(std::function<void()> put) { onPut_ = std::move(put); }

  // The document the next Take returns, if any; valid until the queue changes.
  const DeviceStatus* Front() const noexcept { return size_ == 0 ? nullptr : &queued_[head_]; }
  // The number of documents that have left the queue's front, taken or
  // cleared: tells the document at the front now from those before it.
  std::uint64_t FrontSequence() const noexcept { return left_; }

  std::size_t Capacity() const noexcept { return capacity_; }
  // Documents queued (at most Capacity()) and waiting beyond.
  std::size_t Size() const noexcept { return size_; }
  std::size_t Waiting() const noexcept { return waiting_.size(); }
  bool Empty() const noexcept { return size_ == 0; }
  // Drops every document, queued, waiting or spare, without calling anybody.
  void Clear();

 private:
  struct Held {
    DeviceStatus doc;
    std::function<void()> admitted;
  };

  void pushQueued(DeviceStatus&& doc);
  DeviceStatus popQueued();

  const std::size_t capacity_;
  // The queued documents: a ring of Capacity() slots, from head_ on.
  std::vector<DeviceStatus> queued_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t left_ = 0;
  std::deque<Held> waiting_;
  std::vector<DeviceStatus> spares_;
  std::function<void()> onPut_;
};

}  // namespace kestrel::status
