// The built kestrel binary: identity, train-type gate, configuration and
// command line at start-up, and an orderly stop on SIGINT or SIGTERM.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "support/notify_socket.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Generous: the suite may run under sanitizers on a loaded machine.
constexpr auto kTimeout = 30s;

class StartupTest : public ::testing::Test {
 protected:
  // A served identity plus the sanitizer settings of this test process.
  std::map<std::string, std::string> BaseEnv() const {
    auto env = SanitizerEnvironment();
    env["KAVO_RSU_NR"] = "2401";
    env["KAVO_RSU_TSB_TYPE"] = "zurid4";
    return env;
  }

  // A complete configuration on free ports, with chain monitoring switched
  // off and files kept inside the temporary directory.
  std::string ValidConfig() const {
    return fmt::format(
        "service:\n  port: {}\nport_diag: {}\nport_swv: {}\ntimeout_in_seconds: 10\nhold_down_in_seconds: 0\n"
        "out_endpoint: http://127.0.0.1:{}/status\nlogging:\n  stdout_level: info\n"
        "chainmonitoring:\n  service: kestrel\n  spool_directory: {}\n  is_disabled: true\n",
        FreePort(SOCK_STREAM), FreePort(SOCK_DGRAM), FreePort(SOCK_DGRAM), FreePort(SOCK_STREAM), dir_.Path());
  }

  std::unique_ptr<Process> Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    auto p = Process::Start({.program = KESTREL_BINARY, .args = args, .env = env, .workingDirectory = dir_.Path()});
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  TempDir dir_;
};

TEST_F(StartupTest, StopsInOrderOnTheFirstSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string cfg = dir_.WriteFile("kestrel.yml", ValidConfig());
    auto p = Run({"-config", cfg}, BaseEnv());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForOutput("Started kestrel(", kTimeout)) << p->Output();
    EXPECT_THAT(p->Output(), HasSubstr("on RSU ZURID4 2401 - built on "));
    ASSERT_TRUE(p->Signal(sig));
    const auto status = p->Wait(kTimeout);
    ASSERT_TRUE(status.has_value()) << "no exit after the signal; output:\n" << p->Output();
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, 0) << p->Output();
    EXPECT_THAT(p->Output(), HasSubstr("Shutting down"));
  }
}

// What -check-config warns of, a start logs at warning level in the same
// words before its start-up line: the journal at -p warning shows it.
TEST_F(StartupTest, LogsTheConfigurationsWarningsBeforeItsStartUpLine) {
  const std::string cfg = dir_.WriteFile("kestrel.yml", ValidConfig() + "  flush_intervall: 10s\n");
  auto env = BaseEnv();
  env["KESTREL__OUT_ENDPOINT"] = "ftp://kavo:s3cret-pw@127.0.0.1/status";
  env["KESTREL__TIMEOUT_IN_SECONDS"] = "0";
  auto p = Run({"-config", cfg}, env);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput("Started kestrel(", kTimeout)) << p->Output();
  ASSERT_TRUE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->Wait(kTimeout));
  const std::string out = p->Output();
  const std::size_t started = out.find("Started kestrel(");
  for (const char* warning :
       {R"x( level=warning msg="chainmonitoring.flush_intervall: unknown key, ignored (line 14)")x",
        R"x( level=warning msg="out_endpoint: unsupported protocol scheme \"ftp\": no document can be sent")x",
        R"x( level=warning msg="timeout_in_seconds: 0: the feeds are never reported offline")x"}) {
    SCOPED_TRACE(warning);
    const std::size_t at = out.find(warning);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_LT(at, started);
  }
  EXPECT_THAT(out, ::testing::Not(HasSubstr("s3cret-pw")));
}

TEST_F(StartupTest, ExitsWithoutRunningWhenItMustNot) {
  const std::string valid = dir_.WriteFile("kestrel.yml", ValidConfig());
  const std::string portZero = dir_.WriteFile("port0.yml", "service:\n  port: 0\nport_diag: 50001\n");
  const std::string noPort = dir_.WriteFile("noport.yml", "port_diag: 50001\n");
  const std::string missing = dir_.Path() + "/missing.yml";

  struct Case {
    const char* label;
    std::map<std::string, std::optional<std::string>> env;  // changes to BaseEnv; nullopt removes
    std::vector<std::string> args;
    int wantCode;
    std::vector<std::string> wantOutput;
  };
  const Case cases[] = {
      {"unserved type needs no configuration file",
       {{"KAVO_RSU_TSB_TYPE", "foo"}}, {"-config", missing}, 0,
       {"This service is not available for traintype FOO"}},
      {"unserved type never parses the flags", {{"KAVO_RSU_TSB_TYPE", ""}}, {"-bogus"}, 0,
       {"This service is not available for traintype"}},
      {"number is read before the gate", {{"KAVO_RSU_NR", std::nullopt}, {"KAVO_RSU_TSB_TYPE", "foo"}},
       {"-config", missing}, 1,
       {"level=fatal", "Failed to get rolling stock number", "error=\"environment variable not found: KAVO_RSU_NR\""}},
      {"missing TSB type", {{"KAVO_RSU_TSB_TYPE", std::nullopt}}, {"-config", valid}, 1,
       {"Cannot get rolling stock RSU tsb type", "error=\"environment variable not found: KAVO_RSU_TSB_TYPE\""}},
      {"PaaS takes the sub type", {{"PAAS_ENV", "true"}}, {"-config", valid}, 1,
       {"Cannot get rolling stock RSU sub type"}},
      {"service port 0", {}, {"-config", portZero}, 1, {"invalid configuration", "serivce port required"}},
      {"service port missing", {}, {"-config", noPort}, 1, {"invalid configuration"}},
      {"missing configuration file", {}, {"-config", missing}, 1, {"Cannot load configuration", "missing.yml"}},
      {"default configuration path", {}, {}, 1, {"Cannot load configuration", "/etc/kavo/kestrel.yml"}},
      {"unconvertible override", {{"KESTREL__PORT_DIAG", "diag"}}, {"-config", valid}, 1,
       {"Cannot load configuration", "port_diag"}},
      {"unknown flag", {}, {"-bogus"}, 2, {"flag provided but not defined: -bogus", "-config string"}},
      {"flag without value", {}, {"-config"}, 2, {"flag needs an argument: -config"}},
      {"help", {}, {"-h"}, 0, {"path to the configuration file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto env = BaseEnv();
    for (const auto& [name, value] : c.env) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    auto p = Run(c.args, env);
    ASSERT_TRUE(p);
    const auto status = p->Wait(kTimeout);
    ASSERT_TRUE(status.has_value()) << "still running; output:\n" << p->Output();
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, c.wantCode) << p->Output();
    for (const std::string& want : c.wantOutput) EXPECT_THAT(p->Output(), HasSubstr(want));
    EXPECT_THAT(p->Output(), ::testing::Not(HasSubstr("Started kestrel")));
  }
}

// Under a Type=notify unit an unserved train type is a clean end: READY=1
// with the reason as the status, and the exit only once systemd has taken
// them in (the barrier), so that systemd never sees an exit before READY=1.
TEST_F(StartupTest, UnservedTrainTypeTellsSystemdItsReasonBeforeItEnds) {
  testing::NotifySocket systemd;
  ASSERT_TRUE(systemd.Bound());
  auto env = BaseEnv();
  env["KAVO_RSU_TSB_TYPE"] = "foo";
  env["NOTIFY_SOCKET"] = systemd.Address();
  auto p = Run({}, env);
  ASSERT_TRUE(p);
  EXPECT_EQ(systemd.Next(), "READY=1\nSTATUS=This service is not available for traintype FOO");
  EXPECT_EQ(systemd.Next(), "BARRIER=1");
  const auto status = p->Wait(kTimeout);
  ASSERT_TRUE(status.has_value()) << "still running; output:\n" << p->Output();
  EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
  EXPECT_EQ(status->code, 0) << p->Output();
  EXPECT_THAT(p->Output(), HasSubstr("This service is not available for traintype FOO"));
}

}  // namespace
}  // namespace kestrel::e2e
