// Worker: a thread owned by the object that starts it.
//
//   class Listener {
//     async::Worker worker_;   // last member: joined before the others go
//     void Start(std::stop_token stop, async::WaitGroup& wg) {
//       worker_ = async::Worker(wg, [this, stop] { loop(stop); });
//     }
//   };
//
// The thread is registered in `wg` before the constructor returns and leaves
// it when its function returns or throws, so a Wait() that begins after the
// start can never miss it. The owner stops the function (a stop token, a
// closed queue) and joins the thread with Join() or by destroying the Worker;
// the wait group says when functions have returned, Join when their threads
// (thread-local clean-up included) are gone. The thread starts with SIGINT and
// SIGTERM blocked: only the entry's thread takes those signals.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

#include "async/wait_group.h"

namespace kestrel::async {

// SIGINT and SIGTERM, the signals that stop kestrel and its tools: workers
// start with them blocked, and only the entry's thread waits for them.
sigset_t TerminationSignals();

class Worker {
 public:
  // No thread.
  Worker() noexcept = default;
  // Runs `fn` on a new thread registered in `wg`. Throws std::system_error
  // when no thread can be created; nothing stays registered then.
  Worker(WaitGroup& wg, std::function<void()> fn);
  // Runs `fn` on a new thread outside any wait group.
  explicit Worker(std::function<void()> fn);

  Worker(Worker&&) noexcept = default;
  // Joins the thread this Worker had before taking over `other`'s.
  Worker& operator=(Worker&& other) noexcept;
  ~Worker() { Join(); }

  // Waits for the end of the thread, if there is one. Never called by the
  // thread itself (the process ends then).
  void Join() noexcept;
  // A thread was started and is not joined yet.
  bool Started() const noexcept { return thread_.joinable(); }

 private:
  std::thread thread_;
};

}  // namespace kestrel::async
