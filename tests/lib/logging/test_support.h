// Helpers shared by the logging tests: a temporary directory, a settable
// clock and reading back what was written to a descriptor or a file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::logging::testing {

using SysTime = std::chrono::system_clock::time_point;

// 2024-11-08T11:53:40.123Z
inline SysTime ExampleTime() {
  using namespace std::chrono;
  return sys_days{year{2024} / November / 8} + 11h + 53min + 40s + 123ms;
}

// A clock that tests move by hand; safe to read from other threads.
class ManualClock {
 public:
  explicit ManualClock(SysTime start = ExampleTime()) : ns_(start.time_since_epoch().count()) {}
  SysTime Now() const { return SysTime(SysTime::duration(ns_.load())); }
  void Advance(std::chrono::nanoseconds d) { ns_ += std::chrono::duration_cast<SysTime::duration>(d).count(); }
  auto AsFunction() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<SysTime::rep> ns_;
};

// A directory that is removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-logging-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }

  // The names of the entries directly in the directory, sorted.
  std::vector<std::string> Names(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Path(sub))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline unsigned Permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An unnamed temporary file standing in for standard output or standard
// error. (Not a memfd: its file offset is not updated atomically, so
// concurrent writers could overwrite each other's lines.)
class CapturedFd {
 public:
  CapturedFd() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-log-XXXXXX").string();
    fd_ = ::mkstemp(pattern.data());
    ::unlink(pattern.c_str());
  }
  ~CapturedFd() { ::close(fd_); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  int Fd() const { return fd_; }
  std::string Contents() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kestrel::logging::testing
