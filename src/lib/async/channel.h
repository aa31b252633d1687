// Channel<T>: a queue between workers.
//
// Capacity 0 is a rendezvous: a Put returns only once a taker has the value.
// Capacity n > 0 holds up to n values; a Put waits for room. The stop-token
// forms give up when the token is cancelled, so no worker stays blocked on a
// queue whose other side has gone. Any number of threads may put and take.
//
//   Channel<Frame> frames(0);
//   if (!frames.Put(std::move(frame), ctx.Token())) return;  // cancelled
//   auto r = frames.TakeFor(5s, ctx.Token());
//   switch (r.status) { case TakeStatus::kValue: use(*r.value); ... }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kestrel::async {

enum class TakeStatus { kValue, kTimeout, kCancelled };

template <typename T>
struct TakeResult {
  TakeStatus status;
  std::optional<T> value;  // set when status is kValue
};

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const noexcept { return capacity_; }

  // Puts `value`, waiting for room (or, with capacity 0, for a taker).
  void Put(T value) { PutUntil(std::move(value), std::stop_token{}); }

  // As Put, but gives up when `stop` is cancelled first; false then, and the
  // value is dropped. A value already handed over counts as put.
  bool Put(T value, std::stop_token stop) { return PutUntil(std::move(value), stop); }

  // Takes the oldest value; std::nullopt once `stop` is cancelled.
  std::optional<T> Take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [this] { return !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  // Takes the oldest value, waiting at most `timeout`. Cancellation wins over
  // a value that is not yet there; a value already queued wins over both.
  template <typename Rep, typename Period>
  TakeResult<T> TakeFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, stop, deadline, [this] { return !items_.empty(); })) {
      return {TakeStatus::kValue, PopLocked()};
    }
    return {stop.stop_requested() ? TakeStatus::kCancelled : TakeStatus::kTimeout, std::nullopt};
  }

  // Takes a value only when one is queued.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Values queued now (not counting those still waiting for room).
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    uint64_t seq;
    T value;
  };

  bool PutUntil(T value, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      if (!cv_.wait(lock, stop, [this] { return items_.size() < capacity_; })) return false;
      items_.push_back(Item{next_seq_++, std::move(value)});
      cv_.notify_all();
      return true;
    }
    // Rendezvous: queue the value, then wait until a taker has it.
    const uint64_t seq = next_seq_++;
    items_.push_back(Item{seq, std::move(value)});
    cv_.notify_all();
    if (cv_.wait(lock, stop, [this, seq] { return taken_ > seq; })) return true;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->seq == seq) {
        items_.erase(it);
        return false;
      }
    }
    return true;  // taken just as the wait gave up
  }

  T PopLocked() {
    T value = std::move(items_.front().value);
    // Takers pop in sequence order, but a cancelled rendezvous put may have
    // removed an earlier item: count up to the popped item's sequence.
    taken_ = items_.front().seq + 1;
    items_.pop_front();
    cv_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> items_;   // guarded by mu_
  uint64_t next_seq_ = 0;    // guarded by mu_
  uint64_t taken_ = 0;       // guarded by mu_; every seq below it has left the queue
};

}  // namespace kestrel::async
