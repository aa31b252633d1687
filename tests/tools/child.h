// A tool started as a child process for the tests: standard input from a
// file, standard output through a pipe read line by line with time-outs,
// standard error into a file. Every wait is bounded; the destructor kills
// and reaps a child that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::tools::testing {

class Child {
 public:
  // Starts argv[0] with the arguments; nullptr when it cannot be started.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const std::string& stdinPath = "/dev/null");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output without its line feed; nullopt at the
  // end of the output or when `timeout` passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // The rest of standard output up to its end (or `timeout`).
  std::string ReadToEnd(std::chrono::milliseconds timeout);

  void Signal(int sig);
  // The exit status, or 128 + the signal that ended the child; nullopt when
  // it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Standard error so far.
  std::string Stderr() const;

 private:
  Child(pid_t pid, int pidfd, int outFd, std::string errPath);
  // Reads what is there within `timeout`; false at the end or on time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_;
  int pidfd_;
  int outFd_;
  std::string errPath_;
  std::string pending_;  // read from standard output, not yet returned
  std::optional<int> status_;
};

struct RunResult {
  std::optional<int> status;  // nullopt: still running after the time-out (then killed)
  std::string out;
  std::string err;
};

// Runs a tool to its end, at most `timeout`.
RunResult RunTool(const std::vector<std::string>& argv, const std::string& stdinPath = "/dev/null",
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kestrel::tools::testing
