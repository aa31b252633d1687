#include "app/systemd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <string>

#include "async/wait_group.h"
#include "support/notify_socket.h"
#include "support/scoped_env.h"

namespace kestrel::app {
namespace {

using namespace std::chrono_literals;

class NotifySocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(systemd_.Bound());
    env_.Set("NOTIFY_SOCKET", systemd_.Address()).Unset("WATCHDOG_USEC").Unset("WATCHDOG_PID");
  }

  testing::NotifySocket systemd_;
  testing::ScopedEnv env_;
};

TEST_F(NotifySocketTest, ReadyAndStopping) {
  NotifyReady();
  EXPECT_EQ(systemd_.Next(), "READY=1");
  NotifyStopping();
  EXPECT_EQ(systemd_.Next(), "STOPPING=1");
}

TEST_F(NotifySocketTest, WatchdogKeepAlivesUntilStopped) {
  env_.Set("WATCHDOG_USEC", "100000");  // a keep-alive every 50 ms
  async::WaitGroup wg;
  std::stop_source stop;
  StartSystemdWatchdog(wg, stop.get_token());
  EXPECT_EQ(systemd_.Next(), "WATCHDOG=1");
  EXPECT_EQ(systemd_.Next(), "WATCHDOG=1");
  stop.request_stop();
  EXPECT_TRUE(wg.WaitFor(30s)) << "the keep-alive worker did not end on its stop";
}

TEST_F(NotifySocketTest, NoWatchdogWorkerUnlessAskedFor) {
  struct Case {
    const char* label;
    bool socket;       // NOTIFY_SOCKET set
    const char* usec;  // nullptr: not set
    const char* pid;
  };
  const std::string otherPid = std::to_string(::getpid() + 1);
  const Case cases[] = {
      {"no WATCHDOG_USEC", true, nullptr, nullptr},
      {"zero period", true, "0", nullptr},
      {"not a number", true, "soon", nullptr},
      {"meant for another process", true, "100000", otherPid.c_str()},
      {"not started by systemd", false, "100000", nullptr},
  };
  const std::string socket = std::getenv("NOTIFY_SOCKET");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.socket) env_.Set("NOTIFY_SOCKET", socket); else env_.Unset("NOTIFY_SOCKET");
    if (c.usec) env_.Set("WATCHDOG_USEC", c.usec); else env_.Unset("WATCHDOG_USEC");
    if (c.pid) env_.Set("WATCHDOG_PID", c.pid); else env_.Unset("WATCHDOG_PID");
    async::WaitGroup wg;
    std::stop_source stop;  // not yet stopped: a started worker keeps wg busy
    StartSystemdWatchdog(wg, stop.get_token());
    const bool idle = wg.WaitFor(0s);
    stop.request_stop();
    wg.Wait();
    EXPECT_TRUE(idle) << "a keep-alive worker was started";
  }
}

}  // namespace
}  // namespace kestrel::app
