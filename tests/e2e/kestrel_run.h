// KestrelRun: one kestrel process on loopback for an end-to-end test. It
// writes a configuration with free ports into a temporary directory, starts
// a status receiver (unless told not to), spawns the built binary with a
// clean environment and offers what a test needs around it: UDP frames to
// both feeds, health requests, the output as lines, and SIGTERM with the
// exit status. The process is killed when the run is destroyed.
//
//   KestrelRun k({.timeoutSeconds = 1});
//   ASSERT_TRUE(k.Start());
//   k.SendDiag(frame);
//   ASSERT_TRUE(k.Receiver().WaitForRequests(1, kWait));
//   auto status = k.Stop();
//
// Not thread-safe: one test thread drives a run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/process.h"
#include "support/http_receiver.h"

namespace kestrel::e2e {

// Waits are generous: the suite runs on a loaded 2-core machine and under
// ASan+UBSan, where start-up alone can take seconds.
inline constexpr std::chrono::seconds kWait{30};

struct KestrelOptions {
  std::string rollingStockNumber = "2401";
  int64_t timeoutSeconds = 3600;  // silence before an offline document
  int64_t holdDownSeconds = 0;
  std::string stdoutLevel = "info";
  std::string stdoutFormatter = "text";
  // A JSON log file "kestrel.log" in the run's directory with this filter;
  // empty: no log file.
  std::string logFileLevel = "";
  bool chainMonitoring = true;  // false leaves the section out
  std::string flushInterval = "1s";
  std::string endpointPath = "/kavo/v1/status";
  bool receiver = true;      // false: the endpoint's port has no listener
  bool sameUdpPorts = false;  // port_swv = port_diag
  std::map<std::string, std::string> env = {};  // more environment for the process
};

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class KestrelRun {
 public:
  explicit KestrelRun(KestrelOptions options = {});
  ~KestrelRun();
  KestrelRun(const KestrelRun&) = delete;
  KestrelRun& operator=(const KestrelRun&) = delete;

  // Spawns kestrel; success once the process exists.
  ::testing::AssertionResult Launch();
  // Launch, then wait for the start-up line.
  ::testing::AssertionResult Start();
  // SIGTERM, then the exit status (nullopt when it did not end within
  // kWait); SignalToExit() then holds the time from the signal to the reap.
  std::optional<ExitStatus> Stop();
  // The exit status of a process that ends by itself.
  std::optional<ExitStatus> WaitForExit();
  std::chrono::steady_clock::duration SignalToExit() const { return signalToExit_; }

  Process& Proc() { return *process_; }
  testing::HttpReceiver& Receiver() { return *receiver_; }
  // Replaces the receiver: none (its port closed), or a new one on the
  // endpoint's port.
  void StopReceiver() { receiver_.reset(); }
  void StartReceiver();

  const TempDir& Dir() const { return dir_; }
  std::string SpoolDir() const { return dir_.Path() + "/spool"; }
  std::string TmpDir() const { return dir_.Path() + "/tmp"; }
  std::string LogFile() const { return dir_.Path() + "/kestrel.log"; }
  int HttpPort() const { return httpPort_; }
  int DiagPort() const { return diagPort_; }
  int SwvPort() const { return swvPort_; }
  int EndpointPort() const { return endpointPort_; }
  std::string EndpointUrl() const;

  // One datagram to 127.0.0.1 on the feed's port.
  void SendDiag(const std::vector<std::uint8_t>& frame) const { SendUdp(diagPort_, frame); }
  void SendSwv(const std::vector<std::uint8_t>& frame) const { SendUdp(swvPort_, frame); }

  // One HTTP/1.1 request to the health server, with `headers` besides Host;
  // status 0 when it failed.
  HttpAnswer Http(std::string_view method, std::string_view target,
                  const std::map<std::string, std::string>& headers = {}) const;

  std::vector<std::string> StdoutLines() const;

 private:
  static void SendUdp(int port, const std::vector<std::uint8_t>& frame);
  std::string Config() const;

  KestrelOptions options_;
  TempDir dir_;
  int httpPort_ = 0;
  int diagPort_ = 0;
  int swvPort_ = 0;
  int endpointPort_ = 0;
  std::unique_ptr<testing::HttpReceiver> receiver_;
  std::unique_ptr<Process> process_;
  std::chrono::steady_clock::duration signalToExit_{};
};

// Splits text into lines (without their line feeds).
std::vector<std::string> SplitLines(const std::string& text);

// Index of the first (last) line of the text layout whose message is
// `message` (quoted, as a message with blanks is), or lines.size().
std::size_t MessageIndex(const std::vector<std::string>& lines, std::string_view message);
std::size_t LastMessageIndex(const std::vector<std::string>& lines, std::string_view message);

// Checks the stop lines of a run that ended on SIGTERM with stdout at debug:
// both listeners stop before the watchdogs and the sender stop, and every
// part (watchdogs, sender, spooler, health server) before "Shutting down".
void ExpectStopLinesInOrder(KestrelRun& k);

// Polls `probe` every 50 ms until it returns true or `timeout` passes.
template <typename Probe>
bool Eventually(Probe probe, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!probe()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Whether `text` has the shape of `shape`, where '9' stands for any decimal
// digit and every other character for itself: FitsShape("12:05", "99:99").
bool FitsShape(std::string_view text, std::string_view shape);

// A status timestamp: UTC with milliseconds, 2024-03-05T07:08:09.045Z.
inline constexpr std::string_view kStatusTimeShape = "9999-99-99T99:99:99.999Z";

// A status document's body with every "timeOfGeneration" and
// "timeOfMeasurement" value replaced by "<ts>", after checking that each is a
// UTC millisecond timestamp and that all of them are the same text.
struct MaskedDocument {
  std::string json;
  std::string timestamp;  // the one timestamp found
  std::string problem;    // empty when the timestamps are well-formed and equal
};
MaskedDocument MaskTimestamps(const std::string& body);

// The file's whole content; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

}  // namespace kestrel::e2e
