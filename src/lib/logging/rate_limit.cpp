#include "logging/rate_limit.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <thread>
#include <optional>
#include <string>

#include "async/worker.h"

namespace kestrel::logging {
namespace {

// How often the flusher looks at the limiters that hold a count.
constexpr std::chrono::milliseconds kFlushPeriod{250};
// How long the flusher's thread stays without a count before it leaves: a
// steady stream of bad input brings a count every window, and keeps it.
constexpr std::chrono::seconds kLinger{60};

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

// A count that is due, with what its line repeats.
struct CountLine {
  std::uint64_t count = 0;
  std::string text;
  kestrel::Error error;
};

void writeCountLine(Level level, const CountLine& line) {
  Write(level, fmt::format("{} ({} similar messages suppressed)", line.text, line.count), line.error);
}

}  // namespace

class RateLimiter::Core {
 public:
  Core(Level level, Options options)
      : level(level),
        burst_(std::max(options.burst, 1)),
        window_(options.window),
        clock_(options.clock ? std::move(options.clock) : Clock(steadyNow)),
        backgroundFlush_(options.backgroundFlush) {
    lastText_.reserve(128);
  }

  // One attempt: whether to write it, the count line of an ended window to
  // write first, and whether the flusher must learn of a new count.
  struct Verdict {
    bool write = false;
    bool newCount = false;
    std::optional<CountLine> due;
  };

  Verdict Attempt() {
    const auto now = clock_();
    std::lock_guard lock(mu_);
    Verdict v;
    if (!windowStart_ || now - *windowStart_ >= window_) {
      v.due = takeCount();
      windowStart_ = now;
      written_ = 0;
    }
    if (written_ < burst_) {
      ++written_;
      v.write = true;
    } else {
      v.newCount = ++suppressed_ == 1 && backgroundFlush_;
    }
    return v;
  }

  void Remember(std::string_view message, const kestrel::Error& error) {
    std::lock_guard lock(mu_);
    lastText_.assign(message);
    lastError_ = error;
  }

  // The count line when its window has ended, or at once with `now`;
  // `pending` tells whether a count of the current window remains.
  std::optional<CountLine> TakeDue(bool now, bool& pending) {
    const auto time = clock_();
    std::lock_guard lock(mu_);
    std::optional<CountLine> due;
    if (now || (windowStart_ && time - *windowStart_ >= window_)) due = takeCount();
    pending = suppressed_ > 0;
    return due;
  }

  const Level level;
  // The flusher's links, guarded by the flusher's mutex.
  Core* next = nullptr;
  bool registered = false;

 private:
  std::optional<CountLine> takeCount() {
    if (suppressed_ == 0) return std::nullopt;
    CountLine line{suppressed_, lastText_, lastError_};
    suppressed_ = 0;
    return line;
  }

  const int burst_;
  const std::chrono::nanoseconds window_;
  const Clock clock_;
  const bool backgroundFlush_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> windowStart_;  // guarded by mu_
  int written_ = 0;                                                  // guarded by mu_
  std::uint64_t suppressed_ = 0;                                     // guarded by mu_
  std::string lastText_;                                             // guarded by mu_
  kestrel::Error lastError_;                                         // guarded by mu_
};

namespace {

// The process-wide flusher: a list of the limiters that hold a count and one
// thread of its own, started with the first count, that writes the counts of
// ended windows. Once no limiter holds a count it sleeps until the next
// count, and leaves when none has come for its linger time; the next count
// starts it again. So a flood that goes on starts one thread, not one per
// window. Lock order: the flusher's mutex, then a limiter's.
class Flusher {
 public:
  static Flusher& Instance() {
    static Flusher* flusher = [] {
      auto* made = new Flusher;  // never destroyed: limiters may outlive statics
      std::atexit([] { Instance().joinLeft(); });
      return made;
    }();
    return *flusher;
  }

  void Add(RateLimiter::Core* core) {
    kestrel::Error refused;
    async::Worker left;  // a thread that has left its loop, joined outside the lock
    {
      std::lock_guard lock(mu_);
      if (core->registered) return;
      core->registered = true;
      core->next = head_;
      head_ = core;
      if (running_) {
        if (core->next == nullptr) cv_.notify_all();  // the first count wakes a lingering thread
      } else {
        left = std::move(worker_);
        const std::uint64_t generation = ++generation_;
        if (auto worker = async::Worker::Start([this, generation] { run(generation); }, "log counts")) {
          running_ = true;
          worker_ = std::move(*worker);
        } else if (!refusalLogged_) {
          // Without the thread a count waits for its call site's next
          // attempt, or for FlushRateLimiters; a later count tries again.
          refusalLogged_ = true;
          refused = worker.error();
        }
      }
    }
    left.Join();
    if (refused) WithError(refused).Error("Cannot start the log rate limiter's flusher");
  }

  void Remove(RateLimiter::Core* core) {
    std::lock_guard lock(mu_);
    if (!core->registered) return;
    for (RateLimiter::Core** link = &head_; *link != nullptr; link = &(*link)->next) {
      if (*link == core) {
        *link = core->next;
        break;
      }
    }
    core->registered = false;
  }

  // Writes every count held (`now`) or every count whose window has ended.
  void FlushAll(bool now) {
    std::unique_lock lock(mu_);
    flush(lock, now);
  }

  // How long the thread waits for a count before it leaves; tests shorten it.
  void SetLinger(std::chrono::nanoseconds linger) {
    std::lock_guard lock(mu_);
    linger_ = linger;
    cv_.notify_all();
  }

  // Ends the thread and joins it; a later count starts a new one.
  void Stop() {
    async::Worker stopped;
    {
      std::lock_guard lock(mu_);
      ++generation_;
      running_ = false;
      stopped = std::move(worker_);
      cv_.notify_all();
    }
    stopped.Join();
  }

 private:
  // At the process's end: ends and joins the flusher's thread, so none ends
  // unjoined (a thread still waiting would otherwise finish during the exit,
  // unjoined). Counts still held are the caller's to flush before. The
  // flusher's own thread, should it be the one ending the process, is left
  // alone.
  void joinLeft() {
    {
      std::lock_guard lock(mu_);
      if (running_ && flusherId_ == std::this_thread::get_id()) return;
    }
    Stop();
  }

  // The loop of the thread started as `generation`: it ends when Stop or a
  // newer thread has taken over, or when no count has come for linger_.
  void run(std::uint64_t generation) {
    std::unique_lock lock(mu_);
    if (generation_ == generation) flusherId_ = std::this_thread::get_id();
    const auto superseded = [this, generation] { return generation_ != generation; };
    for (;;) {
      if (head_ == nullptr) {
        // Nothing to write: asleep until a count comes, or gone.
        const auto idleSince = std::chrono::steady_clock::now();
        for (;;) {
          if (superseded()) return;
          if (head_ != nullptr) break;
          if (std::chrono::steady_clock::now() >= idleSince + linger_) {
            running_ = false;
            return;
          }
          cv_.wait_until(lock, idleSince + linger_);
        }
      }
      if (cv_.wait_for(lock, kFlushPeriod, superseded)) return;
      flush(lock, false);
      if (superseded()) return;
    }
  }

  void flush(std::unique_lock<std::mutex>& lock, bool now) {
    // A line is written with the lock released, so its limiter may go
    // meanwhile: after each line the walk starts again from the head.
    for (RateLimiter::Core** link = &head_; *link != nullptr;) {
      RateLimiter::Core* core = *link;
      bool pending = false;
      std::optional<CountLine> due = core->TakeDue(now, pending);
      if (!pending) {
        *link = core->next;
        core->registered = false;
      } else {
        link = &core->next;
      }
      if (due) {
        const Level level = core->level;
        lock.unlock();
        writeCountLine(level, *due);
        lock.lock();
        link = &head_;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  RateLimiter::Core* head_ = nullptr;  // guarded by mu_
  // Set while a thread runs its loop and will see the list again: from its
  // start until it leaves with the list empty, or until Stop.
  bool running_ = false;               // guarded by mu_
  std::uint64_t generation_ = 0;       // guarded by mu_; the running thread's, bumped by Stop
  bool refusalLogged_ = false;         // guarded by mu_; a refused thread is reported once
  std::thread::id flusherId_;          // guarded by mu_; the running thread's
  std::chrono::nanoseconds linger_ = kLinger;  // guarded by mu_
  async::Worker worker_;               // guarded by mu_; the flusher's last thread, joined by the next start or Stop
};

}  // namespace

RateLimiter::RateLimiter(Level level, Options options)
    : level_(level), core_(std::make_unique<Core>(level, std::move(options))) {}

RateLimiter::~RateLimiter() { release(); }

RateLimiter::RateLimiter(RateLimiter&&) noexcept = default;

RateLimiter& RateLimiter::operator=(RateLimiter&& other) noexcept {
  if (this != &other) {
    release();
    level_ = other.level_;
    core_ = std::move(other.core_);
  }
  return *this;
}

bool RateLimiter::admit() {
  Core::Verdict v = core_->Attempt();
  if (v.due) writeCountLine(level_, *v.due);
  if (v.newCount) Flusher::Instance().Add(core_.get());
  return v.write;
}

void RateLimiter::written(std::string_view message, const kestrel::Error& error) {
  core_->Remember(message, error);
  Write(level_, message, error);
}

void RateLimiter::Flush() {
  bool pending = false;
  if (auto due = core_->TakeDue(false, pending)) writeCountLine(level_, *due);
}

void RateLimiter::release() {
  if (!core_) return;
  Flusher::Instance().Remove(core_.get());
  bool pending = false;
  if (auto due = core_->TakeDue(true, pending)) writeCountLine(level_, *due);
}

void SetRateLimiterLingerForTesting(std::chrono::nanoseconds linger) { Flusher::Instance().SetLinger(linger); }

void FlushRateLimiters() {
  Flusher& flusher = Flusher::Instance();
  flusher.FlushAll(true);
  flusher.Stop();
}

}  // namespace kestrel::logging
