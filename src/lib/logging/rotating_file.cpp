#include "logging/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <utility>
#include <vector>

#include "async/worker.h"
#include "logging/layout.h"

namespace kestrel::logging {
namespace {

using Clock = std::chrono::system_clock;

// The parts of a log file's path that its backup names are made of.
struct NameParts {
  std::string_view dir;     // up to and including the last '/', or empty
  std::string_view prefix;  // base name without its extension
  std::string_view ext;     // from the last '.' of the base name, or empty
};

NameParts splitName(std::string_view filename) {
  const std::size_t slash = filename.rfind('/');
  const std::size_t baseStart = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view base = filename.substr(baseStart);
  const std::size_t dot = base.rfind('.');
  const std::size_t extStart = dot == std::string_view::npos ? base.size() : dot;
  return {filename.substr(0, baseStart), base.substr(0, extStart), base.substr(extStart)};
}

// The directory that holds `filename`, for directory calls.
std::string directoryOf(std::string_view filename) {
  const NameParts parts = splitName(filename);
  if (parts.dir.empty()) return ".";
  if (parts.dir == "/") return "/";
  return std::string(parts.dir.substr(0, parts.dir.size() - 1));
}

// Creates `dir` and its missing parents with permissions rwxr-xr-x.
kestrel::Error makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return kestrel::Error::New(fmt::format("make log directory {}: not a directory", dir));
  }
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string step = dir.substr(0, pos);
    if (::mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) {
      return kestrel::Error::FromErrno(fmt::format("make log directory {}", step));
    }
    if (pos == std::string::npos) return {};
  }
}

// Parses exactly `width` decimal digits.
std::optional<int> parseDigits(std::string_view s, std::size_t at, std::size_t width) {
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

kestrel::Error writeAll(int fd, std::string_view data, int64_t& written) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kestrel::Error::FromErrno("write log file");
    }
    written += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether the file's byte before `size` is not a line feed: a line left
// unfinished by an earlier writer. (The writer's descriptor is write-only.)
bool endsMidLine(const std::string& filename, int64_t size) {
  const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char last = '\n';
  const bool mid = ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
  ::close(fd);
  return mid;
}

}  // namespace

const kestrel::Error ErrLogFileOpen = kestrel::Error::New("log file cannot be opened");
const kestrel::Error ErrLogFileUnavailable = kestrel::Error::New("log file unavailable");

// Deletes old backups on a worker of its own, woken through a condition
// variable whenever a clean-up is requested. The worker starts with the first
// request and leaves when the writer closes it.
class RotatingFileWriter::CleanUp {
 public:
  explicit CleanUp(RotatingFileOptions options) : options_(std::move(options)) {}

  void Request() {
    std::unique_lock lock(mu_);
    pending_ = true;
    if (started_) {
      cv_.notify_all();
      return;
    }
    if (options_.backgroundCleanUp) {
      if (auto worker = async::Worker::Start([this] { run(); }, "log clean-up")) {
        worker_ = std::move(*worker);
        started_ = true;
        return;
      }
    }
    // On the writing thread: asked for, or no thread to be had this time.
    pending_ = false;
    lock.unlock();
    removeOldBackups();
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closing_ || (!pending_ && !running_); });
  }

  // Ends the worker and joins it; a clean-up in progress is waited for, so
  // nothing the options refer to (the clock) is used after the writer has gone.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    worker_.Join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return pending_ || closing_; });
      if (closing_) return;
      pending_ = false;
      running_ = true;
      lock.unlock();
      removeOldBackups();
      lock.lock();
      running_ = false;
      cv_.notify_all();
    }
  }

  void removeOldBackups() const {
    const std::string dirName = directoryOf(options_.filename);
    DIR* dir = ::opendir(dirName.c_str());
    if (dir == nullptr) return;
    std::vector<std::pair<Clock::time_point, std::string>> backups;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_type == DT_DIR) continue;
      if (auto time = BackupTime(options_.filename, e->d_name)) backups.emplace_back(*time, e->d_name);
    }
    ::closedir(dir);

    std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const Clock::time_point now = options_.clock ? options_.clock() : Clock::now();
    const Clock::time_point cutoff = now - options_.maxAge;
    for (std::size_t i = 0; i < backups.size(); ++i) {
      const bool beyondCount = options_.maxBackups > 0 && i >= static_cast<std::size_t>(options_.maxBackups);
      const bool tooOld = options_.maxAge.count() > 0 && backups[i].first < cutoff;
      if (beyondCount || tooOld) ::unlink((dirName + "/" + backups[i].second).c_str());
    }
  }

  const RotatingFileOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_; a clean-up was requested and has not started
  bool running_ = false;  // guarded by mu_
  bool started_ = false;  // guarded by mu_; the worker exists
  bool closing_ = false;  // guarded by mu_; the worker leaves
  async::Worker worker_;  // started by the first Request, joined by Close
};

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options)
    : options_(std::move(options)), cleanUp_(std::make_unique<CleanUp>(options_)) {}

RotatingFileWriter::~RotatingFileWriter() {
  cleanUp_->Close();
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileWriter::waitForCleanUp() { cleanUp_->WaitIdle(); }

Clock::time_point RotatingFileWriter::currentTime() const { return options_.clock ? options_.clock() : Clock::now(); }

std::string RotatingFileWriter::BackupName(std::string_view filename, Clock::time_point time) {
  const NameParts parts = splitName(filename);
  std::string stamp;
  AppendTimestamp(stamp, time, 0, TimestampPrecision::kMilliseconds);
  stamp.pop_back();  // the "Z"
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::string name;
  name.reserve(filename.size() + stamp.size() + 1);
  name.append(parts.dir).append(parts.prefix).append("-").append(stamp).append(parts.ext);
  return name;
}

std::optional<Clock::time_point> RotatingFileWriter::BackupTime(std::string_view filename, std::string_view name) {
  // 2024-11-08T11-53-40.123: digits at fixed places between fixed separators.
  static constexpr std::string_view kShape = "0000-00-00T00-00-00.000";
  const NameParts parts = splitName(filename);
  if (name.size() != parts.prefix.size() + 1 + kShape.size() + parts.ext.size() || !name.starts_with(parts.prefix) ||
      name[parts.prefix.size()] != '-' || !name.ends_with(parts.ext)) {
    return std::nullopt;
  }
  const std::string_view stamp = name.substr(parts.prefix.size() + 1, kShape.size());
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] != '0' && stamp[i] != kShape[i]) return std::nullopt;
  }
  const auto year = parseDigits(stamp, 0, 4), month = parseDigits(stamp, 5, 2), day = parseDigits(stamp, 8, 2),
             hour = parseDigits(stamp, 11, 2), minute = parseDigits(stamp, 14, 2),
             second = parseDigits(stamp, 17, 2), millis = parseDigits(stamp, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + std::chrono::milliseconds(*millis);
}

kestrel::Error RotatingFileWriter::Write(std::string_view line) {
  const auto length = static_cast<int64_t>(line.size());
  std::lock_guard lock(mu_);
  if (length > options_.maxSizeBytes) {
    return kestrel::Error::New(
        fmt::format("write length {} exceeds maximum file size {}", length, options_.maxSizeBytes));
  }
  if (fd_ < 0) {
    if (auto err = openLocked(length)) return err;
  } else if (regular_ && size_ + length + (midLine_ ? 1 : 0) > options_.maxSizeBytes) {
    if (auto err = openNewLocked()) return openFailedLocked(err);
  }
  std::string joined;
  if (midLine_) {
    joined.reserve(line.size() + 1);
    joined.append("\n").append(line);
    line = joined;
  }
  int64_t written = 0;
  kestrel::Error err = writeAll(fd_, line, written);
  if (regular_) size_ += written;
  if (err) {
    if (written > 0) cutPartialLineLocked(written);
    return err;
  }
  if (!line.empty()) midLine_ = line.back() != '\n';
  return {};
}

void RotatingFileWriter::cutPartialLineLocked(int64_t written) {
  // With O_APPEND the offset is the end of what this write added.
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (regular_ && end >= written && ::ftruncate(fd_, end - written) == 0) {
    size_ -= written;
    return;
  }
  midLine_ = true;
}

kestrel::Error RotatingFileWriter::openLocked(int64_t lineLength) {
  if (openError_) {
    // A clock set back before the failure does not postpone the next attempt.
    const Clock::time_point now = currentTime();
    if (now < retryAt_ && now >= retryAt_ - options_.reopenInterval) {
      return kestrel::Error::WithCause(fmt::format("{}: {}", ErrLogFileUnavailable.Text(), openError_.Text()),
                                       ErrLogFileUnavailable);
    }
  }
  if (auto err = openExistingOrNewLocked(lineLength)) return openFailedLocked(err);
  return {};
}

kestrel::Error RotatingFileWriter::openFailedLocked(const kestrel::Error& err) {
  const bool first = !openError_;
  openError_ = err;
  retryAt_ = currentTime() + options_.reopenInterval;
  if (first) return kestrel::Error::WithCause(err.Text(), ErrLogFileOpen);
  return kestrel::Error::WithCause(fmt::format("{}: {}", ErrLogFileUnavailable.Text(), err.Text()),
                                   ErrLogFileUnavailable);
}

kestrel::Error RotatingFileWriter::openExistingOrNewLocked(int64_t lineLength) {
  if (auto err = makeDirectories(directoryOf(options_.filename))) return err;
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNewLocked();
    return kestrel::Error::FromErrno(fmt::format("stat log file {}", options_.filename));
  }
  if (S_ISREG(st.st_mode) && st.st_size + lineLength >= options_.maxSizeBytes) return openNewLocked();
  // Anything but a regular file (a device such as /dev/null, a FIFO; a
  // directory fails here) is used in place.
  const int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kestrel::Error::FromErrno(fmt::format("open log file {}", options_.filename));
  return useFdLocked(fd);
}

kestrel::Error RotatingFileWriter::openNewLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto err = makeDirectories(directoryOf(options_.filename))) return err;
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      // Whatever took the file's place since it was opened is not moved.
      const int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return kestrel::Error::FromErrno(fmt::format("open log file {}", options_.filename));
      return useFdLocked(fd);
    }
    mode = st.st_mode & 07777;
    if (auto err = moveAsideLocked()) return err;
  } else if (errno != ENOENT) {
    return kestrel::Error::FromErrno(fmt::format("stat log file {}", options_.filename));
  }
  const int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return kestrel::Error::FromErrno(fmt::format("create log file {}", options_.filename));
  ::fchmod(fd, mode);  // exactly the moved file's permissions, whatever the umask
  return useFdLocked(fd);
}

kestrel::Error RotatingFileWriter::moveAsideLocked() {
  // A taken name (two rotations in one millisecond, or a clock set back)
  // moves on by a millisecond: a rename never replaces an older backup.
  Clock::time_point at = currentTime();
  for (int attempt = 0; attempt < 1000; ++attempt, at += std::chrono::milliseconds(1)) {
    const std::string backup = BackupName(options_.filename, at);
    if (::renameat2(AT_FDCWD, options_.filename.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) break;
    // A file system without RENAME_NOREPLACE: look first, then rename.
    struct stat st {};
    if (::lstat(backup.c_str(), &st) == 0) continue;
    if (::rename(options_.filename.c_str(), backup.c_str()) == 0) return {};
    break;
  }
  if (errno == EEXIST) {
    return kestrel::Error::New(fmt::format("rotate log file {}: no free backup name", options_.filename));
  }
  return kestrel::Error::FromErrno(fmt::format("rotate log file {}", options_.filename));
}

kestrel::Error RotatingFileWriter::useFdLocked(int fd) {
  // Opened without blocking, so that a FIFO without a reader fails instead
  // of holding the logging thread; writes block as on any file.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    kestrel::Error err = kestrel::Error::FromErrno(fmt::format("stat log file {}", options_.filename));
    ::close(fd);
    return err;
  }
  fd_ = fd;
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? st.st_size : 0;
  midLine_ = regular_ && size_ > 0 && endsMidLine(options_.filename, size_);
  openError_ = {};
  cleanUp_->Request();
  return {};
}

}  // namespace kestrel::logging
