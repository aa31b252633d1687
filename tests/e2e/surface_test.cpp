// What the built binary shows around the main road: the health endpoints,
// its log lines in both layouts and in a log file, the order of the stop
// messages on SIGTERM, and the start-up failures that need a running network
// (ports in use, the chain-monitoring section).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/kestrel_run.h"
#include "support/notify_socket.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A socket that holds 0.0.0.0:`port` (listening, for TCP) until destroyed.
class PortHolder {
 public:
  PortHolder(int type, int port) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool Held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

void ExpectCleanExit(KestrelRun& k) {
  const auto status = k.Stop();
  ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM; output:\n" << k.Proc().Output();
  EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
  EXPECT_EQ(status->code, 0) << k.Proc().Output();
}

TEST(HealthTest, AnswersTheProbesOfARunningService) {
  KestrelRun k;
  ASSERT_TRUE(k.Start());
  // Readiness is set just after the start-up line is written.
  ASSERT_TRUE(Eventually([&] { return k.Http("GET", "/readyz").status == 200; })) << k.Proc().Output();
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
    const char* header;  // a header the answer must carry, with its value
    const char* value;
  };
  const Case cases[] = {
      {"GET", "/livez", 200, "", nullptr, nullptr},
      {"GET", "/readyz", 200, "", nullptr, nullptr},
      {"GET", "/infoz", 200, R"({"service_name":"kestrel","readiness_conditions":{"service":true}})", "content-type",
       "application/json"},
      {"GET", "/metrics/", 404, "404 page not found\n", nullptr, nullptr},
      {"POST", "/metrics", 405, "", "allow", "GET"},
      {"GET", "/livez/", 404, "404 page not found\n", nullptr, nullptr},
      {"POST", "/livez", 405, "", "allow", "GET"},
      {"PUT", "/readyz", 405, "", "allow", "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    const HttpAnswer got = k.Http(c.method, c.target);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.body, c.body);
    if (c.header != nullptr) {
      ASSERT_TRUE(got.headers.contains(c.header));
      EXPECT_THAT(got.headers.at(c.header), HasSubstr(c.value));
    }
  }
  ExpectCleanExit(k);
}

// True when a TCP connection to `address`:`port` is accepted.
bool Connects(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// service.address keeps the health server off the other interfaces: bound to
// 127.0.0.1 it refuses a connection to 127.0.0.2 (loopback too), which it
// takes when it listens on all of them.
TEST(HealthTest, ServiceAddressIsTheOnlyAddressListenedOn) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::string startLine;  // {} is the port
    bool otherAddressConnects;
  };
  const Case cases[] = {
      {"all interfaces", {}, "HTTP interface starting on :{}\"", true},
      {"loopback only", {{"KESTREL__SERVICE__ADDRESS", "127.0.0.1"}}, "HTTP interface starting on 127.0.0.1:{}\"",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KestrelRun k({.env = c.env});
    ASSERT_TRUE(k.Start());
    ASSERT_TRUE(Eventually([&] { return k.Http("GET", "/livez").status == 200; })) << k.Proc().Output();
    EXPECT_EQ(Connects("127.0.0.2", k.HttpPort()), c.otherAddressConnects);
    EXPECT_THAT(k.Proc().Output(), HasSubstr(fmt::vformat(c.startLine, fmt::make_format_args(k.HttpPort()))));
    ExpectCleanExit(k);
  }
}

// The millisecond timestamp of every line after logging set-up, in local
// time: "Z" for UTC, else the offset.
bool IsLineTime(std::string_view ts) {
  if (FitsShape(ts, "9999-99-99T99:99:99.999Z")) return true;
  return FitsShape(ts, "9999-99-99T99:99:99.999+99:99") || FitsShape(ts, "9999-99-99T99:99:99.999-99:99");
}

// Checks one JSON log line and returns it parsed (null when it is not JSON).
nlohmann::ordered_json ParseJsonLine(const std::string& line) {
  const auto entry = nlohmann::ordered_json::parse(line, nullptr, false);
  EXPECT_TRUE(entry.is_object()) << line;
  if (!entry.is_object()) return nullptr;
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "members out of order: " << line;
  EXPECT_TRUE(entry.contains("message")) << line;
  EXPECT_TRUE(entry.contains("level")) << line;
  EXPECT_TRUE(entry.contains("@timestamp") && IsLineTime(entry["@timestamp"].get<std::string>()))
      << line;
  return entry;
}

// The first entry whose message is `message` (or begins with it, when
// `prefix`), or null.
nlohmann::ordered_json FindEntry(const std::vector<nlohmann::ordered_json>& entries, std::string_view message,
                                 bool prefix = true) {
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    const std::string text = e.value("message", "");
    if (prefix ? text.starts_with(message) : text == message) return e;
  }
  return nullptr;
}

TEST(LogTest, StdoutInBothLayoutsAndADebugLogFile) {
  for (const char* layout : {"text", "json"}) {
    SCOPED_TRACE(layout);
    // A silent feed with an unreachable receiver gives an error line with
    // an "error" field within a second.
    KestrelRun k({.timeoutSeconds = 1, .stdoutFormatter = layout, .logFileLevel = "debug", .receiver = false});
    ASSERT_TRUE(k.Start());
    ASSERT_TRUE(k.Proc().WaitForOutput("Failed to send content", kWait)) << k.Proc().Output();
    ExpectCleanExit(k);
    const std::string failed = "Failed to send content to " + k.EndpointUrl();

    const std::vector<std::string> lines = k.StdoutLines();
    ASSERT_FALSE(lines.empty());
    if (std::string_view(layout) == "text") {
      // time="<timestamp>" level=<level> then the message and fields.
      for (const std::string& line : lines) {
        const std::size_t close = line.find('"', 6);
        ASSERT_TRUE(line.starts_with("time=\"") && close != line.npos) << line;
        EXPECT_TRUE(IsLineTime(std::string_view(line).substr(6, close - 6))) << line;
        const std::string rest = line.substr(close + 1);
        EXPECT_TRUE(rest.starts_with(" level=error ") || rest.starts_with(" level=warning ") ||
                    rest.starts_with(" level=info "))
            << "stdout is at info: " << line;
      }
      EXPECT_THAT(k.Proc().Stdout(), HasSubstr(R"( level=info msg="Started kestrel()"));
      EXPECT_THAT(k.Proc().Stdout(), HasSubstr(fmt::format(R"( level=error msg="{}" error=")", failed)));
      EXPECT_THAT(k.Proc().Stdout(), HasSubstr(" level=info msg=\"Shutting down\"\n"));
    } else {
      std::vector<nlohmann::ordered_json> entries;
      for (const std::string& line : lines) entries.push_back(ParseJsonLine(line));
      for (const auto& e : entries) {
        if (e.is_object()) {
          EXPECT_NE(e.value("level", ""), "debug") << "stdout is at info: " << e.dump();
        }
      }
      EXPECT_EQ(FindEntry(entries, "Started kestrel(")["level"], "info");
      const auto error = FindEntry(entries, failed);
      ASSERT_TRUE(error.is_object());
      EXPECT_EQ(error["level"], "error");
      EXPECT_FALSE(error.value("error", "").empty()) << error.dump();
    }

    // The file is JSON whatever stdout's layout, and takes debug entries.
    const std::string file = ReadFile(k.LogFile()).value_or("");
    std::vector<nlohmann::ordered_json> entries;
    for (const std::string& line : SplitLines(file)) entries.push_back(ParseJsonLine(line));
    ASSERT_FALSE(entries.empty()) << "no log file at " << k.LogFile();
    EXPECT_EQ(FindEntry(entries, "configured hold down time to 0")["level"], "debug");
    EXPECT_EQ(FindEntry(entries, "Started kestrel(")["level"], "info");
    EXPECT_EQ(FindEntry(entries, failed)["level"], "error");
    EXPECT_TRUE(FindEntry(entries, "Shutting down", false).is_object());
  }
}

TEST(ShutdownTest, SigtermStopsProducersBeforeConsumersAndEndsPromptly) {
  KestrelRun k({.stdoutLevel = "debug"});
  ASSERT_TRUE(k.Start());
  ExpectCleanExit(k);
  // Idle, the service ends well within a second; the margin is for
  // sanitizers and a loaded machine.
  EXPECT_LT(k.SignalToExit(), 3s);

  ExpectStopLinesInOrder(k);
}

// Under a Type=notify unit with WatchdogSec=: ready once started, keep-alives
// while running, stopping on SIGTERM.
TEST(SystemdTest, NotifiesReadinessKeepAlivesAndStopping) {
  testing::NotifySocket systemd;
  ASSERT_TRUE(systemd.Bound());
  KestrelRun k({.env = {{"NOTIFY_SOCKET", systemd.Address()}, {"WATCHDOG_USEC", "200000"}}});
  ASSERT_TRUE(k.Start());
  EXPECT_EQ(systemd.Next(), "READY=1\nSTATUS=Forwarding NVR frames to " + k.EndpointUrl());
  EXPECT_EQ(systemd.Next(), "WATCHDOG=1");
  EXPECT_EQ(systemd.Next(), "WATCHDOG=1");
  ExpectCleanExit(k);
  std::string message;
  do {
    message = systemd.Next();
  } while (message == "WATCHDOG=1");
  EXPECT_EQ(message, "STOPPING=1\nSTATUS=Stopping");
}

// `systemctl status` follows the service: the health server that cannot bind
// its port, the receiver failing since its first failed send and reachable
// again, with one log line for the recovery.
TEST(SystemdTest, StatusFollowsTheHealthServerAndTheReceiver) {
  testing::NotifySocket systemd;
  ASSERT_TRUE(systemd.Bound());
  KestrelRun k({.receiver = false, .env = {{"NOTIFY_SOCKET", systemd.Address()}}});
  PortHolder holder(SOCK_STREAM, k.HttpPort());
  ASSERT_TRUE(holder.Held());
  ASSERT_TRUE(k.Start());
  const std::string forwarding = "Forwarding NVR frames to " + k.EndpointUrl();
  const std::string healthDown = "; health server not serving: listen tcp :" + std::to_string(k.HttpPort());
  // The health server may fail before or after READY=1.
  std::string message = systemd.Next();
  EXPECT_THAT(message, ::testing::StartsWith("READY=1\nSTATUS=" + forwarding));
  if (message.find(healthDown) == std::string::npos) message = systemd.Next();
  EXPECT_THAT(message, HasSubstr("STATUS=" + forwarding + healthDown)) << message;
  EXPECT_THAT(message, HasSubstr("in use"));

  k.SendDiag(std::vector<std::uint8_t>(32, 0));
  message = systemd.Next();
  EXPECT_THAT(message, ::testing::StartsWith("STATUS=Receiver failing since ")) << message;
  EXPECT_THAT(message, HasSubstr(healthDown)) << message;
  k.SendDiag(std::vector<std::uint8_t>(32, 0));  // still failing: no new status

  k.StartReceiver();
  ASSERT_TRUE(Eventually([&] {
    k.SendDiag(std::vector<std::uint8_t>(32, 0));
    return k.Receiver().WaitForRequests(1, 1s);
  })) << k.Proc().Output();
  EXPECT_THAT(systemd.Next(), ::testing::StartsWith("STATUS=" + forwarding + healthDown));
  ExpectCleanExit(k);
  EXPECT_EQ(systemd.Next(), "STOPPING=1\nSTATUS=Stopping");
  const auto lines = k.StdoutLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("reachable again after ") != std::string::npos; }),
            1)
      << k.Proc().Output();
}

TEST(StartupFailureTest, FatalWhenAPortOrTheChainMonitoringSectionIsMissing) {
  struct Case {
    const char* label;
    KestrelOptions options;
    bool holdDiagPort;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no chainmonitoring section", {.chainMonitoring = false}, false,
       {"level=fatal msg=\"cannot configure chain monitoring\" error=\"config cannot be nil\""}},
      {"port_diag equal to port_swv", {.sameUdpPorts = true}, false,
       {"level=fatal msg=\"Failed to setup UDP listener on swv port\" error="}},
      {"diag port in use", {}, true, {"level=fatal msg=\"Failed to setup UDP listener on diag port\" error="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KestrelRun k(c.options);
    std::optional<PortHolder> holder;
    if (c.holdDiagPort) {
      holder.emplace(SOCK_DGRAM, k.DiagPort());
      ASSERT_TRUE(holder->Held());
    }
    ASSERT_TRUE(k.Launch());
    const auto status = k.WaitForExit();
    ASSERT_TRUE(status.has_value()) << "still running; output:\n" << k.Proc().Output();
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, 1) << k.Proc().Output();
    for (const std::string& want : c.want) EXPECT_THAT(k.Proc().Output(), HasSubstr(want));
    EXPECT_THAT(k.Proc().Output(), Not(HasSubstr("Started kestrel")));
    EXPECT_THAT(k.Proc().Output(), Not(HasSubstr("Shutting down")));
  }
}

TEST(StartupFailureTest, HttpPortInUseLeavesTheUdpRoadRunning) {
  KestrelRun k;
  PortHolder holder(SOCK_STREAM, k.HttpPort());
  ASSERT_TRUE(holder.Held());
  ASSERT_TRUE(k.Start());
  EXPECT_TRUE(k.Proc().WaitForOutput("http server stopped unexpectedly", kWait)) << k.Proc().Output();

  k.SendDiag(std::vector<std::uint8_t>(32, 0));
  ASSERT_TRUE(k.Receiver().WaitForRequests(1, kWait)) << k.Proc().Output();
  EXPECT_THAT(k.Receiver().Requests()[0].body, HasSubstr(R"("deviceIsAvailable":true)"));

  ExpectCleanExit(k);
  const auto lines = k.StdoutLines();
  EXPECT_LT(MessageIndex(lines, "http server shutdown complete"), MessageIndex(lines, "Shutting down"))
      << k.Proc().Output();
  EXPECT_LT(MessageIndex(lines, "Shutting down"), lines.size()) << k.Proc().Output();
}

}  // namespace
}  // namespace kestrel::e2e
