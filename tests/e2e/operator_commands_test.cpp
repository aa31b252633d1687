// The built kestrel binary's operator commands, -version, -check-config and
// -h, in an environment without any identity variable: they answer, start
// nothing, and leave every other command line to the usual start-up order.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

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
  // The check binds the ports as a start would: they are free ones.
  std::string GoodConfig() const {
    return fmt::format(
        "service:\n  port: {1}\nport_diag: {2}\nport_swv: {3}\ntimeout_in_seconds: 10\n"
        "hold_down_in_seconds: 0\nout_endpoint: http://kavo:s3cret-pw@127.0.0.1:8090/status\n"
        "logging:\n  stdout_level: info\n  log_files:\n    - filename: {0}/log/kestrel.log\n"
        "      level_filter: debug\n"
        "chainmonitoring:\n  service: kestrel\n  spool_directory: {0}/spool\n  flush_interval: 2s\n",
        dir_.Path(), healthPort_, diagPort_, swvPort_);
  }

  TempDir dir_;
  const int healthPort_ = FreePort(SOCK_STREAM);
  const int diagPort_ = FreePort(SOCK_DGRAM);
  const int swvPort_ = FreePort(SOCK_DGRAM);
};

TEST_F(OperatorCommandsTest, VersionNamesReleaseCommitAndBuildDate) {
  for (const char* flag : {"-version", "--version"}) {
    SCOPED_TRACE(flag);
    const Outcome o = Run({flag});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, StartsWith("kestrel 0.2.0+"));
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
  std::filesystem::create_directory(dir_.Path() + "/spool");
  // Both orders of the flags, and overrides from the environment.
  for (const auto& args : {std::vector<std::string>{"-config", cfg, "-check-config"},
                           std::vector<std::string>{"--check-config", "--config=" + cfg}}) {
    SCOPED_TRACE(args.front());
    const Outcome o = Run(args, {{"KESTREL__SERVICE__PORT", "9191"}, {"KESTREL__SERVICE__ADDRESS", "127.0.0.1"}});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, AllOf(HasSubstr("service:\n  port: 9191\n  address: 127.0.0.1\n"),
                             HasSubstr(fmt::format("\nport_diag: {}\n", diagPort_)),
                             HasSubstr("\nout_endpoint: http://kavo:xxxxx@127.0.0.1:8090/status\n"),
                             HasSubstr("    - filename: " + dir_.Path() + "/log/kestrel.log\n"),
                             HasSubstr("      level_filter: debug\n"), HasSubstr("  flush_interval: 2s\n")));
    // The defaults a start applies, marked.
    EXPECT_THAT(o.out, AllOf(HasSubstr("  stdout_formatter: text  # default\n"),
                             HasSubstr("      size_limit_in_mb: 5  # default\n"),
                             HasSubstr("  spool_file_name: kestrel  # default\n"),
                             HasSubstr("  aggregation_interval: 1m0s  # default\n")));
    EXPECT_THAT(o.out + o.err, Not(HasSubstr("s3cret-pw")));
    EXPECT_EQ(o.err, "");
  }
  // Nothing was started: no log file, no spool files.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/log"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path() + "/spool"));
}

// Exit status 1 only for what stops a start, with the start's own texts;
// what a start takes is a warning on standard error, with status 0 and the
// effective configuration on standard output.
TEST_F(OperatorCommandsTest, CheckConfigFailsOnlyForWhatStopsAStart) {
  std::filesystem::create_directory(dir_.Path() + "/spool");
  const std::string good = dir_.WriteFile("good.yml", GoodConfig());
  const std::string misspelt = dir_.WriteFile(
      "misspelt.yml",
      fmt::format("service:\n"                      // 1
                  "  port: {1}\n"                   // 2
                  "port_diag: {2}\n"                // 3
                  "port_swv: {3}\n"                 // 4
                  "timeout_in_seconds: 10\n"        // 5
                  "out_endpoint: http://127.0.0.1:8090/status\n"  // 6
                  "logging:\n"                      // 7
                  "  stdout_level: info\n"          // 8
                  "  log_files:\n"                  // 9
                  "    - filename: {0}/kestrel.log\n"  // 10
                  "      levle_filter: debug\n"     // 11
                  "chainmonitoring:\n"              // 12
                  "  service: kestrel\n"            // 13
                  "  spool_directory: {0}/spool\n"  // 14
                  "  flush_intervall: 10s\n",       // 15
                  dir_.Path(), healthPort_, diagPort_, swvPort_));
  struct Case {
    const char* label;
    std::string file;
    std::map<std::string, std::string> env;
    int wantCode;
    std::vector<std::string> wantErr;
    std::vector<std::string> wantOut = {};
  };
  const std::string stop = "kestrel would not start:\n";
  const Case cases[] = {
      {"service port 0", good, {{"KESTREL__SERVICE__PORT", "0"}}, 1,
       {"1 problem: " + stop, "  service.port: invalid configuration: serivce port required\n"}},
      {"address with a port", good, {{"KESTREL__SERVICE__ADDRESS", "127.0.0.1:80"}}, 1,
       {"service.address: invalid configuration: service address \"127.0.0.1:80\" is neither"}},
      {"no chainmonitoring section", dir_.WriteFile("nocm.yml", "service:\n  port: 8080\n"), {}, 1,
       {"chainmonitoring: cannot configure chain monitoring: config cannot be nil"}},
      {"UDP port out of range", good, {{"KESTREL__PORT_DIAG", "70000"}}, 1,
       {"port_diag: Failed to setup UDP listener on diag port: address 0.0.0.0:70000: invalid port"}},
      {"both feeds on one port", good, {{"KESTREL__PORT_SWV", std::to_string(diagPort_)}}, 1,
       {fmt::format("port_swv: Failed to setup UDP listener on swv port: bind: Address already in use "
                    "(port_diag is {} too)",
                    diagPort_)}},
      {"unconvertible override", good, {{"KESTREL__PORT_SWV", "swv"}}, 1, {"Cannot load configuration: ", "port_swv"}},
      {"missing file", dir_.Path() + "/missing.yml", {}, 1, {"Cannot load configuration: ", "missing.yml"}},
      {"not YAML", dir_.WriteFile("broken.yml", "service: [\n"), {}, 1, {"Cannot load configuration: ", "line"}},

      {"time-out 0", good, {{"KESTREL__TIMEOUT_IN_SECONDS", "0"}}, 0,
       {"1 warning:\n  timeout_in_seconds: 0: the feeds are never reported offline\n"}, {"\ntimeout_in_seconds: 0\n"}},
      {"UDP port 0", good, {{"KESTREL__PORT_SWV", "0"}}, 0,
       {"port_swv: 0: a port of the system's choice, which the NVR cannot know"}},
      {"no endpoint", good, {{"KESTREL__OUT_ENDPOINT", ""}}, 0, {"out_endpoint: missing: no document can be sent"}},
      {"an endpoint the sender cannot use", good, {{"KESTREL__OUT_ENDPOINT", "ftp://kavo:s3cret-pw@127.0.0.1/s"}}, 0,
       {"out_endpoint: unsupported protocol scheme \"ftp\": no document can be sent"}},
      {"https without verification", good,
       {{"KESTREL__OUT_ENDPOINT", "https://127.0.0.1:9/s"}, {"KESTREL__OUT_TLS__INSECURE_SKIP_VERIFY", "true"}}, 0,
       {"  out_tls.insecure_skip_verify: true: the receiver's certificate and name are not checked: anyone on the "
        "train's network can pose as it\n"},
       {"\nout_tls:\n  ca_file: \"\"  # the system's CA store\n"}},
      {"https with a CA file that is not there", good,
       {{"KESTREL__OUT_ENDPOINT", "https://127.0.0.1:9/s"}, {"KESTREL__OUT_TLS__CA_FILE", "/nonexistent/ca.pem"}}, 1,
       {"1 problem: " + stop, "  out_tls.ca_file: /nonexistent/ca.pem: No such file or directory\n"}},
      {"a password over http to another computer", good,
       {{"KESTREL__OUT_ENDPOINT", "http://kavo:s3cret-pw@10.255.255.1:8090/s"}}, 0,
       {"  out_endpoint: the password for 10.255.255.1:8090 is sent in the clear; use https\n"}},
      {"an endpoint that is not a URL", good, {{"KESTREL__OUT_ENDPOINT", "http://kavo:s3cret-pw@exa mple.com/"}}, 0,
       {"out_endpoint: ", ": no document can be sent"}, {"\nout_endpoint: xxxxx  # not a URL, not shown\n"}},
      {"health port beyond 65535", good, {{"KESTREL__SERVICE__PORT", "65536"}}, 0,
       {"service.port: 65536 is not a port (1 to 65535): the health server does not serve"}},
      {"level that does not parse", good, {{"KESTREL__LOGGING__STDOUT_LEVEL", "loud"}}, 0,
       {"logging.stdout_level: \"loud\" is not a level"}, {"  stdout_level: error  # default\n"}},
      {"misspelt keys, with their lines", misspelt, {{"KESTREL__SERVICE__ADRESS", "::1"}}, 0,
       {"3 warnings:\n",
        "  logging.log_files[0].levle_filter: unknown key, ignored (line 11)\n"
        "  chainmonitoring.flush_intervall: unknown key, ignored (line 15)\n"
        "  service.adress: unknown key, ignored (set by KESTREL__SERVICE__ADRESS)\n"},
       {"      level_filter: info  # default\n", "  flush_interval: 5s  # default\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome o = Run({"-check-config", "-config", c.file}, c.env);
    EXPECT_EQ(o.code, c.wantCode) << o.err;
    for (const std::string& want : c.wantErr) EXPECT_THAT(o.err, HasSubstr(want));
    if (c.wantCode == 0) {
      EXPECT_THAT(o.err, Not(HasSubstr("would not start")));
      EXPECT_THAT(o.out, HasSubstr("# " + c.file + " with the KESTREL__ variables and the defaults in force\n"));
    } else {
      EXPECT_EQ(o.out, "") << "no configuration is printed when a start would fail";
    }
    for (const std::string& want : c.wantOut) EXPECT_THAT(o.out, HasSubstr(want));
    EXPECT_THAT(o.out + o.err, Not(HasSubstr("s3cret-pw")));
  }
}

// The check binds the feeds' ports and the health address as a start would.
// A port another process holds stops a start: the check fails with the
// start's text and names the holder. The health server's failure does not
// stop a start: a warning. Ports a running kestrel holds are what an
// operator sees on a live system: warnings naming it.
TEST_F(OperatorCommandsTest, CheckConfigTriesThePortsAsAStartWould) {
  std::filesystem::create_directory(dir_.Path() + "/spool");
  const std::string good = dir_.WriteFile("good.yml", GoodConfig());
  {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(diagPort_));
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    addr.sin_port = htons(static_cast<uint16_t>(healthPort_));
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(tcp, 1), 0);
    const Outcome o = Run({"-check-config", "-config", good});
    ::close(udp);
    ::close(tcp);
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr("port_diag: Failed to setup UDP listener on diag port: bind: Address already in use "
                                 "(in use by "));
    EXPECT_THAT(o.err, HasSubstr(fmt::format(", pid {})\n", ::getpid())));
    EXPECT_THAT(o.err, HasSubstr(fmt::format("service.port: http server stopped unexpectedly: listen tcp :{}: bind: "
                                             "Address already in use",
                                             healthPort_)));
    EXPECT_THAT(o.err, Not(HasSubstr("port_swv")));
    EXPECT_EQ(o.out, "");
  }
  {
    const Outcome o = Run({"-check-config", "-config", good}, {{"KESTREL__SERVICE__ADDRESS", "192.0.2.1"}});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr(fmt::format("service.address: http server stopped unexpectedly: listen tcp "
                                             "192.0.2.1:{}: bind: Cannot assign requested address: kestrel runs "
                                             "without health endpoints",
                                             healthPort_)));
  }
  {
    auto env = SanitizerEnvironment();
    env.insert({{"KAVO_RSU_NR", "2401"}, {"KAVO_RSU_TSB_TYPE", "ZURID4"}});
    auto running = Process::Start({.program = KESTREL_BINARY, .args = {"-config", good}, .env = env,
                                   .workingDirectory = dir_.Path()});
    ASSERT_TRUE(running.has_value()) << running.error().Text();
    ASSERT_TRUE((*running)->WaitForOutput("Started kestrel", kTimeout)) << (*running)->Output();
    const Outcome o = Run({"-check-config", "-config", good});
    (*running)->Signal(SIGTERM);
    EXPECT_TRUE((*running)->Wait(kTimeout));
    EXPECT_EQ(o.code, 0) << o.err;
    const pid_t pid = (*running)->Pid();
    EXPECT_THAT(o.err, AllOf(HasSubstr(fmt::format("port_diag: port {} is in use by a running kestrel (pid {})",
                                                   diagPort_, pid)),
                             HasSubstr(fmt::format("port_swv: port {} is in use by a running kestrel (pid {})",
                                                   swvPort_, pid)),
                             HasSubstr(fmt::format("service.port: port {} is in use by a running kestrel (pid {})",
                                                   healthPort_, pid))));
  }
}

// kestrel-check-config names the variables the unit's Environment= lines
// set: a password among them is readable by every user.
TEST_F(OperatorCommandsTest, CheckConfigWarnsOfAPasswordInTheUnitsEnvironment) {
  std::filesystem::create_directory(dir_.Path() + "/spool");
  const std::string good = dir_.WriteFile("good.yml", GoodConfig());
  const std::string warning = "out_endpoint: its password is set by KESTREL__OUT_ENDPOINT in an Environment= line";
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    bool warned;
  };
  const Case cases[] = {
      {"set there", {{"KESTREL_CHECK_UNIT_ENVIRONMENT", "TMPDIR KESTREL__OUT_ENDPOINT"},
                     {"KESTREL__OUT_ENDPOINT", "http://fleet:S3cretPW@127.0.0.1:8090/s"}}, true},
      {"set there without a password", {{"KESTREL_CHECK_UNIT_ENVIRONMENT", "KESTREL__OUT_ENDPOINT"},
                                         {"KESTREL__OUT_ENDPOINT", "http://127.0.0.1:8090/s"}}, false},
      {"other variables set there", {{"KESTREL_CHECK_UNIT_ENVIRONMENT", "TMPDIR KESTREL__OUT_ENDPOINTS"}}, false},
      {"not run for a unit", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto env = c.env;
    env["KESTREL_CHECK_UNIT"] = "kestrel.service";
    const Outcome o = Run({"-check-config", "-config", good}, env);
    EXPECT_EQ(o.code, 0) << o.err;
    if (c.warned) {
      EXPECT_THAT(o.err, HasSubstr(warning + " of kestrel.service"));
    } else {
      EXPECT_THAT(o.err, Not(HasSubstr(warning)));
    }
    EXPECT_THAT(o.out + o.err, AllOf(Not(HasSubstr("S3cretPW")), Not(HasSubstr("s3cret-pw"))));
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
