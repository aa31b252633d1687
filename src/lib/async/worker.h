// StartWorker: the one way kestrel starts a long-running worker.
//
// The worker is registered in `wg` before StartWorker returns and leaves it
// when `fn` returns or throws, so a Wait() that begins after the start can
// never miss it. The thread starts with SIGINT and SIGTERM blocked: only the
// entry's thread takes those signals.
#pragma once

#include <functional>

#include "async/wait_group.h"

namespace kestrel::async {

// Runs `fn` on a new detached thread registered in `wg`.
void StartWorker(WaitGroup& wg, std::function<void()> fn);

// Starts a detached thread with SIGINT and SIGTERM blocked, outside any wait
// group (for helpers that live until the process ends).
void StartDetached(std::function<void()> fn);

}  // namespace kestrel::async
