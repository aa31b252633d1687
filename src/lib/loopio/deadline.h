// Deadline: a one-shot time-out on the loop whose arming and disarming make
// no system call.
//
//   auto* deadline = loopio::Deadline::New(loop, &owner, &Owner::expired);
//   deadline->Arm(std::chrono::steady_clock::now() + 1s);  // expired(&owner) on the
//   ...                                                    // loop once that has passed
//   deadline->Disarm();           // or Arm again: the last Arm counts
//   deadline->Release();          // the owner goes; a firing under way frees it later
//
// Why: an Asio timer that becomes the earliest of its kind interrupts the
// reactor (an EPOLL_CTL_MOD on its interrupter, which also makes the next
// epoll_wait return at once), so a request's deadline set on a loop that
// had gone idle cost two system calls, and at a frame every half second
// every request comes to an idle loop. The interrupt is for a loop that
// another thread runs. Here the thread that arms is the thread that runs
// the loop, and the reactor computes each epoll_wait's time-out from its
// timer queues anyway (it has no timer descriptor, cmake/asio_config.h). A
// Deadline is a timer queue of its own holding at most one time: Arm and
// Disarm only set it, the reactor asks it for its wait before each
// epoll_wait and collects it once passed, and the scheduler runs the
// expiry as it runs Asio's own timers. An armed Deadline counts as the
// loop's work, as a pending timer does.
//
// Like ReadOp, this reaches into Asio 1.81's reactor (boost::asio::detail).
// On the loop's thread only.
#pragma once

#include <boost/asio/detail/chrono_time_traits.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#include <boost/asio/detail/timer_queue.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/wait_traits.hpp>
#include <boost/system/error_code.hpp>
#include <time.h>

#include <chrono>
#include <cstddef>

namespace kestrel::loopio {

namespace detail {
using SteadyTraits = boost::asio::detail::chrono_time_traits<std::chrono::steady_clock,
                                                             boost::asio::wait_traits<std::chrono::steady_clock>>;
}  // namespace detail

class Deadline final : private boost::asio::detail::timer_queue<detail::SteadyTraits>,
                       private boost::asio::detail::scheduler_operation {
 public:
  using Clock = std::chrono::steady_clock;
  // On the loop, once the armed time has passed.
  using Expired = void (*)(void* owner);

  static Deadline* New(boost::asio::io_context& loop, void* owner, Expired expired) {
    return new Deadline(loop, owner, expired);
  }

  // Calls the owner's Expired once `at` has passed, unless disarmed or
  // armed again before.
  void Arm(Clock::time_point at) {
    if (!armed_) scheduler_.work_started();
    armed_ = true;
    at_ = at;
  }
  void Disarm() {
    if (!armed_) return;
    armed_ = false;
    scheduler_.work_finished();
  }
  bool Armed() const noexcept { return armed_; }

  // The owner lets go: the deadline is disarmed and freed now, or, while the
  // loop holds its expiry, when the loop lets go of it. The owner's Expired
  // is not called again.
  void Release() {
    Disarm();
    owner_ = nullptr;
    reactor_.remove_timer_queue(asTimerQueue());
    if (!firing_) delete this;
  }

 private:
  using TimerQueue = boost::asio::detail::timer_queue<detail::SteadyTraits>;

  Deadline(boost::asio::io_context& loop, void* owner, Expired expired)
      : scheduler_operation(&Deadline::doComplete),
        scheduler_(boost::asio::use_service<boost::asio::detail::scheduler>(contextOf(loop))),
        reactor_(boost::asio::use_service<boost::asio::detail::reactor>(contextOf(loop))),
        owner_(owner),
        expired_(expired) {
    reactor_.init_task();  // the loop's reactor runs, as for any Asio timer or socket
    reactor_.add_timer_queue(asTimerQueue());
  }
  ~Deadline() = default;

  static boost::asio::execution_context& contextOf(boost::asio::io_context& loop) { return loop; }
  TimerQueue& asTimerQueue() { return *this; }

  // The time the checks go by: the coarse clock, the steady clock as of the
  // last tick, read without the clock source's cost (the reactor asks before
  // and after every epoll_wait). It is never ahead of the steady clock, so a
  // deadline never expires early; it may expire a tick late.
  static Clock::time_point coarseNow() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }

  // What the reactor asks of its timer queues.
  bool empty() const override { return !armed_; }
  long wait_duration_msec(long max) const override { return waitFor<std::chrono::milliseconds>(max); }
  long wait_duration_usec(long max) const override { return waitFor<std::chrono::microseconds>(max); }
  void get_ready_timers(boost::asio::detail::op_queue<boost::asio::detail::operation>& ops) override {
    // While an expiry is on its way, a time armed since waits for its end.
    if (!armed_ || firing_ || coarseNow() < at_) return;
    handOver(ops);
  }
  // The loop goes: an armed time is handed over to be dropped.
  void get_all_timers(boost::asio::detail::op_queue<boost::asio::detail::operation>& ops) override {
    if (!armed_ || firing_) return;
    handOver(ops);
  }
  // The work the armed time counted ends with the expiry's run.
  void handOver(boost::asio::detail::op_queue<boost::asio::detail::operation>& ops) {
    armed_ = false;
    firing_ = true;
    ops.push(this);
  }

  // Rounded up: a wait that ends before the time would wake the loop for
  // nothing.
  template <typename Unit>
  long waitFor(long max) const {
    if (!armed_) return max;
    const auto left = std::chrono::ceil<Unit>(at_ - coarseNow()).count();
    if (left <= 0) return 0;
    return left < max ? static_cast<long>(left) : max;
  }

  // `loop` is null when the loop drops the expiry instead of running it.
  static void doComplete(void* loop, boost::asio::detail::operation* base, const boost::system::error_code&,
                         std::size_t) {
    auto* self = static_cast<Deadline*>(base);
    self->firing_ = false;
    if (self->owner_ == nullptr) {
      delete self;
      return;
    }
    // Armed again since it was collected: that time counts.
    if (loop == nullptr || self->armed_) return;
    self->expired_(self->owner_);
  }

  boost::asio::detail::scheduler& scheduler_;
  boost::asio::detail::reactor& reactor_;
  void* owner_;
  Expired expired_;
  Clock::time_point at_{};
  bool armed_ = false;
  bool firing_ = false;  // handed to the loop, not yet run or dropped
};

}  // namespace kestrel::loopio
