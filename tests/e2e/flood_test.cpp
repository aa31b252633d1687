// Floods and degenerate settings on the built binary: bad datagrams must not
// flood the log, and a zero time-out must not flood the receiver.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/kestrel_run.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// One UDP socket that sends datagrams to 127.0.0.1.
class UdpSender {
 public:
  UdpSender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSender() { ::close(fd_); }
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  bool Send(int port, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_;
};

// The msg="..." value of a text-layout line; empty when there is none.
std::string MessageOf(std::string_view line) {
  constexpr std::string_view kKey = " msg=\"";
  const auto at = line.find(kKey);
  if (at == std::string_view::npos) return {};
  const auto start = at + kKey.size();
  const auto end = line.find('"', start);
  return std::string(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Sends `frame` to `port` until the receiver has taken `requests` requests;
// resent because a flood may have filled the socket buffer that it meets.
bool DeliverUntil(KestrelRun& k, int port, const std::vector<std::uint8_t>& frame, std::size_t requests) {
  UdpSender sender;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!sender.Send(port, frame)) return false;
    if (k.Receiver().WaitForRequests(requests, 500ms)) return true;
  }
  return false;
}

// Thousands of bad DIAG datagrams of random sizes, empty ones among them,
// write at most 20 lines per call site and second, plus the lines that count
// the rest; the feed still works afterwards.
TEST(FloodTest, BadDatagramsWriteBoundedLinesAndTheFeedGoesOn) {
  KestrelRun k;
  ASSERT_TRUE(k.Start());

  constexpr int kDatagrams = 4000;
  std::mt19937 random(2024);
  std::uniform_int_distribution<std::size_t> sizes(0, 2047);
  UdpSender sender;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kDatagrams; ++i) {
    std::size_t size = sizes(random) % 8 == 0 ? 0 : sizes(random);  // one in eight empty
    if (size == 32) size = 33;
    ASSERT_TRUE(sender.Send(k.DiagPort(), std::vector<std::uint8_t>(size, 0x5A)));
    // Short pauses let most of the flood through the socket buffer.
    if (i % 20 == 19) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(DeliverUntil(k, k.DiagPort(), std::vector<std::uint8_t>(32, 0), 1))
      << "a good frame after the flood gave no document";
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_THAT(k.Receiver().Requests().at(0).body, HasSubstr(R"("deviceIsAvailable":true)"));

  // Every count line is written at the latest a moment after its second.
  auto counted = [&] {
    for (const std::string& line : k.StdoutLines()) {
      const std::string message = MessageOf(line);
      if (message.starts_with("Handler reported an error (") && message.ends_with(" similar messages suppressed)")) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(Eventually(counted)) << "no line counts the suppressed errors";
  ASSERT_TRUE(k.Stop().has_value());

  // Per call site: lines written, and datagrams in all (written or counted).
  std::map<std::string, std::size_t> written;
  std::map<std::string, std::size_t> total;
  std::size_t countLines = 0;
  for (const std::string& line : k.StdoutLines()) {
    std::string message = MessageOf(line);
    std::size_t n = 1;
    const auto counted = message.find(" (");
    const bool isCount = counted != std::string::npos && message.ends_with(" similar messages suppressed)");
    if (isCount) {
      n = std::strtoull(message.c_str() + counted + 2, nullptr, 10);
      message.resize(counted);
      ++countLines;
    }
    if (message.starts_with("Dropping message with invalid size ")) message = "Dropping message with invalid size";
    if (!isCount) ++written[message];
    total[message] += n;
  }
  // The flood touched at most this many seconds, each allowing 20 lines per
  // call site and one count line.
  const auto seconds = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 2;
  for (const char* site : {"no data received by ReadFromUDP", "Dropping message with invalid size",
                           "Handler reported an error"}) {
    SCOPED_TRACE(site);
    EXPECT_GE(written[site], 1U);
    EXPECT_LE(written[site], 20 * seconds);
  }
  EXPECT_GE(countLines, 1U);
  EXPECT_LE(countLines, 3 * seconds);
  // Every wrong-size datagram causes one warning and one error: the counts
  // are exact, and none is lost at shutdown.
  EXPECT_EQ(total["Dropping message with invalid size"], total["Handler reported an error"]);
  EXPECT_GT(total["Handler reported an error"], written["Handler reported an error"]);
}

// timeout_in_seconds 0 never reports a feed offline, and port_diag 0 listens
// on a port of the system's choice; both are warned about at start-up.
TEST(FloodTest, ZeroTimeoutAndZeroPortAreWarnedAbout) {
  KestrelRun k({.timeoutSeconds = 0, .env = {{"KESTREL__PORT_DIAG", "0"}}});
  ASSERT_TRUE(k.Start());
  const std::string out = k.Proc().Stdout();
  EXPECT_THAT(out, HasSubstr(R"( level=warning msg="timeout_in_seconds: 0: the feeds are never reported offline")"));

  constexpr std::string_view kPortWarning =
      "port_diag: 0: a port of the system's choice, which the NVR cannot know: listening on port ";
  std::optional<int> port;
  for (const std::string& line : k.StdoutLines()) {
    const std::string message = MessageOf(line);
    if (line.find(" level=warning ") != std::string::npos && message.starts_with(kPortWarning)) {
      port = std::atoi(message.c_str() + kPortWarning.size());
    }
  }
  ASSERT_TRUE(port.has_value()) << "no warning names the DIAG port; output:\n" << out;
  EXPECT_GT(*port, 0);

  std::this_thread::sleep_for(2s);
  EXPECT_EQ(k.Receiver().RequestCount(), 0U) << "documents sent for silent feeds";

  // The port named is the one that takes DIAG frames.
  ASSERT_TRUE(DeliverUntil(k, *port, std::vector<std::uint8_t>(32, 0), 1));
  EXPECT_THAT(k.Receiver().Requests().at(0).body, HasSubstr(R"("deviceIsAvailable":true)"));
  ASSERT_TRUE(k.Stop().has_value());
}

}  // namespace
}  // namespace kestrel::e2e
