// Runs the flush worker's steps of a Spooler one at a time, without a worker.
#pragma once

#include <mutex>

#include "chainmonitoring/spooler.h"

namespace kestrel::chainmonitoring {

struct SpoolerTestAccess {
  // One flush: the metrics file, then, when that succeeded, the stats file.
  static Error Flush(Spooler& spooler) {
    std::lock_guard step(spooler.stepLock_);
    return spooler.flush();
  }
  // The worker's logging of a flush's result.
  static void LogErrorIfNeeded(Spooler& spooler, const Error& err) {
    std::lock_guard step(spooler.stepLock_);
    spooler.logErrorIfNeeded(err);
  }
};

}  // namespace kestrel::chainmonitoring
