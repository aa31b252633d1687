#include "logging/output.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <utility>

#include "logging/journal.h"
#include "logging/logging.h"

namespace kestrel::logging {
namespace {

std::atomic<std::uint64_t> linesLost{0};  // by every output, ever

using SystemClock = std::chrono::system_clock;

// The output whose writer runs on this thread, if any.
thread_local const LineOutput* writerOf = nullptr;

}  // namespace

kestrel::Error WriteAll(int fd, std::string_view line, std::string_view what) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kestrel::Error::FromErrno(fmt::format("write {}", what));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

LineOutput::LineOutput(std::string name, std::shared_ptr<const Layout> layout, OutputSeams seams, bool journal)
    : name_(std::move(name)), layout_(std::move(layout)), seams_(std::move(seams)), journal_(journal) {}

void LineOutput::Format(const Record& record, std::string& out) const {
  if (journal_) out += JournalPriority(record.level);
  layout_->Format(record, out);
}

LineOutput::~LineOutput() = default;

kestrel::Error LineOutput::Start(std::string_view threadName) {
  auto writer = async::Worker::Start([this] { run(); }, threadName);
  if (!writer) return writer.error();
  threaded_ = true;
  writer_ = std::move(*writer);
  return {};
}

bool LineOutput::IsWriterThread() const noexcept { return writerOf == this; }

void LineOutput::Push(std::string line) {
  if (!threaded_) {
    // No writer thread: written here, as the writer would, and marked so
    // that what the write reports does not come back to this output.
    std::lock_guard lock(inlineMu_);
    const LineOutput* outer = std::exchange(writerOf, this);
    deliver(line);
    writerOf = outer;
    return;
  }
  std::unique_lock lock(mu_);
  if (closing_) return;
  if (queuedBytes_ + line.size() > kBufferBytes) {
    ++dropped_;
    countLost();
    return;
  }
  // The first line with room again says how many did not get in.
  queueCountLocked();
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  ++pushed_;
  if (writerWaiting_) {
    writerWaiting_ = false;
    lock.unlock();
    wake_.notify_one();
  }
}

void LineOutput::run() {
  writerOf = this;
  std::vector<std::string> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !closing_) {
      writerWaiting_ = true;
      wake_.wait(lock);
    }
    if (queue_.empty()) break;  // closing, and everything written
    batch.swap(queue_);
    queuedBytes_ = 0;
    lock.unlock();
    for (const std::string& line : batch) {
      deliver(line);
      progress_.fetch_add(1, std::memory_order_relaxed);
    }
    const std::size_t n = batch.size();
    batch.clear();
    if (batch.capacity() > 1024) batch.shrink_to_fit();  // a burst's buffer is not kept for good
    lock.lock();
    done_ += n;
    failedUntold_ = failed_;
    // The destination took a whole batch: it takes lines again. Lines
    // dropped since are told now, behind the ones queued before them,
    // without waiting for the next entry.
    queueCountLocked();
    drained_.notify_all();
  }
  writerOf = nullptr;
}

void LineOutput::countLost() noexcept {
  lost_.fetch_add(1, std::memory_order_relaxed);
  linesLost.fetch_add(1, std::memory_order_relaxed);
}

void LineOutput::queueCountLocked() {
  if (dropped_ == 0) return;
  std::string note = countLine(dropped_);
  dropped_ = 0;
  queuedBytes_ += note.size();
  queue_.push_back(std::move(note));
  ++pushed_;
}

void LineOutput::deliver(std::string_view line) {
  if (failed_ > 0) {
    if (writeLine(countLine(failed_))) {
      // Still failing: this line is lost as well, unwritten so that the
      // count stays in front of the lines after it.
      ++failed_;
      countLost();
      return;
    }
    failed_ = 0;
  }
  if (kestrel::Error err = writeLine(line)) {
    if (failed_ == 0) reportFailure(err);
    ++failed_;
    countLost();
  }
}

std::string LineOutput::countLine(std::uint64_t lost) const {
  const SystemClock::time_point time = seams_.clock ? seams_.clock() : SystemClock::now();
  const std::string message = fmt::format("{} log {} could not be written to {}", lost,
                                          lost == 1 ? "entry" : "entries", name_);
  const Record record{
      .time = time,
      .utcOffsetSeconds = seams_.utcOffset ? seams_.utcOffset(time) : LocalUtcOffset(time),
      .level = Level::kWarning,
      .message = message,
      .error = nullptr,
  };
  std::string line;
  Format(record, line);
  return line;
}

bool LineOutput::Flush(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds stall) {
  using Steady = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  if (threaded_) {
    const std::uint64_t target = pushed_;
    std::uint64_t seen = progress_.load(std::memory_order_relaxed);
    Steady::time_point stallAt = Steady::now() + stall;
    while (done_ < target) {
      const Steady::time_point until = std::min(deadline, stallAt);
      if (drained_.wait_until(lock, until) == std::cv_status::timeout) {
        const std::uint64_t now = progress_.load(std::memory_order_relaxed);
        if (Steady::now() >= deadline || now == seen) return false;  // abandoned
        seen = now;
        stallAt = Steady::now() + stall;
      }
    }
  }
  const std::uint64_t lost = lost_.load(std::memory_order_relaxed);
  const bool clean = lost == lostAtFlush_;
  lostAtFlush_ = lost;
  return clean;
}

std::uint64_t LineOutput::Pushed() {
  std::lock_guard lock(mu_);
  return pushed_;
}

void LineOutput::ReportUnwritten() {
  std::uint64_t unwritten = 0;
  if (threaded_) {
    std::lock_guard lock(mu_);
    unwritten = dropped_ + pushed_ - done_ + failedUntold_;
    dropped_ = 0;
  } else {
    std::lock_guard lock(inlineMu_);
    unwritten = failed_;
  }
  if (unwritten == 0) return;
  writeToStderr(Level::kWarning, fmt::format("{} log {} could not be written to {}\n", unwritten,
                                             unwritten == 1 ? "entry" : "entries", name_));
}

void LineOutput::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  writer_.Join();
}

void LineOutput::writeToStderr(Level level, std::string_view text) const {
  std::string lines;
  AppendLines(lines, text, level, seams_.stderrJournal);
  // Standard error may be the very pipe that stopped taking lines: a write
  // is tried only when it would not block, and then within a second.
  pollfd p{.fd = seams_.stderrFd, .events = POLLOUT, .revents = 0};
  if (::poll(&p, 1, 1000) == 1 && (p.revents & POLLOUT) != 0) (void)WriteAll(seams_.stderrFd, lines, "standard error");
}

kestrel::Error FdOutput::writeLine(std::string_view line) { return WriteAll(fd_, line, Name()); }

void FdOutput::reportFailure(const kestrel::Error& err) {
  writeToStderr(Level::kError, fmt::format("Failed to fire hook: {}\n", err.Text()));
}

LogFileOutput::LogFileOutput(RotatingFileOptions options, OutputSeams seams)
    : LineOutput(options.filename, std::make_shared<JsonLayout>(), std::move(seams)),
      writer_([&] {
        options.backgroundCleanUp = false;  // this output's thread has the time
        return std::move(options);
      }()) {}

kestrel::Error LogFileOutput::writeLine(std::string_view line) { return writer_.Write(line); }

void LogFileOutput::reportFailure(const kestrel::Error& err) {
  // While the file does not open, each line fails at once: the failure that
  // made it so was reported.
  if (Is(err, ErrLogFileUnavailable)) return;
  const bool open = Is(err, ErrLogFileOpen);
  writeToStderr(Level::kError,
                fmt::format("{}: {}\n", open ? "Failed to open log file" : "Failed to write log file", err.Text()));
  WithError(err).Error(open ? "Failed to open log file" : "Failed to write log file");
}

std::uint64_t LinesLost() noexcept { return linesLost.load(std::memory_order_relaxed); }

}  // namespace kestrel::logging
