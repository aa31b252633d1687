// Channel<T>: a queue between workers.
//
// Capacity 0 is a rendezvous: a Put returns only once a taker has the value
// or, when a taker is already waiting, once it is handed to that taker.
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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "async/wakeup.h"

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
  void Put(T value) { putUntil(std::move(value), std::stop_token{}); }

  // As Put, but gives up when `stop` is cancelled first; false then, and the
  // value is dropped. A value already handed over counts as put.
  bool Put(T value, std::stop_token stop) { return putUntil(std::move(value), stop); }

  // Takes the oldest value; std::nullopt once `stop` is cancelled.
  std::optional<T> Take(std::stop_token stop) {
    const WakeOnStop wake(*this, takers_, stop);
    std::unique_lock lock(mu_);
    while (items_.empty() && !stop.stop_requested()) sleepAsTaker(lock, nullptr);
    if (items_.empty()) return std::nullopt;
    return popAndUnlock(lock);
  }

  // Takes the oldest value, waiting at most `timeout`. Cancellation wins over
  // a value that is not yet there; a value already queued wins over both.
  template <typename Rep, typename Period>
  TakeResult<T> TakeFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop) {
    const WakeOnStop wake(*this, takers_, stop);
    std::unique_lock lock(mu_);
    if (items_.empty()) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (items_.empty() && !stop.stop_requested()) {
        if (!sleepAsTaker(lock, &deadline)) break;
      }
      // Whatever ended the wait, a value that is there now is taken: it may
      // have been handed to this taker as a waiting one.
      if (items_.empty()) {
        return {stop.stop_requested() ? TakeStatus::kCancelled : TakeStatus::kTimeout, std::nullopt};
      }
    }
    return {TakeStatus::kValue, popAndUnlock(lock)};
  }

  // Takes a value only when one is queued.
  std::optional<T> TryTake() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popAndUnlock(lock);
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

  // Wakes every sleeper on `side` when `stop` is requested. Made before `mu_`
  // is taken and gone after it is released: the callback takes `mu_`, so a
  // sleeper either sees the stop before it sleeps or is woken after.
  class WakeOnStop {
   public:
    WakeOnStop(Channel& ch, WakeUp& side, const std::stop_token& stop) : callback_(stop, Notify{&ch, &side}) {}

   private:
    struct Notify {
      Channel* ch;
      WakeUp* side;
      void operator()() const {
        {
          std::lock_guard hold(ch->mu_);
          side->Bump();
        }
        side->Notify(-1);
      }
    };
    std::stop_callback<Notify> callback_;
  };

  // Sleeps on `side` once, counted in `waiting`; false when `deadline` passed.
  static bool sleepOn(std::unique_lock<std::mutex>& lock, WakeUp& side, std::size_t& waiting,
                    const std::chrono::steady_clock::time_point* deadline) {
    const WakeUp::Ticket ticket = side.Prepare();
    ++waiting;
    lock.unlock();
    const bool inTime = deadline != nullptr ? side.Wait(ticket, *deadline) : side.Wait(ticket);
    lock.lock();
    --waiting;
    return inTime;
  }
  bool sleepAsTaker(std::unique_lock<std::mutex>& lock, const std::chrono::steady_clock::time_point* deadline) {
    return sleepOn(lock, takers_, waitingTakers_, deadline);
  }

  bool putUntil(T value, std::stop_token stop) {
    const WakeOnStop wake(*this, putters_, stop);
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      while (items_.size() >= capacity_ && !stop.stop_requested()) sleepOn(lock, putters_, waitingPutters_, nullptr);
      if (items_.size() >= capacity_) return false;
      items_.push_back(Item{next_seq_++, std::move(value)});
      wakeTakerAndUnlock(lock);
      return true;
    }
    // Rendezvous. A taker already asleep takes the value as soon as it runs
    // (it checks for a value before anything else, whatever woke it), so the
    // value is as good as taken: hand it over and go on, one wake-up instead
    // of two.
    const uint64_t seq = next_seq_++;
    items_.push_back(Item{seq, std::move(value)});
    if (waitingTakers_ > promised_) {
      ++promised_;
      wakeTakerAndUnlock(lock);
      return true;
    }
    wakeTakerAndUnlock(lock);
    lock.lock();
    while (taken_ <= seq && !stop.stop_requested()) sleepOn(lock, putters_, waitingPutters_, nullptr);
    if (taken_ > seq) return true;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->seq == seq) {
        items_.erase(it);
        return false;
      }
    }
    return true;  // taken just as the wait gave up
  }

  void wakeTakerAndUnlock(std::unique_lock<std::mutex>& lock) {
    const bool wake = waitingTakers_ > 0;
    if (wake) takers_.Bump();
    lock.unlock();
    if (wake) takers_.Notify(1);
  }

  T popAndUnlock(std::unique_lock<std::mutex>& lock) {
    T value = std::move(items_.front().value);
    // Takers pop in sequence order, but a cancelled rendezvous put may have
    // removed an earlier item: count up to the popped item's sequence.
    taken_ = items_.front().seq + 1;
    items_.pop_front();
    if (promised_ > 0) --promised_;
    // With capacity, one place became free: one putter may go on. A
    // rendezvous putter waits for its own value, so all of them look.
    const bool wake = waitingPutters_ > 0;
    if (wake) putters_.Bump();
    lock.unlock();
    if (wake) putters_.Notify(capacity_ == 0 ? -1 : 1);
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // Takers sleep until a value comes, putters until there is room or their
  // value was taken. Each side is woken only when somebody on it sleeps, and
  // one at a time where one is enough.
  WakeUp takers_;
  WakeUp putters_;
  std::deque<Item> items_;          // guarded by mu_
  uint64_t next_seq_ = 0;           // guarded by mu_
  uint64_t taken_ = 0;              // guarded by mu_; every seq below it has left the queue
  std::size_t waitingTakers_ = 0;   // guarded by mu_
  std::size_t waitingPutters_ = 0;  // guarded by mu_
  // Rendezvous values handed to sleeping takers and not yet taken: each
  // sleeping taker is promised at most one.
  std::size_t promised_ = 0;        // guarded by mu_
};

}  // namespace kestrel::async
