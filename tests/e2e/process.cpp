/*
 * Runs a child program with its output captured through two pipes, and supplies the temporary
 * directories, environment and ports that tests need. Start creates the pipes, spawns the child
 * and hands the read ends to a reader thread, which gathers output until both pipes close, then
 * reaps the child and records its status. Output and status are shared with callers under mu_, and
 * cv_ wakes waiters when they change. Reaping happens with that lock held, so a caller that finds
 * no status can still signal the pid.
 */
#include "e2e/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestrel::e2e {
namespace {

// Closes the descriptors it holds on every way out.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe"));
  // Holds both pipe ends, so a failure further down closes whatever was opened so far.
  Fds cleanup{{out[0], out[1]}};
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe"));
  cleanup.fds.insert(cleanup.fds.end(), {err[0], err[1]});

  std::vector<std::string> argStrings = {options.program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argStrings is complete, since growing the vector could move the
  // strings and leave them dangling; envp follows the same order.
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : options.env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copy without close-on-exec, so descriptors 1 and 2 survive the exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  // The child starts with no blocked signals and default actions, whatever
  // the test thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across an exec, so a parent ignoring SIGPIPE would otherwise pass
  // that on.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, hence the explicit rc.
  if (rc != 0) return std::unexpected(Error::FromErrno("spawn " + options.program, rc));

  // The child has its copies of the write ends; the reader owns the read ends.
  cleanup.fds = {out[1], err[1]};
  // The parent's write ends close on return; while one stayed open, the reader would never see end
  // of file.
  return std::unique_ptr<Process>(new Process(pid, out[0], err[0]));
}

Process::Process(pid_t pid, int outFd, int errFd) : pid_(pid) {
  reader_ = std::jthread([this, outFd, errFd] { ReadUntilExit(outFd, errFd); });
}

Process::~Process() {
  {
    std::lock_guard lock(mu_);
    if (!status_) ::kill(pid_, SIGKILL);
  }
  // Joined without the lock, which the reader needs to store its last output and the status.
  if (reader_.joinable()) reader_.join();
}

void Process::ReadUntilExit(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      sinks[i]->append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // Wait without reaping, so that the pid stays ours (and safe to signal)
  // until the reap below, which happens under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  // An exit with 1 gives exited true, code 1, signal 0; a SIGKILL gives exited false, code -1,
  // signal 9.
  ExitStatus status;
  status.exited = WIFEXITED(raw);
  status.code = status.exited ? WEXITSTATUS(raw) : -1;
  status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  status_ = status;
  cv_.notify_all();
}

bool Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (status_) return false;
  return ::kill(pid_, sig) == 0;
}

bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool found = false;
  // The search covers all output since the start, so text split over two reads or printed before
  // the call is found. It comes before the status check, so the last words of an ended child still
  // count.
  cv_.wait_for(lock, timeout, [&] {
    found = out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
    return found || status_.has_value();
  });
  return found;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return status_.has_value(); });
  return status_;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Process::Output() const {
  std::lock_guard lock(mu_);
  return out_ + err_;
}

std::map<std::string, std::string> SanitizerEnvironment() {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::WriteFile(const std::string& name, std::string_view content) const {
  const std::string path = path_ + "/" + name;
  // The unnamed stream closes at the end of this statement, before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

int FreePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  // getsockname overwrites addr with the port the kernel chose; if either call fails, port stays
  // -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace kestrel::e2e
