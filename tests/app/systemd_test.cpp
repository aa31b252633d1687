#include "app/systemd.h"

#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>

#include "async/wait_group.h"
#include "support/notify_socket.h"
#include "support/scoped_env.h"

namespace kestrel::app {
namespace {

using namespace std::chrono_literals;

using SocketKind = testing::NotifySocket::Kind;

class NotifySocketTest : public ::testing::Test {
 protected:
  explicit NotifySocketTest(SocketKind kind = SocketKind::kAbstract) : systemd_(kind) {}

  void SetUp() override {
    ASSERT_TRUE(systemd_.Bound());
    env_.Set("NOTIFY_SOCKET", systemd_.Address()).Unset("WATCHDOG_USEC").Unset("WATCHDOG_PID");
  }

  testing::NotifySocket systemd_;
  testing::ScopedEnv env_;
};

// The same notifications reach a socket in the abstract namespace ("@name")
// and a socket file ("/path").
class EitherSocketTest : public NotifySocketTest, public ::testing::WithParamInterface<SocketKind> {
 protected:
  EitherSocketTest() : NotifySocketTest(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Kinds, EitherSocketTest, ::testing::Values(SocketKind::kAbstract, SocketKind::kFile),
                         [](const auto& info) { return info.param == SocketKind::kFile ? "File" : "Abstract"; });

TEST_P(EitherSocketTest, ReadyAndStopping) {
  NotifyReady();
  EXPECT_EQ(systemd_.Next(), "READY=1");
  NotifyStopping();
  EXPECT_EQ(systemd_.Next(), "STOPPING=1");
}

TEST_P(EitherSocketTest, WatchdogKeepAlivesUntilStopped) {
  env_.Set("WATCHDOG_USEC", "100000");  // a keep-alive every 50 ms
  async::WaitGroup wg;
  std::stop_source stop;
  auto keepAlive = StartSystemdWatchdog(wg, stop.get_token());
  ASSERT_TRUE(keepAlive.has_value());
  EXPECT_EQ(systemd_.Next(), "WATCHDOG=1");
  EXPECT_EQ(systemd_.Next(), "WATCHDOG=1");
  stop.request_stop();
  EXPECT_TRUE(wg.WaitFor(30s)) << "the keep-alive worker did not end on its stop";
}

TEST_F(NotifySocketTest, NoWatchdogWorkerUnlessAskedFor) {
  struct Case {
    const char* label;
    const char* socket;  // NOTIFY_SOCKET; nullptr: not set
    const char* usec;    // nullptr: not set
    const char* pid;
    bool worker = false;
  };
  const std::string ours = systemd_.Address();
  const std::string ownPid = std::to_string(::getpid());
  const std::string otherPid = std::to_string(::getpid() + 1);
  const std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  const Case cases[] = {
      {"asked for", ours.c_str(), "100000", nullptr, true},
      {"asked for, by this process's id", ours.c_str(), "100000", ownPid.c_str(), true},
      {"no WATCHDOG_USEC", ours.c_str(), nullptr, nullptr},
      {"zero period", ours.c_str(), "0", nullptr},
      {"not a number", ours.c_str(), "soon", nullptr},
      {"empty period", ours.c_str(), "", nullptr},
      {"trailing garbage", ours.c_str(), "10x", nullptr},
      {"negative period", ours.c_str(), "-100000", nullptr},
      {"beyond 64 bits", ours.c_str(), "99999999999999999999", nullptr},
      {"longer than the clock counts", ours.c_str(), "9223372036854775807", nullptr},
      {"meant for another process", ours.c_str(), "100000", otherPid.c_str()},
      {"WATCHDOG_PID not a number", ours.c_str(), "100000", "self"},
      {"not started by systemd", nullptr, "100000", nullptr},
      {"empty NOTIFY_SOCKET", "", "100000", nullptr},
      {"relative NOTIFY_SOCKET", "run/notify", "100000", nullptr},
      {"abstract NOTIFY_SOCKET without a name", "@", "100000", nullptr},
      {"NOTIFY_SOCKET too long", tooLong.c_str(), "100000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.socket) env_.Set("NOTIFY_SOCKET", c.socket); else env_.Unset("NOTIFY_SOCKET");
    if (c.usec) env_.Set("WATCHDOG_USEC", c.usec); else env_.Unset("WATCHDOG_USEC");
    if (c.pid) env_.Set("WATCHDOG_PID", c.pid); else env_.Unset("WATCHDOG_PID");
    async::WaitGroup wg;
    std::stop_source stop;  // not yet stopped: a started worker keeps wg busy
    auto keepAlive = StartSystemdWatchdog(wg, stop.get_token());
    ASSERT_TRUE(keepAlive.has_value());
    const bool idle = wg.WaitFor(0s);
    stop.request_stop();
    wg.Wait();
    EXPECT_EQ(!idle, c.worker) << (c.worker ? "no keep-alive worker was started" : "a keep-alive worker was started");
    EXPECT_EQ(keepAlive->Started(), c.worker);
  }
}

}  // namespace
}  // namespace kestrel::app
