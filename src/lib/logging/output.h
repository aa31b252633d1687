// LineOutput: one destination of log lines (standard output, a log file),
// written by a thread of its own so that no logging thread ever waits on it.
//
//   auto out = std::make_shared<FdOutput>("standard output", 1, layout, seams);
//   if (Error err = out->Start()) ...;   // no thread: lines are written inline
//   out->Push(line);                     // never blocks on the destination
//   out->Flush(deadline);                // at the end: what was pushed is written
//
// Lines wait in a bounded buffer (kBufferBytes, plus the batch being
// written). When the destination does not keep up (a reader that stopped
// reading, a stuck pipe), Push drops lines and counts them; when a line
// fails to be written (a full disk, a broken pipe, a log file that does not
// open) the writer counts it. Once the destination takes lines again, one
// warning line, "N log entries could not be written to <name>", stands
// where they were lost, in the output's own layout.
//
// The first failure of a run of failures is reported on standard error (and,
// for log files, through the logger's other outputs), never each line.
//
// A destination that is the journal (logging/journal.h) gets each line, and
// each report on a standard error that is the journal, behind its level's
// syslog priority prefix.
//
// Thread-safety: Push and Flush from any thread; Start and Close from the
// owner (the logger) only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "async/worker.h"
#include "errors/error.h"
#include "logging/layout.h"
#include "logging/rotating_file.h"

namespace kestrel::logging {

// What an output needs of the process besides its destination.
struct OutputSeams {
  int stderrFd = 2;            // failure reports
  bool stderrJournal = false;  // standard error is the journal: reports carry priority prefixes
  std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
  std::function<long(std::chrono::system_clock::time_point)> utcOffset;  // empty: the process's zone
};

class LineOutput {
 public:
  // Bytes of lines that may wait for the writer; beyond them lines are dropped.
  static constexpr std::size_t kBufferBytes = 128 * 1024;

  // `journal`: the destination is the journal, so lines carry priority
  // prefixes.
  LineOutput(std::string name, std::shared_ptr<const Layout> layout, OutputSeams seams, bool journal = false);
  virtual ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Starts the writer thread, named `threadName` (at most 15 bytes). When
  // none can be had the error is returned and every line is written by the
  // thread that pushes it, as it comes.
  kestrel::Error Start(std::string_view threadName = {});

  // Appends the line of `record` as this output writes it: the layout's line,
  // behind the level's priority prefix when the destination is the journal.
  void Format(const Record& record, std::string& out) const;

  // Hands one whole line (line feed included), made by Format, to the writer.
  void Push(std::string line);

  // Waits until every line pushed before the call has been written (or
  // given up), until `deadline`, or until the writer has made no progress for
  // `stall`: a destination that takes nothing is abandoned, not waited for.
  // True when everything pushed so far reached the destination: no line was
  // dropped or failed since the previous Flush.
  bool Flush(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds stall);

  // Tells on standard error how many lines never reached the destination
  // and were not told there yet (still held, dropped or failed): for the end
  // of the process, when the destination did not take lines again.
  void ReportUnwritten();

  // Ends the writer thread once the buffer is drained and joins it. The
  // destination must be taking lines (or failing): a writer stuck in a write
  // is waited for. Only for a logger that is reset.
  void Close();

  const std::string& Name() const noexcept { return name_; }

  // Lines pushed so far (count lines included): a flush that sees it move
  // knows that lines came in meanwhile.
  std::uint64_t Pushed();

  // True on the writer thread of this output: an entry logged from it is
  // not pushed back to the output it is about.
  bool IsWriterThread() const noexcept;

 protected:
  // Writes one line to the destination; on the writer thread, or inline.
  virtual kestrel::Error writeLine(std::string_view line) = 0;
  // Tells of the first failure of a run, on the writer thread.
  virtual void reportFailure(const kestrel::Error& err) = 0;

  // Writes `text`, whole lines of a report at `level`, to standard error.
  void writeToStderr(Level level, std::string_view text) const;

 private:
  void run();
  // Writes `line`, first the count of lines lost before it; counts a failure.
  void deliver(std::string_view line);
  std::string countLine(std::uint64_t lost) const;
  // One more line lost, here and in the process's total.
  void countLost() noexcept;
  // Queues the count of the lines dropped since the last count, if any.
  void queueCountLocked();

  const std::string name_;
  const std::shared_ptr<const Layout> layout_;
  const OutputSeams seams_;
  const bool journal_;

  std::mutex mu_;
  std::condition_variable wake_;     // the writer: lines or closing
  std::condition_variable drained_;  // Flush: a batch was written
  std::vector<std::string> queue_;   // guarded by mu_
  std::size_t queuedBytes_ = 0;      // guarded by mu_
  std::uint64_t dropped_ = 0;        // guarded by mu_; lines not queued since the last count line
  std::uint64_t pushed_ = 0;         // guarded by mu_; lines queued (count lines included)
  std::uint64_t done_ = 0;           // guarded by mu_; lines the writer is through with
  std::uint64_t failedUntold_ = 0;   // guarded by mu_; failed_ after the last batch
  bool writerWaiting_ = false;       // guarded by mu_
  bool closing_ = false;             // guarded by mu_
  bool threaded_ = false;            // set by Start before any Push

  // Lines lost for any reason, ever; Flush compares it.
  std::atomic<std::uint64_t> lost_{0};
  std::uint64_t lostAtFlush_ = 0;  // guarded by mu_
  // Lines the writer saw fail since the last count line it wrote (writer, or
  // under inlineMu_ without a writer).
  std::uint64_t failed_ = 0;
  std::mutex inlineMu_;  // serialises inline writes without a writer thread
  std::atomic<std::uint64_t> progress_{0};  // lines written or given up by the writer

  async::Worker writer_;  // last: joined before the members it uses go
};

// Standard output (or any descriptor): each line with one write call.
class FdOutput final : public LineOutput {
 public:
  // `journal`: `fd` is the journal (IsJournalStream).
  FdOutput(std::string name, int fd, std::shared_ptr<const Layout> layout, OutputSeams seams, bool journal = false)
      : LineOutput(std::move(name), std::move(layout), std::move(seams), journal), fd_(fd) {}
  ~FdOutput() override { Close(); }

 protected:
  kestrel::Error writeLine(std::string_view line) override;
  void reportFailure(const kestrel::Error& err) override;

 private:
  const int fd_;
};

// A JSON log file with size rotation; old backups are deleted on the
// output's own thread.
class LogFileOutput final : public LineOutput {
 public:
  LogFileOutput(RotatingFileOptions options, OutputSeams seams);
  ~LogFileOutput() override { Close(); }

 protected:
  kestrel::Error writeLine(std::string_view line) override;
  void reportFailure(const kestrel::Error& err) override;

 private:
  RotatingFileWriter writer_;
};

// Writes `line` to `fd` whole, continuing after short writes.
kestrel::Error WriteAll(int fd, std::string_view line, std::string_view what);

}  // namespace kestrel::logging
