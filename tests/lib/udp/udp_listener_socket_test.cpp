// Making listeners: addresses, binding, multicast; and a flood of arbitrary
// datagrams through a listener made by NewUDPListener.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "listener_harness.h"
#include "udp/udp_listener.h"

namespace kestrel::udp {
namespace {

TEST(UDPListenerSocketTest, BindingAPortTwiceFailsAtTheSecondListenerWithoutLogging) {
  LogCapture log;
  boost::asio::io_context loop;
  auto first = NewUDPListener(loop, "127.0.0.1:0");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const std::string addr = (*first)->GetAddr().String();
  auto second = NewUDPListener(loop, addr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "bind: Address already in use");
  // The caller reports construction errors; the listener only traces its bind.
  EXPECT_EQ(log.Lines(), (std::vector<LoggedLine>{{logging::Level::kTrace, "listening on " + addr, ""}}));
}

TEST(UDPListenerSocketTest, AddressesAreResolvedOrRefused) {
  struct Case {
    const char* address;
    const char* resolved;  // nullptr: the error text below
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:5000", nullptr},
      {":5000", "0.0.0.0:5000", nullptr},
      {"0.0.0.0:65535", "0.0.0.0:65535", nullptr},
      {"239.1.2.3:0", "239.1.2.3:0", nullptr},
      {"127.0.0.1", nullptr, "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:65536", nullptr, "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:70000", nullptr, "address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:-1", nullptr, "lookup 127.0.0.1:-1: Servname not supported for ai_socktype"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = ResolveUDPAddr(c.address);
    if (c.resolved != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->String(), c.resolved);
    } else {
      ASSERT_FALSE(got.has_value()) << got->String();
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  boost::asio::io_context loop;
  auto refused = NewUDPListener(loop, "127.0.0.1:70000");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "address 127.0.0.1:70000: invalid port");
}

TEST(UDPListenerSocketTest, MulticastListenerJoinsItsGroup) {
  LogCapture log;
  boost::asio::io_context loop;
  auto made = NewUDPListener(loop, "239.255.42.99:0");
  if (!made && made.error().Text().find("IP_ADD_MEMBERSHIP") != std::string::npos) {
    GTEST_SKIP() << "the kernel refuses to join a multicast group here: " << made.error().Text();
  }
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Feed feed(std::move(*made));
  EXPECT_EQ(feed.Addr().IPString(), "239.255.42.99");
  EXPECT_EQ(log.Count({logging::Level::kTrace,
                       "address 239.255.42.99 is a multicast address, using ListenMulticastUDP", ""}),
            1u);
  feed.Start();

  Sender s;
  // Time-to-live 0: the datagram never leaves this host; it reaches the
  // group's members here through the sender's multicast loop-back.
  const int ttl = 0;
  ASSERT_EQ(::setsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
  if (const int err = s.SendTo(feed.Addr(), Pattern(32, 9)); err != 0) {
    GTEST_SKIP() << "no route for multicast sends here: " << std::strerror(err);
  }
  ASSERT_TRUE(RunUntil(loop, [&] { return !feed.frames.empty(); })) << "the group's datagram never arrived";
  EXPECT_EQ(feed.frames, Frames{Pattern(32, 9)});
}

// Random sizes from 0 to the largest datagram and random bytes, sent as fast
// as the socket takes them while the loop runs: each one yields a frame (its
// first 2048 bytes) or nothing (empty, or lost by the kernel under the
// flood), and the listener keeps working.
TEST(UDPListenerSocketTest, AFloodOfArbitraryDatagramsYieldsOnlyFramesOfThem) {
  LogCapture log;
  boost::asio::io_context loop;
  auto made = NewUDPListener(loop, "127.0.0.1:0");
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Feed feed(std::move(*made));
  const UDPAddr addr = feed.Addr();
  feed.Start();

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> size(0, 65507);
  std::uniform_int_distribution<int> byte(0, 255);
  // Kept as text: GCC 12 warns falsely inside std::set<vector>'s compare.
  std::set<std::string> expected;
  std::vector<Bytes> sent;
  for (int i = 0; i < 300; ++i) {
    Bytes d(i % 10 == 0 ? 0 : size(rng));
    for (auto& b : d) b = static_cast<std::uint8_t>(byte(rng));
    const Bytes prefix = Prefix(d, 2048);
    expected.emplace(prefix.begin(), prefix.end());
    sent.push_back(std::move(d));
  }
  std::atomic<bool> sentAll = false;
  std::jthread sender([&] {
    Sender s;
    for (const Bytes& d : sent) s.SendTo(addr, d);
    sentAll = true;
  });
  ASSERT_TRUE(RunUntil(loop, [&] { return sentAll.load(); })) << "the sender never finished";
  sender.join();

  // The marker may be lost too while the socket buffer is full: resend it
  // until it arrives, a bounded number of times.
  const Bytes marker = B("end");
  const auto sawMarker = [&] { return !feed.frames.empty() && feed.frames.back() == marker; };
  Sender s;
  for (int attempt = 0; attempt < 20 && !sawMarker(); ++attempt) {
    ASSERT_EQ(s.SendTo(addr, marker), 0);
    RunUntil(loop, sawMarker, 500ms);
  }
  ASSERT_TRUE(sawMarker()) << "the listener stopped taking datagrams after the flood";
  feed.frames.pop_back();
  EXPECT_FALSE(feed.frames.empty());
  for (const Bytes& f : feed.frames) {
    if (f == marker) continue;  // an earlier copy of the marker
    EXPECT_FALSE(f.empty()) << "an empty datagram was handed over";
    EXPECT_TRUE(expected.contains(std::string(f.begin(), f.end()))) << "a frame of " << f.size() << " bytes that nobody sent";
  }
}

}  // namespace
}  // namespace kestrel::udp
