// Costs of the logger on the paths the service takes all the time: an entry
// the gate drops, and whole lines through the standard output hook and a log
// file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "logging/logging.h"
#include "logging/rotating_file.h"

namespace kestrel::logging {
namespace {

// A logger set up with standard output going to /dev/null.
class DevNullLogger {
 public:
  explicit DevNullLogger(const char* formatter, std::vector<LogFile> files = {})
      : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    ResetForTesting({.stdoutFd = fd_, .stderrFd = fd_, .clock = {}, .utcOffset = {}});
    Config config{.StdoutLevel = "info", .DisableStdout = false, .StdoutFormatter = formatter,
                  .LogFiles = std::move(files)};
    InitLogger(config);
  }
  ~DevNullLogger() {
    ResetForTesting();
    ::close(fd_);
  }

 private:
  int fd_;
};

void BM_DroppedDebugWithOneArgument(benchmark::State& state) {
  DevNullLogger logger("text");
  int n = 32;
  for (auto _ : state) {
    Debugf("Received {} bytes", n);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DroppedDebugWithOneArgument);

// A line of each layout through the standard output hook.
void BM_LineToDevNull(benchmark::State& state, const char* formatter) {
  DevNullLogger logger(formatter);
  for (auto _ : state) Infof("Received {} bytes from {}", 32, "10.0.0.7:20001");
}
BENCHMARK_CAPTURE(BM_LineToDevNull, text, "text");
BENCHMARK_CAPTURE(BM_LineToDevNull, json, "json");

void BM_TextLineWithErrorToDevNull(benchmark::State& state) {
  DevNullLogger logger("text");
  const kestrel::Error err = kestrel::Error::New("failed to create temporary stats spool file");
  for (auto _ : state) WithError(err).Error("Failed to flush Chain Monitoring data");
}
BENCHMARK(BM_TextLineWithErrorToDevNull);

// The two parts of a line's cost, for reading the figures above: the layout
// alone, and the bare write system call that every line pays.
void BM_TextLayoutOnly(benchmark::State& state) {
  const TextLayout layout(TimestampPrecision::kMilliseconds);
  const std::string message = fmt::format("Received {} bytes from {}", 32, "10.0.0.7:20001");
  for (auto _ : state) {
    std::string line;
    line.reserve(256);  // as the hooks do
    layout.Format(Record{.time = std::chrono::system_clock::now(), .utcOffsetSeconds = 3600, .level = Level::kInfo,
                         .message = message, .error = nullptr},
                  line);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_TextLayoutOnly);

void BM_WriteSystemCallToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string line(100, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}
BENCHMARK(BM_WriteSystemCallToDevNull);

// Standard output to /dev/null plus one log file in a temporary directory,
// rotating every few thousand lines.
void BM_LineToStdoutAndLogFile(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrel-logging-bench-" + std::to_string(::getpid()));
  {
    DevNullLogger logger("text", {{(dir / "app.log").string(), "info", 1}});
    for (auto _ : state) Infof("Received {} bytes from {}", 32, "10.0.0.7:20001");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_LineToStdoutAndLogFile);

}  // namespace
}  // namespace kestrel::logging

BENCHMARK_MAIN();
