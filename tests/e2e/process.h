// A child process for end-to-end tests: started with exactly the environment
// it is given, its standard output and error captured, signalled and waited
// for with bounded time-outs. The child is killed and reaped when the Process
// is destroyed, so a failing test leaves nothing running.
//
//   auto p = Process::Start({.program = path, .args = {"-config", cfg}, .env = env});
//   ASSERT_TRUE(p->WaitForOutput("Started", 30s));
//   p->Signal(SIGTERM);
//   auto status = p->Wait(30s);
//
// All methods are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/error.h"

namespace kestrel::e2e {

struct ExitStatus {
  bool exited = false;  // ended by itself; then `code` holds its status
  int code = -1;
  int signal = 0;       // when not exited: the signal that ended it
};

struct ProcessOptions {
  std::string program;                     // path of the executable
  std::vector<std::string> args;           // arguments after the program name
  std::map<std::string, std::string> env;  // the child's whole environment
  std::string workingDirectory;            // empty: the parent's
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Sends `sig`; false once the child has been reaped.
  bool Signal(int sig);

  // Waits until `text` has appeared on standard output or standard error;
  // false when the child ended or `timeout` passed first.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);

  // Waits for the child to end and all its output to be read; nullopt when
  // `timeout` passed first.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;
  // Standard output, then standard error.
  std::string Output() const;

 private:
  Process(pid_t pid, int outFd, int errFd);
  void ReadUntilExit(int outFd, int errFd);

  const pid_t pid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;                   // guarded by mu_
  std::string err_;                   // guarded by mu_
  std::optional<ExitStatus> status_;  // guarded by mu_; set once the child is reaped
  std::jthread reader_;
};

// The sanitizer option variables (ASAN_OPTIONS and the like) of this process,
// for a child built with the same sanitizers.
std::map<std::string, std::string> SanitizerEnvironment();

// A fresh directory that is removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes `content` to `name` inside the directory; returns the file's path.
  std::string WriteFile(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then
// released). type is SOCK_STREAM or SOCK_DGRAM.
int FreePort(int type);

}  // namespace kestrel::e2e
