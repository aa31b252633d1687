/*
 * Checks a service configuration in three steps: what validation rejects, what the loader makes of
 * a YAML text and the environment, and how whole seconds become durations. The load tests pass
 * their YAML through an in-memory file system, so they need no file on disk. Environment overrides
 * must be set before the load, because they take effect while the record is being filled. A failed
 * load shows in the Result and a rejected setting in what Validate returns, so the two are checked
 * apart.
 */
#include "service/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "config/loader.h"
#include "support/scoped_env.h"

namespace kestrel::service {
namespace {

using namespace std::chrono_literals;

// What a start cannot go on with: no port, or an address that is neither
// empty, an IP literal nor a host name.
TEST(ConfigValidateTest, PortAndAddressAreChecked) {
  struct Case {
    const char* label;
    int64_t port;
    std::string address;
    // The whole expected text; it is empty for a configuration that passes.
    std::string wantError;
  };
  const Case cases[] = {
      {"missing", 0, "", "serivce port required"},
      {"negative", -1, "127.0.0.1", "serivce port required"},
      {"lowest", 1, "", ""},
      {"usual", 8080, "", ""},
      {"IPv4", 8080, "127.0.0.1", ""},
      {"IPv6", 8080, "::1", ""},
      {"host name", 8080, "localhost", ""},
      {"fully qualified name", 8080, "health.train-7.example.", ""},
      {"with a port", 8080, "127.0.0.1:8080", "service address \"127.0.0.1:8080\" is neither an IP address nor a host name"},
      {"bracketed IPv6", 8080, "[::1]", "service address \"[::1]\" is neither an IP address nor a host name"},
      {"mistyped IPv4", 8080, "10.0.0.256", "service address \"10.0.0.256\" is neither an IP address nor a host name"},
      {"a space", 8080, "local host", "service address \"local host\" is neither an IP address nor a host name"},
      {"a URL", 8080, "http://localhost", "service address \"http://localhost\" is neither an IP address nor a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Config cfg;
    cfg.Service.Port = c.port;
    cfg.Service.Address = c.address;
    EXPECT_EQ(cfg.Validate().Text(), c.wantError);
  }
}

class MemoryFileSystem : public config::FileSystem {
 public:
  explicit MemoryFileSystem(std::string content) : content_(std::move(content)) {}
  // Ignores the path: whatever name the loader asks for, it gets the same content, and the read
  // cannot fail.
  Result<std::string> ReadFile(const std::string&) const override { return content_; }

 private:
  std::string content_;
};

// Loads the service record the way the entry does, from `yaml`.
Result<Config> LoadService(const std::string& yaml) {
  MemoryFileSystem fs(yaml);
  // A loader error goes to the caller unchanged. This helper does not call Validate, so a test
  // that wants the settings checked has to do so itself.
  return config::LoadMultiple<Config>("kestrel", &fs, {"kestrel.yml"}, config::EnvMapping{});
}

// GoogleTest builds a new fixture object for each test, so env_ is not shared between tests.
class ServiceConfigLoadTest : public ::testing::Test {
 protected:
  testing::ScopedEnv env_;
};

TEST_F(ServiceConfigLoadTest, CompleteFileFillsEverySection) {
  const auto cfg = LoadService(R"(
service:
  port: 8080
port_diag: 50001
port_swv: 50002
timeout_in_seconds: 10
hold_down_in_seconds: 2
out_endpoint: http://127.0.0.1:8090/status
logging:
  stdout_level: info
  disable_stdout: false
  stdout_formatter: json
  log_files:
    - filename: /var/log/kestrel/kestrel.log
      level_filter: debug
      size_limit_in_mb: 10
    - filename: /var/log/kestrel/errors.log
chainmonitoring:
  service: kestrel
  spool_directory: /tmp/spool
  spool_file_name: kestrel_spool
  flush_interval: 5s
  aggregation_interval: 1m
  is_disabled: true
)");
  // Stops the test after a failed load, since the checks below dereference cfg.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_FALSE(cfg->Validate());
  EXPECT_EQ(cfg->Service.Port, 8080);
  EXPECT_EQ(cfg->NvrDiagPort, 50001);
  EXPECT_EQ(cfg->NvrSwvPort, 50002);
  EXPECT_EQ(cfg->Timeout, 10);
  EXPECT_EQ(cfg->HoldDown, 2);
  EXPECT_EQ(cfg->Endpoint, "http://127.0.0.1:8090/status");

  const logging::Config& log = cfg->Logging;
  EXPECT_EQ(log.StdoutLevel, "info");
  EXPECT_EQ(log.StdoutFormatter, "json");
  ASSERT_EQ(log.LogFiles.size(), 2u);
  EXPECT_EQ(log.LogFiles[0].Filename, "/var/log/kestrel/kestrel.log");
  EXPECT_EQ(log.LogFiles[0].LevelFilter, "debug");
  EXPECT_EQ(log.LogFiles[0].SizeLimit, 10);
  // The second log file gives no filter and no limit. Absent keys stay nullopt instead of turning
  // into an empty string or 0, so "not given" can be told from a value.
  EXPECT_EQ(log.LogFiles[1].LevelFilter, std::nullopt);
  EXPECT_EQ(log.LogFiles[1].SizeLimit, std::nullopt);

  ASSERT_TRUE(cfg->ChainMonitoring.has_value());
  const chainmonitoring::Config& cm = *cfg->ChainMonitoring;
  EXPECT_EQ(cm.Service, "kestrel");
  EXPECT_EQ(cm.SpoolDirectory, "/tmp/spool");
  EXPECT_EQ(cm.SpoolFileName, "kestrel_spool");
  EXPECT_EQ(cm.FlushInterval, 5s);
  EXPECT_EQ(cm.AggregationInterval, 1min);
  EXPECT_TRUE(cm.IsDisabled);
}

TEST_F(ServiceConfigLoadTest, PortAloneLeavesEverythingElseEmpty) {
  // The port comes once as a YAML number and once as a quoted string; both must load as the number
  // 8080.
  for (const char* yaml : {"service:\n  port: 8080\n", "service:\n  port: \"8080\"\n"}) {
    SCOPED_TRACE(yaml);
    const auto cfg = LoadService(yaml);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_FALSE(cfg->Validate());
    EXPECT_EQ(cfg->Service.Port, 8080);
    EXPECT_EQ(cfg->NvrDiagPort, 0);
    EXPECT_EQ(cfg->NvrSwvPort, 0);
    EXPECT_EQ(cfg->Timeout, 0);
    EXPECT_EQ(cfg->HoldDown, 0);
    EXPECT_EQ(cfg->Endpoint, "");
    // An absent section leaves the optional empty, whereas absent numbers read 0 and the absent
    // endpoint reads as empty text.
    EXPECT_FALSE(cfg->ChainMonitoring.has_value());
    EXPECT_TRUE(cfg->Logging.LogFiles.empty());
  }
}

TEST_F(ServiceConfigLoadTest, EnvironmentOverrides) {
  // Two underscores part the levels of a key, and a single one belongs to the key's name:
  // KESTREL__SERVICE__PORT reaches service.port, KESTREL__PORT_DIAG reaches port_diag.
  env_.Set("KESTREL__SERVICE__PORT", "9090")
      .Set("kestrel__port_swv", "1")
      .Set("KESTREL__PORT_DIAG", "0x1F90")
      .Set("KESTREL__CHAINMONITORING__FLUSH_INTERVAL", "1m30s")
      .Set("KESTREL__LOGGING__STDOUT_LEVEL", "debug");
  const auto cfg = LoadService("service:\n  port: 8080\nport_swv: 50002\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Service.Port, 9090);
  EXPECT_EQ(cfg->NvrSwvPort, 50002) << "a lower-case name is not an override";
  // Hexadecimal is accepted: 0x1F90 is 4096 + 15 * 256 + 9 * 16 = 8080.
  EXPECT_EQ(cfg->NvrDiagPort, 8080);
  // The YAML has no chainmonitoring key; one variable below it is enough to bring the section into
  // being.
  ASSERT_TRUE(cfg->ChainMonitoring.has_value());
  EXPECT_EQ(cfg->ChainMonitoring->FlushInterval, 90s);
  EXPECT_EQ(cfg->Logging.StdoutLevel, "debug");
}

TEST_F(ServiceConfigLoadTest, LettersInAPortFailNamingTheKey) {
  env_.Set("KESTREL__PORT_DIAG", "diag");
  const auto cfg = LoadService("service:\n  port: 8080\n");
  ASSERT_FALSE(cfg.has_value());
  // HasSubstr minds case, so the variable's name, KESTREL__PORT_DIAG, would not satisfy it; the
  // message must hold the key as the file spells it.
  EXPECT_THAT(cfg.error().Text(), ::testing::HasSubstr("port_diag"));
}

// Seconds from the file become durations without wrapping around: a time-out
// of 300 years is "never", not a negative span that fires at once.
TEST(ServiceConfigTest, SpansInSecondsSaturateInsteadOfOverflowing) {
  using std::chrono::nanoseconds;
  // A signed 64-bit count of nanoseconds ends at about 9'223'372'036.85 s. So 9'223'372'036 s
  // still converts exactly, one second more gives the maximum, and -9'223'372'037 s gives the
  // minimum.
  const struct {
    int64_t seconds;
    nanoseconds span;
  } cases[] = {
      {0, nanoseconds(0)},
      {2, std::chrono::seconds(2)},
      {-1, std::chrono::seconds(-1)},
      {9'223'372'036, std::chrono::seconds(9'223'372'036)},
      {9'223'372'037, nanoseconds::max()},
      {std::numeric_limits<int64_t>::max(), nanoseconds::max()},
      {-9'223'372'037, nanoseconds::min()},
      {std::numeric_limits<int64_t>::min(), nanoseconds::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    Config cfg;
    cfg.Timeout = c.seconds;
    cfg.HoldDown = c.seconds;
    EXPECT_EQ(cfg.TimeoutSpan(), c.span);
    EXPECT_EQ(cfg.HoldDownSpan(), c.span);
  }
}

}  // namespace
}  // namespace kestrel::service
