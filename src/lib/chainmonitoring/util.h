// Helpers of the spool writer: the file-system seam, temporary files and the
// removal of those left behind, the buffered line writer, the move with its
// copy fallback, and the texts of timestamps and durations.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kestrel::chainmonitoring {

// The file-system calls of the spool writer that can fail in ways a test
// cannot easily provoke. The default forwards to the operating system; tests
// override single calls to fail on demand. Called only by the flush worker.
class SpoolFileSystem {
 public:
  virtual ~SpoolFileSystem() = default;
  // Renames `from` to `to`, replacing `to`.
  virtual Error Rename(const std::string& from, const std::string& to);
  // Writes all of `data` to the open file `fd`.
  virtual Error Write(int fd, std::string_view data);
  // Closes `fd`; the descriptor is gone even when an error is returned.
  virtual Error Close(int fd);
};

// The process's default seam.
SpoolFileSystem& DefaultFileSystem() noexcept;

// The temporary directory: $TMPDIR when set and not empty, else /tmp.
std::string TempDirectory();

// A file created exclusively with mode 0600 in `directory`, named `prefix`
// followed by a random decimal number. Closes and removes itself when
// destroyed (a path already renamed away is simply not found).
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& directory, std::string_view prefix);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int Fd() const noexcept { return fd_; }
  const std::string& Path() const noexcept { return path_; }
  // Closes the file through `fs` and returns the close's error: data that a
  // write accepted can still be lost there. The path stays until destruction.
  Error Close(SpoolFileSystem& fs);
  // The file has been renamed away from its path: nothing is left to remove.
  void Moved() noexcept { path_.clear(); }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// What RemoveTempFiles did: how many files it removed, and the errors of the
// files it could not remove (or of the directory it could not read).
struct RemovedTempFiles {
  int count = 0;
  std::vector<Error> errors;
};

// Removes from `directory` the files that TempFile::Create made with one of
// `prefixes` and nobody removed (a process killed in between): regular files
// of this process's user whose names are exactly a prefix followed by decimal
// digits. Nothing else is touched: symbolic links are not followed, and
// directories, other users' files and all other names stay.
RemovedTempFiles RemoveTempFiles(const std::string& directory, std::initializer_list<std::string> prefixes);

// Buffers writes to `fd` in 4096-byte blocks. Keeps the first error: once a
// write has failed, every later write fails with it and writes nothing.
class BufferedWriter {
 public:
  static constexpr std::size_t kSize = 4096;
  BufferedWriter(SpoolFileSystem& fs, int fd) : fs_(fs), fd_(fd) { buffer_.reserve(kSize); }

  Error Write(std::string_view data);
  Error Flush();

 private:
  SpoolFileSystem& fs_;
  int fd_;
  std::string buffer_;
  Error err_;
};

// `line` and a line feed.
Error WriteLine(BufferedWriter& buffer, std::string_view line);

// Renames `source` to `destination`; when that fails (another file system),
// copies the bytes into a temporary file of mode 0600 beside `destination`,
// named with a leading dot, and renames that over `destination`. Either way
// `destination` is replaced in one step: a reader sees the old file or the
// new one, never a part. The copy is removed on failure; a copied `source`
// is left for its owner to remove.
Error MoveOrCopyFile(SpoolFileSystem& fs, TempFile& source, const std::string& destination);

// `directory` joined with `name`, lexically cleaned.
std::string JoinPath(std::string_view directory, std::string_view name);

// UTC "YYYY-MM-DD hh:mm:ss", whole seconds.
std::string GetChainMonitoringTimestamp(std::chrono::system_clock::time_point t);

// The compact text of a duration: 5s, 1m0s, 1h0m0s, 1.5s, 500ms, 1.5µs, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kestrel::chainmonitoring
