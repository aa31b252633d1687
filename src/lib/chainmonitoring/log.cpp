/*
 * Sends the package's messages to the process-wide logger unless a diverted sink is set.
 */
#include "chainmonitoring/log.h"

#include <atomic>

namespace kestrel::chainmonitoring {
namespace {

class ProcessLog final : public LogSink {
 public:
  bool Enabled(logging::Level level) const override { return logging::Enabled(level); }
  void Write(logging::Level level, std::string_view message, const kestrel::Error& error) override {
    logging::Write(level, message, error);
  }
};

ProcessLog processLog;
std::atomic<LogSink*> diverted{nullptr};

}  // namespace

LogSink* SetLogSinkForTesting(LogSink* sink) noexcept { return diverted.exchange(sink); }

namespace internal {
LogSink& PackageLog() noexcept {
  // Loaded once into a local, so that the null test and the dereference use the same pointer even
  // if another thread swaps it.
  LogSink* sink = diverted.load(std::memory_order_acquire);
  return sink != nullptr ? *sink : processLog;
}
}  // namespace internal

}  // namespace kestrel::chainmonitoring
