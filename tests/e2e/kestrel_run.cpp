#include "e2e/kestrel_run.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrel::e2e {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A free port of `type` that is none of `taken`.
int FreePortOtherThan(int type, std::initializer_list<int> taken) {
  for (;;) {
    const int port = FreePort(type);
    if (port < 0 || std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
  }
}

}  // namespace

KestrelRun::KestrelRun(KestrelOptions options) : options_(std::move(options)) {
  std::filesystem::create_directory(SpoolDir());
  std::filesystem::create_directory(TmpDir());
  // The receiver holds its port from here on; the others are only picked,
  // so they must at least differ from each other.
  if (options_.receiver) {
    receiver_ = std::make_unique<testing::HttpReceiver>();
    endpointPort_ = receiver_->Port();
  } else {
    endpointPort_ = FreePort(SOCK_STREAM);
  }
  httpPort_ = FreePortOtherThan(SOCK_STREAM, {endpointPort_});
  diagPort_ = FreePort(SOCK_DGRAM);
  swvPort_ = options_.sameUdpPorts ? diagPort_ : FreePortOtherThan(SOCK_DGRAM, {diagPort_});
}

KestrelRun::~KestrelRun() = default;

std::string KestrelRun::EndpointUrl() const {
  return fmt::format("http://127.0.0.1:{}{}", endpointPort_, options_.endpointPath);
}

void KestrelRun::StartReceiver() {
  receiver_ = std::make_unique<testing::HttpReceiver>("127.0.0.1", static_cast<std::uint16_t>(endpointPort_));
}

std::string KestrelRun::Config() const {
  std::string cfg = fmt::format(
      "service:\n  port: {}\nport_diag: {}\nport_swv: {}\ntimeout_in_seconds: {}\nhold_down_in_seconds: {}\n"
      "out_endpoint: {}\nlogging:\n  stdout_level: {}\n  stdout_formatter: {}\n",
      httpPort_, diagPort_, swvPort_, options_.timeoutSeconds, options_.holdDownSeconds, EndpointUrl(), options_.stdoutLevel,
      options_.stdoutFormatter);
  if (!options_.logFileLevel.empty()) {
    cfg += fmt::format("  log_files:\n    - filename: {}\n      level_filter: {}\n", LogFile(), options_.logFileLevel);
  }
  if (options_.chainMonitoring) {
    cfg += fmt::format("chainmonitoring:\n  service: kestrel\n  spool_directory: {}\n  flush_interval: {}\n",
                       SpoolDir(), options_.flushInterval);
  }
  return cfg;
}

::testing::AssertionResult KestrelRun::Launch() {
  const std::string cfg = dir_.WriteFile("kestrel.yml", Config());
  auto env = SanitizerEnvironment();
  env["KAVO_RSU_NR"] = options_.rollingStockNumber;
  env["KAVO_RSU_TSB_TYPE"] = "zurid4";
  env["TMPDIR"] = TmpDir();
  env.insert(options_.env.begin(), options_.env.end());
  auto p = Process::Start({.program = KESTREL_BINARY, .args = {"-config", cfg}, .env = env,
                           .workingDirectory = dir_.Path()});
  if (!p) return ::testing::AssertionFailure() << p.error().Text();
  process_ = std::move(*p);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult KestrelRun::Start() {
  if (auto launched = Launch(); !launched) return launched;
  if (!process_->WaitForOutput("Started kestrel(", kWait)) {
    return ::testing::AssertionFailure() << "no start-up line; output:\n" << process_->Output();
  }
  return ::testing::AssertionSuccess();
}

std::optional<ExitStatus> KestrelRun::Stop() {
  const auto signalled = std::chrono::steady_clock::now();
  if (!process_->Signal(SIGTERM)) return process_->Wait(kWait);
  auto status = process_->Wait(kWait);
  signalToExit_ = std::chrono::steady_clock::now() - signalled;
  return status;
}

std::optional<ExitStatus> KestrelRun::WaitForExit() { return process_->Wait(kWait); }

std::vector<std::string> KestrelRun::StdoutLines() const { return SplitLines(process_->Stdout()); }

void KestrelRun::SendUdp(int port, const std::vector<std::uint8_t>& frame) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const ssize_t n = ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(frame.size()));
}

HttpAnswer KestrelRun::Http(std::string_view method, std::string_view target,
                            const std::map<std::string, std::string>& headers) const {
  HttpAnswer answer;
  try {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(httpPort_)));
    // Reads give up instead of hanging the test on a silent server.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bhttp::request<bhttp::empty_body> request;
    request.version(11);
    request.method_string(method);
    request.target(target);
    request.set(bhttp::field::host, fmt::format("127.0.0.1:{}", httpPort_));
    for (const auto& [name, value] : headers) request.set(name, value);
    request.keep_alive(false);
    request.prepare_payload();
    bhttp::write(socket, request);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response);
    answer.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      answer.headers[name] = std::string(field.value());
    }
    answer.body = response.body();
  } catch (const std::exception& e) {
    answer.status = 0;
    answer.body = e.what();
  }
  return answer;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t MessageIndex(const std::vector<std::string>& lines, std::string_view message) {
  const std::string quoted = fmt::format(R"( msg="{}")", message);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(quoted) != std::string::npos) return i;
  }
  return lines.size();
}

std::size_t LastMessageIndex(const std::vector<std::string>& lines, std::string_view message) {
  const std::string quoted = fmt::format(R"( msg="{}")", message);
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].find(quoted) != std::string::npos) return i;
  }
  return lines.size();
}

void ExpectStopLinesInOrder(KestrelRun& k) {
  const auto lines = k.StdoutLines();
  const std::string diagDone = fmt::format("udp listener 0.0.0.0:{} received done signal", k.DiagPort());
  const std::string swvDone = fmt::format("udp listener 0.0.0.0:{} received done signal", k.SwvPort());
  const std::size_t end = lines.size();
  const std::size_t listenersDone = std::max(MessageIndex(lines, diagDone), MessageIndex(lines, swvDone));
  const std::size_t watchdogFirst = MessageIndex(lines, "Stopping WatchdogHandler");
  const std::size_t watchdogLast = LastMessageIndex(lines, "Stopping WatchdogHandler");
  const std::size_t sender = MessageIndex(lines, "Shutting down sender");
  const std::size_t spooler = MessageIndex(lines, "Stopping Chain Monitoring spooler");
  const std::size_t server = MessageIndex(lines, "http server shutdown complete");
  const std::size_t down = MessageIndex(lines, "Shutting down");
  const std::string output = k.Proc().Output();
  for (std::size_t index : {listenersDone, watchdogFirst, sender, spooler, server, down}) {
    ASSERT_LT(index, end) << output;
  }
  EXPECT_NE(watchdogFirst, watchdogLast) << "one watchdog loop did not stop\n" << output;
  EXPECT_LT(listenersDone, watchdogFirst) << output;
  EXPECT_LT(listenersDone, sender) << output;
  for (std::size_t before : {watchdogLast, sender, spooler, server}) EXPECT_LT(before, down) << output;
}

bool FitsShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool fits = shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
    if (!fits) return false;
  }
  return true;
}

MaskedDocument MaskTimestamps(const std::string& body) {
  MaskedDocument out;
  std::size_t copied = 0;
  for (;;) {
    // The next of the two keys, whichever comes first.
    std::size_t at = std::string::npos;
    std::string_view key;
    for (std::string_view k : {R"("timeOfGeneration":")", R"("timeOfMeasurement":")"}) {
      const std::size_t found = body.find(k, copied);
      if (found < at) {
        at = found;
        key = k;
      }
    }
    if (at == std::string::npos) break;
    const std::size_t start = at + key.size();
    const std::size_t end = body.find('"', start);
    if (end == std::string::npos) {
      out.problem = "unterminated timestamp";
      break;
    }
    const std::string ts = body.substr(start, end - start);
    if (out.problem.empty() && !FitsShape(ts, kStatusTimeShape)) out.problem = "malformed timestamp " + ts;
    if (out.timestamp.empty()) out.timestamp = ts;
    if (out.problem.empty() && ts != out.timestamp) out.problem = "timestamps differ: " + out.timestamp + " " + ts;
    out.json.append(body, copied, start - copied);
    out.json += "<ts>";
    copied = end;
  }
  out.json.append(body, copied);
  if (out.timestamp.empty() && out.problem.empty()) out.problem = "no timestamp";
  return out;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace kestrel::e2e
