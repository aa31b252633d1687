// The built kestrel binary's operator commands, -version, -check-config and
// -h, in an environment without any identity variable: they answer, start
// nothing, and leave every other command line to the usual start-up order.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kTimeout = 30s;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class OperatorCommandsTest : public ::testing::Test {
 protected:
  // No KAVO_ variable at all: only what a sanitized child needs.
  Outcome Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {}) {
    auto env = SanitizerEnvironment();
    env.insert(extraEnv.begin(), extraEnv.end());
    auto p = Process::Start({.program = KESTREL_BINARY, .args = args, .env = env, .workingDirectory = dir_.Path()});
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    if (!p) return {};
    const auto status = (*p)->Wait(kTimeout);
    EXPECT_TRUE(status && status->exited) << "did not exit by itself; output:\n" << (*p)->Output();
    return {status && status->exited ? status->code : -1, (*p)->Stdout(), (*p)->Stderr()};
  }

  // A complete configuration whose endpoint carries a password, and a log
  // file and spool directory that a start would write to.
  std::string GoodConfig() const {
    return fmt::format(
        "service:\n  port: 8080\nport_diag: 50001\nport_swv: 50002\ntimeout_in_seconds: 10\n"
        "hold_down_in_seconds: 0\nout_endpoint: http://kavo:s3cret-pw@127.0.0.1:8090/status\n"
        "logging:\n  stdout_level: info\n  log_files:\n    - filename: {0}/log/kestrel.log\n"
        "      level_filter: debug\n"
        "chainmonitoring:\n  service: kestrel\n  spool_directory: {0}/spool\n  flush_interval: 2s\n",
        dir_.Path());
  }

  TempDir dir_;
};

TEST_F(OperatorCommandsTest, VersionNamesReleaseCommitAndBuildDate) {
  for (const char* flag : {"-version", "--version"}) {
    SCOPED_TRACE(flag);
    const Outcome o = Run({flag});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, StartsWith("kestrel 0.1.0+"));
    EXPECT_THAT(o.out, AllOf(HasSubstr("\ncommit "), HasSubstr("\nbuilt 20")));
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(OperatorCommandsTest, HelpNamesEveryFlag) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    const Outcome o = Run({flag});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, AllOf(HasSubstr("-config string"), HasSubstr("/etc/kavo/kestrel.yml"),
                             HasSubstr("-check-config"), HasSubstr("-version")));
  }
}

TEST_F(OperatorCommandsTest, CheckConfigPrintsTheEffectiveConfigurationMasked) {
  const std::string cfg = dir_.WriteFile("kestrel.yml", GoodConfig());
  // Both orders of the flags, and an override from the environment.
  for (const auto& args : {std::vector<std::string>{"-config", cfg, "-check-config"},
                           std::vector<std::string>{"--check-config", "--config=" + cfg}}) {
    SCOPED_TRACE(args.front());
    const Outcome o = Run(args, {{"KESTREL__SERVICE__PORT", "9191"}});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, AllOf(HasSubstr("service:\n  port: 9191\n"), HasSubstr("\nport_diag: 50001\n"),
                             HasSubstr("\nout_endpoint: http://kavo:xxxxx@127.0.0.1:8090/status\n"),
                             HasSubstr("    - filename: " + dir_.Path() + "/log/kestrel.log\n"),
                             HasSubstr("      level_filter: debug\n"), HasSubstr("  flush_interval: 2s\n")));
    EXPECT_THAT(o.out + o.err, Not(HasSubstr("s3cret-pw")));
    EXPECT_EQ(o.err, "");
  }
  // Nothing was started: no log file, no spool files.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/log"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/spool"));
}

TEST_F(OperatorCommandsTest, CheckConfigReportsEveryProblem) {
  const std::string bad = dir_.WriteFile(
      "bad.yml",
      "service:\n  port: 0\nport_diag: 50001\nport_swv: 50001\ntimeout_in_seconds: 0\n"
      "out_endpoint: ftp://kavo:s3cret-pw@127.0.0.1/status\nlogging:\n  stdout_level: loud\n"
      "  stdout_formatter: xml\n  log_files:\n    - level_filter: chatty\n");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"every key at fault",
       {"-check-config", "-config", bad},
       {},
       {"service.port: serivce port required", "port_swv: 50001 is also port_diag",
        "timeout_in_seconds: 0: the feeds are never reported offline", "out_endpoint: unsupported protocol scheme \"ftp\"",
        "logging.stdout_level: \"loud\" is not a level", "logging.stdout_formatter: \"xml\" is neither",
        "logging.log_files[0].filename: missing", "logging.log_files[0].level_filter: \"chatty\" is not a level",
        "chainmonitoring: section missing", "9 problems"}},
      {"ports out of range from the environment",
       {"-check-config", "-config", dir_.WriteFile("good.yml", GoodConfig())},
       {{"KESTREL__PORT_DIAG", "70000"}, {"KESTREL__SERVICE__PORT", "65536"}},
       {"port_diag: 70000 is not a port", "service.port: 65536 is not a port", "2 problems"}},
      {"unconvertible override",
       {"-check-config", "-config", dir_.Path() + "/good.yml"},
       {{"KESTREL__PORT_SWV", "swv"}},
       {"cannot load configuration", "port_swv"}},
      {"missing file", {"-check-config", "-config", dir_.Path() + "/missing.yml"}, {},
       {"cannot load configuration", "missing.yml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome o = Run(c.args, c.env);
    EXPECT_EQ(o.code, 1) << o.out;
    for (const std::string& problem : c.problems) EXPECT_THAT(o.err, HasSubstr(problem));
    EXPECT_EQ(o.out, "") << "no configuration is printed when it has problems";
    EXPECT_THAT(o.err, Not(HasSubstr("s3cret-pw")));
  }
}

// A command makes the whole command line count up to -h, which ends the
// reading; without a command, the service's own start-up order decides (here:
// the missing identity comes first).
TEST_F(OperatorCommandsTest, CommandLineRules) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int wantCode;
    std::string wantText;  // on standard output (the usage asked for) or standard error
  };
  const Case cases[] = {
      {"unknown flag beside a command", {"-version", "-bogus"}, 2, "flag provided but not defined: -bogus"},
      {"unknown flag after -h", {"-h", "-bogus"}, 0, "-config string"},
      {"flag without its value after --help", {"-version", "--help", "-config"}, 0, "-config string"},
      {"bad flag syntax after --h", {"--h", "-version=1"}, 0, "-config string"},
      {"unknown flag before -h", {"-bogus", "-h"}, 2, "flag provided but not defined: -bogus"},
      {"command with a missing value", {"-check-config", "-config"}, 2, "flag needs an argument: -config"},
      {"command with a value", {"-version=1"}, 2, "bad flag syntax: -version=1"},
      {"command after a non-flag is an argument", {"run", "-version"}, 1, "Failed to get rolling stock number"},
      {"command after -- is an argument", {"--", "-check-config"}, 1, "Failed to get rolling stock number"},
      {"command as the value of -config", {"-config", "-version"}, 1, "Failed to get rolling stock number"},
      {"unknown flag alone waits for the start-up", {"-bogus"}, 1, "Failed to get rolling stock number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.wantCode) << o.out << o.err;
    EXPECT_THAT(c.wantCode == 0 ? o.out : o.out + o.err, HasSubstr(c.wantText));
  }
}

}  // namespace
}  // namespace kestrel::e2e
