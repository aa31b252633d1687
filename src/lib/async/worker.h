// StartWorker: the one way kestrel starts a long-running worker.
//
// The worker is registered in `wg` before StartWorker returns and leaves it
// when `fn` returns or throws, so a Wait() that begins after the start can
// never miss it. The thread starts with SIGINT and SIGTERM blocked: only the
// entry's thread takes those signals.
#pragma once

#include <signal.h>

#include <functional>

#include "async/wait_group.h"

namespace kestrel::async {

// SIGINT and SIGTERM, the signals that stop kestrel and its tools: workers
// start with them blocked, and only the entry's thread waits for them.
sigset_t TerminationSignals();

// Runs `fn` on a new thread registered in `wg`.
void StartWorker(WaitGroup& wg, std::function<void()> fn);

// Waits for the complete end of every StartWorker thread whose function has
// returned (its thread-local clean-up included); the others are left alone.
// Call after waiting on the workers' wait groups, so that the process ends
// with no worker thread half-way through its exit. Thread-safe.
void ReapWorkers();

// Starts a detached thread with SIGINT and SIGTERM blocked, outside any wait
// group (for helpers that live until the process ends).
void StartDetached(std::function<void()> fn);

}  // namespace kestrel::async
