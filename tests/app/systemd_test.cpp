#include "app/systemd.h"

#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/service_status.h"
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

TEST_P(EitherSocketTest, ReadyStatusAndStoppingEachInOneDatagram) {
  NotifyReady("Forwarding NVR frames to http://127.0.0.1/status");
  EXPECT_EQ(systemd_.Next(), "READY=1\nSTATUS=Forwarding NVR frames to http://127.0.0.1/status");
  NotifyStatus("Receiver failing since then:\nconnection refused");  // one line, always
  EXPECT_EQ(systemd_.Next(), "STATUS=Receiver failing since then: connection refused");
  NotifyStopping("Stopping");
  EXPECT_EQ(systemd_.Next(), "STOPPING=1\nSTATUS=Stopping");
}

// The barrier returns once systemd has read what came before it (here: the
// test reads it, which closes the descriptor that came with it), not at its
// time-out.
TEST_P(EitherSocketTest, BarrierWaitsUntilTheNotificationsAreTakenIn) {
  NotifyReady("This service is not available for traintype FOO");
  std::atomic<bool> reading{false};
  std::thread reader([this, &reading] {
    std::this_thread::sleep_for(200ms);  // the barrier waits meanwhile
    reading = true;
    EXPECT_EQ(systemd_.Next(), "READY=1\nSTATUS=This service is not available for traintype FOO");
    EXPECT_EQ(systemd_.Next(), "BARRIER=1");
  });
  const auto start = std::chrono::steady_clock::now();
  NotifyBarrier(60s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(reading) << "returned before systemd took the notifications in";
  reader.join();
  EXPECT_LT(took, 30s) << "waited for its time-out";
}

TEST_P(EitherSocketTest, WatchdogKeepAlivesEveryHalfPeriod) {
  env_.Set("WATCHDOG_USEC", "100000");
  auto keepAlive = SystemdKeepAlive::FromEnvironment();
  ASSERT_TRUE(keepAlive.has_value());
  EXPECT_EQ(keepAlive->Interval(), 50ms);
  keepAlive->Send();
  keepAlive->Send();
  EXPECT_EQ(systemd_.Next(), "WATCHDOG=1");
  EXPECT_EQ(systemd_.Next(), "WATCHDOG=1");
}

TEST_F(NotifySocketTest, NoKeepAliveUnlessAskedFor) {
  struct Case {
    const char* label;
    const char* socket;  // NOTIFY_SOCKET; nullptr: not set
    const char* usec;    // nullptr: not set
    const char* pid;
    bool asked = false;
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
    EXPECT_EQ(SystemdKeepAlive::FromEnvironment().has_value(), c.asked);
  }
}

// TZ for one test; the zone is read again on the way in and out.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    env_.emplace().Set("TZ", zone);
    ::tzset();
  }
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

TEST(FormatLocalTimeTest, LogLayoutWithWholeSecondsInTheLocalZone) {
  using namespace std::chrono;
  const system_clock::time_point time = sys_days{year{2024} / November / 8} + 11h + 53min + 40s + 123ms;
  {
    ScopedZone utc("UTC");
    EXPECT_EQ(FormatLocalTime(time), "2024-11-08T11:53:40Z");
  }
  ScopedZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");  // POSIX rule: no zone files needed
  EXPECT_EQ(FormatLocalTime(time), "2024-11-08T12:53:40+01:00");
}

// The line systemd shows goes out once the service is ready, then only when
// it changes, and stays "Stopping" once stopping. A notification of our own
// ("STATUS=mark") shows that nothing came in between.
TEST_F(NotifySocketTest, StatusLineIsSentOnReadyAndThenOnlyWhenItChanges) {
  ScopedZone utc("UTC");
  using namespace std::chrono;
  const auto mark = [this] {
    NotifyStatus("mark");
    return systemd_.Next();
  };
  const status::ReceiverState failing{
      .reachable = false,
      .since = sys_days{year{2024} / November / 8} + 11h + 53min + 40s,
      .error = Error::New("connect 127.0.0.1:8090: Connection refused")};
  const std::string forwarding = "Forwarding NVR frames to http://kavo:xxxxx@127.0.0.1:8090/status";
  const std::string refused = "Receiver failing since 2024-11-08T11:53:40Z: connect 127.0.0.1:8090: Connection refused";
  const std::string health = "; health server not serving: listen tcp :8080: bind: Address already in use";

  ServiceStatus status("http://kavo:xxxxx@127.0.0.1:8090/status");
  status.ReceiverChanged(failing);
  EXPECT_EQ(mark(), "STATUS=mark") << "sent before ready";
  status.Ready();
  EXPECT_EQ(systemd_.Next(), "READY=1\nSTATUS=" + refused);
  status.ReceiverChanged(failing);
  EXPECT_EQ(mark(), "STATUS=mark") << "sent without a change";
  status.ReceiverChanged({});
  EXPECT_EQ(systemd_.Next(), "STATUS=" + forwarding);
  status.HealthServerStopped(Error::New("listen tcp :8080: bind: Address already in use"));
  EXPECT_EQ(systemd_.Next(), "STATUS=" + forwarding + health);
  status.ReceiverChanged(failing);
  EXPECT_EQ(systemd_.Next(), "STATUS=" + refused + health);
  status.Stopping();
  EXPECT_EQ(systemd_.Next(), "STOPPING=1\nSTATUS=Stopping");
  status.ReceiverChanged({});
  EXPECT_EQ(mark(), "STATUS=mark") << "sent after stopping";
  EXPECT_EQ(status.Line(), "Stopping");
}

// An endpoint no document can be sent to is what the line says from the
// start, whatever the sender reports of each failed document.
TEST_F(NotifySocketTest, StatusLineNamesAnEndpointNoDocumentCanBeSentTo) {
  const std::string problem = "out_endpoint: unsupported protocol scheme \"ftp\": no document can be sent";
  ServiceStatus status("ftp://kavo:xxxxx@10.0.0.1/status", problem);
  status.Ready();
  EXPECT_EQ(systemd_.Next(), "READY=1\nSTATUS=" + problem);
  status.ReceiverChanged({.reachable = false, .since = {}, .error = Error::New("unsupported protocol scheme")});
  NotifyStatus("mark");
  EXPECT_EQ(systemd_.Next(), "STATUS=mark") << "the line did not change";
  status.HealthServerStopped(Error::New("listen tcp :8080: bind: Address already in use"));
  EXPECT_EQ(systemd_.Next(), "STATUS=" + problem + "; health server not serving: listen tcp :8080: bind: Address already in use");
}

}  // namespace
}  // namespace kestrel::app
