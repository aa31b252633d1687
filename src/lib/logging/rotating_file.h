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
// moved file's permissions) takes the line. A line longer than the limit is
// rejected. After the first open and after each rotation a background worker
// deletes the backups beyond the newest `maxBackups` and those older than
// `maxAge`, by the time in their names.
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
  // Source of the current time for backup names and ages; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RotatingFileWriter {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  // Closes the file; a clean-up in progress finishes on its own.
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Writes `line` whole, rotating first when needed. On an error the line (or
  // what was not written of it) is lost; the next write tries again.
  kestrel::Error Write(std::string_view line);

  // Blocks until no clean-up of backups is due or running. For tests.
  void WaitForCleanUp();

  // The backup name of `filename` for a rotation at `time`.
  static std::string BackupName(std::string_view filename, std::chrono::system_clock::time_point time);
  // The time encoded in a backup's file name (no directory), when `name` is a
  // backup name of `filename`.
  static std::optional<std::chrono::system_clock::time_point> BackupTime(std::string_view filename,
                                                                         std::string_view name);

 private:
  class CleanUp;

  kestrel::Error OpenExistingOrNewLocked(int64_t lineLength);
  kestrel::Error OpenNewLocked();
  std::chrono::system_clock::time_point Now() const;

  const RotatingFileOptions options_;
  const std::shared_ptr<CleanUp> cleanUp_;  // shared with the clean-up worker

  std::mutex mu_;
  int fd_ = -1;       // guarded by mu_; -1 until opened and after a failed rotation
  int64_t size_ = 0;  // guarded by mu_; bytes in the open file
};

}  // namespace kestrel::logging
