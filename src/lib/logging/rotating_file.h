// RotatingFileWriter: a log file that is rotated by size, with timestamped
// backups kept by count and age.
//
//   RotatingFileWriter w({.filename = "/var/log/app/app.log", .maxSizeBytes = 5 << 20});
//   if (auto err = w.Write(line)) ...;  // the line is lost for this file
//
// The file is opened on the first write (missing directories are created
// rwxr-xr-x, a new file rw-------) and appended to while it has room. Before a
// line that would make it larger than the limit it is moved to
// <name>-<UTC 2024-11-08T11-53-40.123><ext> beside it and a new file (with the
// moved file's permissions) takes the line; a backup name that is taken (two
// rotations in one millisecond) moves on by a millisecond, so no backup is
// ever replaced. A line longer than the limit is rejected. After the first
// open and after each rotation a background worker deletes the backups
// beyond the newest `maxBackups` and those older than `maxAge`, by the time
// in their names.
//
// Only a regular file is rotated: a FIFO or a device at the path (also
// behind a symbolic link) is written in place and never moved, whatever it
// has taken.
//
// A line is in the file whole or not at all: when a write stops part-way (a
// full file system), the file is cut back to where the line began; should
// that fail, or should an existing file end in the middle of a line, the
// next line is preceded by a line feed.
//
// When the file cannot be opened (or re-created at a rotation), the error is
// returned once, recognisable as ErrLogFileOpen; the lines after it fail with ErrLogFileUnavailable without
// touching the file system until `reopenInterval` has passed, and the first
// line after that tries again.
//
// Thread-safe: writes and rotations are serialised by the writer's own lock.
// Each line is written to the file at once; nothing is buffered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace kestrel::logging {

struct RotatingFileOptions {
  std::string filename;  // path of the active file
  int64_t maxSizeBytes = 0;  // the file never grows beyond this; must be > 0
  int maxBackups = 3;                                       // 0: no limit by count
  std::chrono::nanoseconds maxAge = std::chrono::hours(24);  // 0: no limit by age
  // How long after a failed open the file is left alone; 0: every line tries.
  std::chrono::nanoseconds reopenInterval = std::chrono::seconds(10);
  // Old backups are deleted on a worker of the writer's own (true), or on
  // the writing thread itself, for a writer that already has a thread of its
  // own. Without a thread to be had the writing thread does it anyway.
  bool backgroundCleanUp = true;
  // Source of the current time for backup names, ages and the reopen
  // interval; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// The cause of the first failure to open the file (or to re-create it at a
// rotation) after it was usable or before it ever was; the error's text is
// the failure's own. Compare with Is(err, ErrLogFileOpen).
extern const kestrel::Error ErrLogFileOpen;
// Returned for a line while the file is known not to open: the failure that
// made it so was returned once already, and the next attempt is not due or
// failed again. Compare with Is(err, ErrLogFileUnavailable).
extern const kestrel::Error ErrLogFileUnavailable;

class RotatingFileWriter {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  // Closes the file; a clean-up in progress finishes on its own.
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Writes `line` whole, rotating first when needed. On an error the line is
  // lost and nothing of it stays in the file. The first failure to open the
  // file is returned as it is; ErrLogFileUnavailable marks the lines after it
  // until an open succeeds again.
  kestrel::Error Write(std::string_view line);

  // The backup name of `filename` for a rotation at `time`.
  static std::string BackupName(std::string_view filename, std::chrono::system_clock::time_point time);
  // The time encoded in a backup's file name (no directory), when `name` is a
  // backup name of `filename`.
  static std::optional<std::chrono::system_clock::time_point> BackupTime(std::string_view filename,
                                                                         std::string_view name);

 private:
  class CleanUp;
  // Tests wait for the clean-up through it.
  friend struct RotatingFileWriterTestAccess;

  // Blocks until no clean-up of backups is due or running.
  void waitForCleanUp();

  kestrel::Error openLocked(int64_t lineLength);
  kestrel::Error openExistingOrNewLocked(int64_t lineLength);
  kestrel::Error openNewLocked();
  kestrel::Error useFdLocked(int fd);
  kestrel::Error openFailedLocked(const kestrel::Error& err);
  kestrel::Error moveAsideLocked();
  void cutPartialLineLocked(int64_t written);
  std::chrono::system_clock::time_point currentTime() const;

  const RotatingFileOptions options_;
  const std::unique_ptr<CleanUp> cleanUp_;  // its worker is joined when the writer goes

  std::mutex mu_;
  int fd_ = -1;           // guarded by mu_; -1 until opened and after a failed open or rotation
  bool regular_ = false;  // guarded by mu_; fd_ is a regular file, counted and rotated
  int64_t size_ = 0;      // guarded by mu_; bytes in the open regular file
  bool midLine_ = false;  // guarded by mu_; the open file does not end with a line feed
  // guarded by mu_; set while the file does not open: the last failure and
  // when to try again.
  kestrel::Error openError_;
  std::chrono::system_clock::time_point retryAt_;
};

}  // namespace kestrel::logging
