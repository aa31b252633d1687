// The built kestrel binary when its outputs misbehave: standard output a
// pipe whose reader has gone or stopped reading, and a fatal start-up error
// with standard output silenced by the configuration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kestrel_run.h"
#include "e2e/process.h"
#include "support/http_receiver.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Ports {
  int http = FreePort(SOCK_STREAM);
  int diag = FreePort(SOCK_DGRAM);
  int swv = FreePort(SOCK_DGRAM);
  int endpoint = FreePort(SOCK_STREAM);
};

// A configuration on free loopback ports without chain monitoring; `logging`
// is the section's body (indented), empty to leave the section out.
std::string Config(const Ports& ports, const std::string& logging) {
  std::string cfg = fmt::format(
      "service:\n  port: {}\nport_diag: {}\nport_swv: {}\ntimeout_in_seconds: 3600\nhold_down_in_seconds: 0\n"
      "out_endpoint: http://127.0.0.1:{}/status\nchainmonitoring:\n  service: kestrel\n  is_disabled: true\n",
      ports.http, ports.diag, ports.swv, ports.endpoint);
  if (!logging.empty()) cfg += "logging:\n" + logging;
  return cfg;
}

std::map<std::string, std::string> ServedEnv() {
  auto env = SanitizerEnvironment();
  env["KAVO_RSU_NR"] = "2401";
  env["KAVO_RSU_TSB_TYPE"] = "zurid4";
  return env;
}

void SendDatagram(int port, const std::vector<std::uint8_t>& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const ssize_t n = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(payload.size()));
}

// The entries of the log file with a message starting with `message`: a line
// each, or N for a line that stands for "(N similar messages suppressed)".
std::size_t EntriesOf(const std::string& text, const std::string& message) {
  static const std::string kSuppressed = " similar messages suppressed)";
  std::size_t count = 0;
  for (const std::string& line : SplitLines(text)) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.contains("message")) continue;
    const std::string written = json["message"];
    if (!written.starts_with(message)) continue;
    const std::size_t end = written.rfind(kSuppressed);
    const std::size_t open = end == std::string::npos ? end : written.rfind('(', end);
    count += open == std::string::npos ? 1 : std::stoul(written.substr(open + 1, end - open - 1));
  }
  return count;
}

// kestrel with standard output the write end of a pipe, standard error into
// a file; killed and reaped when destroyed. The pipe's read end is closed
// before the start (kBroken) or held by the test, which reads it when it
// chooses (kHeld). (The shared Process harness always reads standard output.)
class PipedStdoutRun {
 public:
  enum class Reader { kBroken, kHeld };

  PipedStdoutRun(const std::string& configPath, const std::string& stderrPath, Reader reader) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    if (reader == Reader::kBroken) {
      ::close(pipeFds[0]);
    } else {
      readFd_ = pipeFds[0];
    }
    const int errFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    std::vector<std::string> argStrings = {KESTREL_BINARY, "-config", configPath};
    std::vector<char*> argv;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : ServedEnv()) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    // SIGPIPE at its default action: the service itself must not die of it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (errFd >= 0 && ::posix_spawn(&pid_, KESTREL_BINARY, &actions, &attr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipeFds[1]);
    if (errFd >= 0) ::close(errFd);
  }

  ~PipedStdoutRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drainer_.joinable()) drainer_.join();
    if (readFd_ >= 0) ::close(readFd_);
  }

  bool Started() const { return pid_ > 0; }
  bool Running() {
    Poll();
    return !status_;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Starts reading the held pipe on a thread of its own, until its end.
  void Drain() {
    drainer_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(readFd_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        drained_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  std::string Drained() const {
    std::lock_guard lock(mu_);
    return drained_;
  }

  // The wait status once the child ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    Eventually([this] { return !Running(); }, timeout);
    return status_;
  }

 private:
  void Poll() {
    if (status_) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int readFd_ = -1;
  mutable std::mutex mu_;
  std::string drained_;  // guarded by mu_
  std::thread drainer_;
};

TEST(LoggingRobustnessTest, LogFileGetsEveryEntryWhenStandardOutputIsABrokenPipe) {
  constexpr int kDatagrams = 200;
  constexpr int kBurst = 20;
  TempDir dir;
  const Ports ports;
  const std::string logFile = dir.Path() + "/kestrel.log";
  const std::string cfg = dir.WriteFile(
      "kestrel.yml", Config(ports, fmt::format("  stdout_level: info\n  log_files:\n    - filename: {}\n", logFile)));
  PipedStdoutRun run(cfg, dir.Path() + "/stderr.txt", PipedStdoutRun::Reader::kBroken);
  ASSERT_TRUE(run.Started());
  const auto log = [&] { return ReadFile(logFile).value_or(""); };
  const auto stderrText = [&] { return ReadFile(dir.Path() + "/stderr.txt").value_or(""); };

  ASSERT_TRUE(Eventually([&] { return log().find("Started kestrel(") != std::string::npos || !run.Running(); }))
      << "standard error:\n" << stderrText().substr(0, 2000);
  ASSERT_TRUE(run.Running()) << "standard error:\n" << stderrText().substr(0, 2000);
  ASSERT_THAT(log(), HasSubstr("Started kestrel("));

  // Each empty datagram is one warning (written, or counted in a line for
  // suppressed ones); bursts stay well within the socket's buffer.
  const std::string warning = "no data received by ReadFromUDP";
  for (int sent = 0; sent < kDatagrams;) {
    for (int i = 0; i < kBurst; ++i, ++sent) SendDatagram(ports.diag, {});
    ASSERT_TRUE(Eventually([&] { return EntriesOf(log(), warning) >= std::size_t(sent); }))
        << "after " << sent << " datagrams";
  }
  run.Signal(SIGTERM);
  const std::optional<int> status = run.Wait(kWait);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  const std::string text = log();
  EXPECT_EQ(EntriesOf(text, warning), std::size_t(kDatagrams));
  EXPECT_THAT(text, HasSubstr("\"message\":\"Shutting down\""));
  for (const std::string& line : SplitLines(text)) {
    ASSERT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  }
  EXPECT_THAT(stderrText(), HasSubstr("Failed to fire hook: write standard output: Broken pipe\n"));
}

// kestrel at debug level with standard output a pipe that nobody reads (a
// stuck journald, a stopped program), a log file at info level and a prompt
// receiver: `kFrames` DIAG frames in bursts, each burst delivered before the
// next is sent. The frames' debug lines are far more than the pipe and the
// logger's buffer hold.
class StalledStdoutTest : public ::testing::Test {
 protected:
  static constexpr int kFrames = 1000;
  static constexpr int kBurst = 20;

  void SetUp() override {
    receiver_.SetKeepRequests(false);
    cfg_ = dir_.WriteFile("kestrel.yml",
                          Config(ports_, fmt::format("  stdout_level: debug\n  log_files:\n    - filename: {}\n",
                                                     LogFile())));
  }

  std::string LogFile() const { return dir_.Path() + "/kestrel.log"; }
  std::string StderrText() const { return ReadFile(dir_.Path() + "/stderr.txt").value_or(""); }

  ::testing::AssertionResult StartAndSendFrames(PipedStdoutRun& run) {
    if (!run.Started()) return ::testing::AssertionFailure() << "not started";
    if (!Eventually([&] {
          return ReadFile(LogFile()).value_or("").find("Started kestrel(") != std::string::npos || !run.Running();
        }) ||
        !run.Running()) {
      return ::testing::AssertionFailure() << "no start; standard error:\n" << StderrText().substr(0, 2000);
    }
    const std::vector<std::uint8_t> frame(32, 0);
    for (int sent = 0; sent < kFrames;) {
      for (int i = 0; i < kBurst; ++i, ++sent) SendDatagram(ports_.diag, frame);
      if (!receiver_.WaitForRequests(static_cast<std::size_t>(sent), kWait)) {
        return ::testing::AssertionFailure() << receiver_.RequestCount() << " of " << sent << " documents delivered";
      }
    }
    return ::testing::AssertionSuccess();
  }

  TempDir dir_;
  const Ports ports_;
  testing::HttpReceiver receiver_{"127.0.0.1", static_cast<std::uint16_t>(ports_.endpoint)};
  std::string cfg_;
};

TEST_F(StalledStdoutTest, EveryDocumentIsDeliveredAndTheLossIsToldOnceTheReaderIsBack) {
  PipedStdoutRun run(cfg_, dir_.Path() + "/stderr.txt", PipedStdoutRun::Reader::kHeld);
  ASSERT_TRUE(StartAndSendFrames(run));

  run.Drain();
  const std::string told = "log entries could not be written to standard output";
  EXPECT_TRUE(Eventually([&] { return run.Drained().find(told) != std::string::npos; }))
      << "no count line once the pipe was read again";
  run.Signal(SIGTERM);
  const std::optional<int> status = run.Wait(kWait);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(Eventually([&] { return run.Drained().find("msg=\"Shutting down\"") != std::string::npos; }))
      << "what was logged after the reader came back was not all written";
  EXPECT_THAT(ReadFile(LogFile()).value_or(""), HasSubstr("\"message\":\"Shutting down\""));
}

TEST_F(StalledStdoutTest, AStuckStandardOutputDoesNotHoldUpTheStop) {
  PipedStdoutRun run(cfg_, dir_.Path() + "/stderr.txt", PipedStdoutRun::Reader::kHeld);
  ASSERT_TRUE(StartAndSendFrames(run));

  const auto signalled = std::chrono::steady_clock::now();
  run.Signal(SIGTERM);
  const std::optional<int> status = run.Wait(kWait);
  const auto stopTime = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // The stuck output is given up after half a second without progress;
  // the margin is for a loaded machine and the sanitizers.
  EXPECT_LT(stopTime, 10s);
  EXPECT_THAT(StderrText(), HasSubstr("log entries could not be written to standard output"));
  EXPECT_THAT(ReadFile(LogFile()).value_or(""), HasSubstr("\"message\":\"Shutting down\""));
}

TEST(LoggingRobustnessTest, FatalStartUpErrorShowsOnStandardErrorWhenStandardOutputIsSilenced) {
  struct Case {
    const char* label;
    std::string logging;  // the section's body; empty: no section
    bool onStdout;        // the configured standard output takes the fatal line
  };
  const Case cases[] = {
      {"no logging section", "", false},
      {"standard output disabled", "  stdout_level: info\n  disable_stdout: true\n", false},
      {"unparsable stdout level", "  stdout_level: inof\n", false},
      {"standard output as configured", "  stdout_level: info\n", true},
  };
  const std::string want = "level=fatal msg=\"Failed to setup UDP listener on diag port\" error=";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const Ports ports;
    // The diag port is taken.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(ports.diag));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const std::string cfg = dir.WriteFile("kestrel.yml", Config(ports, c.logging));
    auto p = Process::Start(
        {.program = KESTREL_BINARY, .args = {"-config", cfg}, .env = ServedEnv(), .workingDirectory = dir.Path()});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    const auto status = (*p)->Wait(kWait);
    ::close(holder);
    ASSERT_TRUE(status.has_value()) << "still running; output:\n" << (*p)->Output();
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, 1);
    if (c.onStdout) {
      EXPECT_THAT((*p)->Stdout(), HasSubstr(want));
      EXPECT_THAT((*p)->Stderr(), Not(HasSubstr("level=fatal"))) << "written once";
    } else {
      EXPECT_EQ((*p)->Stdout(), "");
      EXPECT_THAT((*p)->Stderr(), HasSubstr(want));
    }
  }
}

}  // namespace
}  // namespace kestrel::e2e
