// StatusQueue: the documents on their way from the feeds' handlers to the
// sender, on the event loop's thread.
//
//   status::StatusQueue queue(10);
//   queue.OnPut([&] { sender.Wake(); });        // the taker hears of each document
//   queue.Put(std::move(doc));                 // a handler; never refused
//   if (queue.Waiting() > 0) queue.WhenLastAdmitted([&] { feed.Resume(); });
//   std::optional<DeviceStatus> next = queue.Take();
//
// At most Capacity() documents are queued. A document put while it is full
// waits beyond it, in the order of its Put, until Take makes room: its
// producer holds back (its feed reads no further datagram and its time-out
// does not run) until the document is admitted. Nothing is dropped and the
// order of Puts is the order of Takes. Not thread-safe: one thread (the
// loop) uses it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "service/status/device_status.h"

namespace kestrel::status {

class StatusQueue {
 public:
  explicit StatusQueue(std::size_t capacity) : capacity_(capacity) {}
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
  // Called after every Put (the taker's wake-up); may be empty.
  void OnPut(std::function<void()> put) { onPut_ = std::move(put); }

  std::size_t Capacity() const noexcept { return capacity_; }
  // Documents queued (at most Capacity()) and waiting beyond.
  std::size_t Size() const noexcept { return queued_.size(); }
  std::size_t Waiting() const noexcept { return waiting_.size(); }
  bool Empty() const noexcept { return queued_.empty(); }
  // Drops every document, queued or waiting, without calling anybody.
  void Clear();

 private:
  struct Held {
    DeviceStatus doc;
    std::function<void()> admitted;
  };

  const std::size_t capacity_;
  std::deque<DeviceStatus> queued_;
  std::deque<Held> waiting_;
  std::function<void()> onPut_;
};

}  // namespace kestrel::status
