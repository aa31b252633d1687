// Worker: a thread owned by the object that starts it.
//
//   class Listener {
//     async::Worker worker_;   // last member: joined before the others go
//     Error Start(std::stop_token stop, async::WaitGroup& wg) {
//       auto worker = async::Worker::Start(wg, [this, stop] { loop(stop); });
//       if (!worker) return worker.error();   // no thread to be had
//       worker_ = std::move(*worker);
//       return {};
//     }
//   };
//
// A thread can be refused (a process or memory limit): Start returns
// ErrThreadStart then, and the service decides what that means — a fatal
// line at start-up, a degraded mode for a thread started on demand. The
// constructors throw std::system_error instead, for tests and tools only.
//
// The thread is registered in `wg` before the constructor returns and leaves
// it when its function returns or throws, so a Wait() that begins after the
// start can never miss it. The owner stops the function (a stop token, a
// closed queue) and joins the thread with Join() or by destroying the Worker;
// the wait group says when functions have returned, Join when their threads
// (thread-local clean-up included) are gone. The thread starts with SIGINT and
// SIGTERM blocked: only the entry's thread takes those signals. A worker may
// be given a name (at most 15 bytes, longer ones are cut), set on its thread
// before the function runs, so that `top -H` and /proc show what it is.
#pragma once

#include <signal.h>

#include <functional>
#include <string_view>
#include <thread>

#include "async/wait_group.h"
#include "errors/error.h"

namespace kestrel::async {

// A thread could not be created; wraps the system's reason.
extern const Error ErrThreadStart;

// SIGINT and SIGTERM, the signals that stop kestrel and its tools: workers
// start with them blocked, and only the entry's thread waits for them.
sigset_t TerminationSignals();

class Worker {
 public:
  // No thread.
  Worker() noexcept = default;
  // Runs `fn` on a new thread named `name` (empty: the creator's name is
  // kept) registered in `wg`. When no thread can be created: ErrThreadStart,
  // and nothing stays registered.
  static Result<Worker> Start(WaitGroup& wg, std::function<void()> fn, std::string_view name = {});
  // Runs `fn` on a new thread outside any wait group.
  static Result<Worker> Start(std::function<void()> fn, std::string_view name = {});

  // As Start, but throwing std::system_error: for tests and tools, where a
  // refused thread may end the process.
  Worker(WaitGroup& wg, std::function<void()> fn, std::string_view name = {});
  explicit Worker(std::function<void()> fn, std::string_view name = {});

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

// Makes every thread start fail while `refuse` returns true (an empty
// function restores normal starts). A test seam: set it while no other
// thread starts workers.
void RefuseThreadStartsForTesting(std::function<bool()> refuse);

}  // namespace kestrel::async
