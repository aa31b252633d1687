/*
 * Spawns a process with redirected streams, then reads its output, signals it and reaps it through
 * one object. Output flows from the pipe through Fill into pending_, where ReadLine and ReadToEnd
 * take it, so the two can be mixed without losing bytes. Wait records the exit in status_, and
 * from then on Signal and the destructor leave the pid alone.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace kestrel::tools::testing {

namespace {

int Remaining(std::chrono::steady_clock::time_point deadline) {
  // Clamped at 0 because poll takes a negative time-out as "wait for ever". At 0 it still picks up
  // data that is already there.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv, const std::string& stdinPath) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  char errTemplate[] = "/tmp/kestrel-tools-stderr-XXXXXX";
  const int errFd = mkstemp(errTemplate);
  if (errFd < 0) return nullptr;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
  // dup2 leaves the copy on descriptor 1 open across exec, while both original pipe ends close
  // there through O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  // The child starts with default signal actions and nothing blocked,
  // whatever the test runner's settings are.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its own write end, or the read end would never report the end of the
  // output.
  close(out[1]);
  close(errFd);
  if (rc != 0) {
    close(out[0]);
    unlink(errTemplate);
    return nullptr;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<Child>(new Child(pid, pidfd, out[0], errTemplate));
}

Child::Child(pid_t pid, int pidfd, int outFd, std::string errPath)
    : pid_(pid), pidfd_(pidfd), outFd_(outFd), errPath_(std::move(errPath)) {}

Child::~Child() {
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(outFd_);
  if (pidfd_ >= 0) close(pidfd_);
  unlink(errPath_.c_str());
}

bool Child::Fill(std::chrono::steady_clock::time_point deadline) {
  pollfd p{outFd_, POLLIN, 0};
  if (poll(&p, 1, Remaining(deadline)) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(outFd_, buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // An unfinished last line stays in pending_: after "a\nb" and the end of output, the calls
    // give "a", then nullopt, and ReadToEnd still returns "b".
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::string Child::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(deadline)) {
  }
  return std::exchange(pending_, {});
}

void Child::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent after status_ is set.
  if (!status_) kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  pollfd p{pidfd_, POLLIN, 0};
  if (pidfd_ >= 0 && poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int raw = 0;
  if (waitpid(pid_, &raw, pidfd_ >= 0 ? WNOHANG : 0) != pid_) return std::nullopt;
  // A child ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

std::string Child::Stderr() const {
  std::ifstream in(errPath_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult RunTool(const std::vector<std::string>& argv, const std::string& stdinPath, std::chrono::milliseconds timeout) {
  auto child = Child::Start(argv, stdinPath);
  if (!child) return {std::nullopt, "", "cannot start " + argv.at(0)};
  RunResult r;
  // Read before waiting: a child that fills the pipe blocks until someone drains it and would not
  // exit.
  r.out = child->ReadToEnd(timeout);
  r.status = child->Wait(timeout);
  r.err = child->Stderr();
  return r;
}

}  // namespace kestrel::tools::testing
