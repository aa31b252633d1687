// The listener on real sockets over loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "async/context.h"
#include "log_capture.h"
#include "udp/udp_listener.h"

namespace kestrel::udp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kWait = 10s;  // bound on every wait; never reached when all is well

// A plain UDP socket that sends to one address.
class Sender {
 public:
  Sender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // Large datagrams must not fail for want of send buffer.
    const int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~Sender() { ::close(fd_); }
  int fd() const { return fd_; }

  // errno when the send fails, 0 otherwise.
  int SendTo(const UDPAddr& to, const Bytes& bytes) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    std::memcpy(&sa.sin_addr.s_addr, to.ip.data(), 4);
    const auto n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
  }

 private:
  int fd_;
};

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131);  // every byte value
  return b;
}

Bytes Prefix(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// A started listener on 127.0.0.1 and a port the system picked.
struct Running {
  explicit Running(std::int64_t holdDownSeconds = 0, std::chrono::nanoseconds receiveTimeout = 5s,
                   std::string_view address = "127.0.0.1:0") {
    auto made = NewUDPListener(address, queue, receiveTimeout);
    if (!made) {
      error = made.error();
      return;
    }
    listener = std::move(*made);
    listener->SetHoldDownTime(std::chrono::seconds(holdDownSeconds));
    listener->Start(ctx.Token(), wg);
  }
  ~Running() {
    ctx.Cancel();
    for (int i = 0; i < 1000 && !wg.WaitFor(10ms); ++i) queue.TryTake();
    EXPECT_TRUE(wg.WaitFor(0s)) << "the listener did not leave";
  }

  std::optional<Bytes> Take(std::chrono::nanoseconds within = kWait) {
    auto r = queue.TakeFor(within, std::stop_token{});
    return r.value;
  }

  LogCapture log;  // outlives the loop
  FrameQueue queue{0};
  async::CancelContext ctx;
  async::WaitGroup wg;
  Error error;
  std::unique_ptr<UDPListener> listener;
};

TEST(UDPListenerSocketTest, DatagramsArriveAsCopiesOfTheirFirst2048Bytes) {
  Running r;
  ASSERT_FALSE(r.error) << r.error.Text();
  Sender s;
  // The empty datagram is dropped, so the next frame is the first sized one.
  ASSERT_EQ(s.SendTo(r.listener->GetAddr(), {}), 0);
  for (std::size_t size : {1u, 32u, 256u, 2047u, 2048u, 2049u, 3000u, 65507u}) {
    SCOPED_TRACE(size);
    const Bytes sent = Pattern(size, static_cast<std::uint8_t>(size));
    ASSERT_EQ(s.SendTo(r.listener->GetAddr(), sent), 0);
    auto got = r.Take();
    ASSERT_TRUE(got.has_value()) << "nothing arrived";
    EXPECT_EQ(*got, Prefix(sent, 2048));
  }
}

TEST(UDPListenerSocketTest, HoldDownDropsADatagramThatFollowsAHandOverAtOnce) {
  // Generous margins: the second datagram is sent right after the hand-over,
  // the third one second after the 3 s hold-down has surely passed.
  Running r(3);
  ASSERT_FALSE(r.error) << r.error.Text();
  Sender s;
  ASSERT_EQ(s.SendTo(r.listener->GetAddr(), Pattern(32, 1)), 0);
  ASSERT_EQ(r.Take(), Pattern(32, 1));
  ASSERT_EQ(s.SendTo(r.listener->GetAddr(), Pattern(32, 2)), 0);
  std::this_thread::sleep_for(4s);
  ASSERT_EQ(s.SendTo(r.listener->GetAddr(), Pattern(32, 3)), 0);
  EXPECT_EQ(r.Take(), Pattern(32, 3));
}

TEST(UDPListenerSocketTest, CancellationStopsAnIdleListenerAtOnceAndReleasesThePort) {
  // A receive time-out far beyond the wait below: only the wake-up can end the read.
  auto r = std::make_unique<Running>(0, 1h);
  ASSERT_FALSE(r->error) << r->error.Text();
  const UDPAddr addr = r->listener->GetAddr();
  ASSERT_NE(addr.port, 0);

  Sender s;
  ASSERT_EQ(s.SendTo(addr, Pattern(8, 0)), 0);
  ASSERT_TRUE(r->Take().has_value()) << "the listener is reading";
  r->ctx.Cancel();
  ASSERT_TRUE(r->wg.WaitFor(kWait)) << "the listener waited out its read time-out";
  EXPECT_FALSE(r->listener->Started());

  FrameQueue queue(0);
  auto again = NewUDPListener(addr.String(), queue, 5s);
  EXPECT_TRUE(again.has_value()) << "the port is still taken: " << again.error().Text();
  r.reset();
}

// True once `probe` gives `want`, asked every millisecond for at most kWait.
bool Becomes(const std::function<bool()>& probe, bool want) {
  for (int i = 0; i < 10000; ++i) {
    if (probe() == want) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A datagram that waits in the socket (the listener not yet started), then
// in the listener's hand (nobody takes from the queue), is pending; once
// taken it is not, and the probe outlives the listener.
TEST(UDPListenerSocketTest, PendingWhileADatagramWaitsInTheSocketOrInTheListenersHand) {
  LogCapture log;
  FrameQueue queue(0);
  auto made = NewUDPListener("127.0.0.1:0", queue, 5s);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  std::unique_ptr<UDPListener> listener = std::move(*made);
  const auto pending = listener->PendingProbe();
  EXPECT_FALSE(pending()) << "nothing was sent";

  Sender s;
  ASSERT_EQ(s.SendTo(listener->GetAddr(), Pattern(32, 1)), 0);
  // Loopback delivers at once, or soon on a loaded machine.
  EXPECT_TRUE(Becomes(pending, true)) << "a datagram in the socket is not pending";

  async::CancelContext ctx;
  async::WaitGroup wg;
  listener->Start(ctx.Token(), wg);
  for (int i = 0; i < 10000 && queue.Size() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(queue.Size(), 1u) << "no frame was offered";
  EXPECT_TRUE(pending()) << "a datagram in the listener's hand is not pending";
  EXPECT_EQ(queue.TakeFor(kWait, std::stop_token{}).value, Pattern(32, 1));
  EXPECT_TRUE(Becomes(pending, false)) << "still pending after the hand-over";

  ctx.Cancel();
  ASSERT_TRUE(wg.WaitFor(kWait));
  listener.reset();
  EXPECT_FALSE(pending());
}

TEST(UDPListenerSocketTest, BindingAPortTwiceFailsAtTheSecondListenerWithoutLogging) {
  LogCapture log;
  FrameQueue queue(0);
  auto first = NewUDPListener("127.0.0.1:0", queue, 5s);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const std::string addr = (*first)->GetAddr().String();
  auto second = NewUDPListener(addr, queue, 5s);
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
}

TEST(UDPListenerSocketTest, MulticastListenerJoinsItsGroup) {
  Running r(0, 5s, "239.255.42.99:0");
  if (r.error && r.error.Text().find("IP_ADD_MEMBERSHIP") != std::string::npos) {
    GTEST_SKIP() << "the kernel refuses to join a multicast group here: " << r.error.Text();
  }
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.listener->GetAddr().IPString(), "239.255.42.99");
  EXPECT_EQ(r.log.Count({logging::Level::kTrace,
                         "address 239.255.42.99 is a multicast address, using ListenMulticastUDP", ""}),
            1u);

  Sender s;
  // Time-to-live 0: the datagram never leaves this host; it reaches the
  // group's members here through the sender's multicast loop-back.
  const int ttl = 0;
  ASSERT_EQ(::setsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
  if (const int err = s.SendTo(r.listener->GetAddr(), Pattern(32, 9)); err != 0) {
    GTEST_SKIP() << "no route for multicast sends here: " << std::strerror(err);
  }
  EXPECT_EQ(r.Take(), Pattern(32, 9));
}

// Random sizes from 0 to the largest datagram and random bytes, sent as fast
// as the socket takes them: each one yields a frame (its first 2048 bytes) or
// nothing (empty, or lost by the kernel under the flood), and the listener
// keeps working.
TEST(UDPListenerSocketTest, AFloodOfArbitraryDatagramsYieldsOnlyFramesOfThem) {
  Running r;
  ASSERT_FALSE(r.error) << r.error.Text();
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> size(0, 65507);
  std::uniform_int_distribution<int> byte(0, 255);
  // Kept as text: GCC 12 at -O3 warns falsely inside std::set<vector>'s compare.
  std::set<std::string> expected;
  std::vector<Bytes> sent;
  for (int i = 0; i < 300; ++i) {
    Bytes d(i % 10 == 0 ? 0 : size(rng));
    for (auto& b : d) b = static_cast<std::uint8_t>(byte(rng));
    const Bytes prefix = Prefix(d, 2048);
    expected.emplace(prefix.begin(), prefix.end());
    sent.push_back(std::move(d));
  }
  const Bytes marker = {'e', 'n', 'd'};

  std::jthread sender([&] {
    Sender s;
    for (const Bytes& d : sent) s.SendTo(r.listener->GetAddr(), d);
  });
  sender.join();
  Sender s;
  // The marker may be lost too while the socket buffer is full: resend it
  // until it arrives, a bounded number of times.
  int frames = 0;
  bool sawMarker = false;
  for (int attempt = 0; attempt < 20 && !sawMarker; ++attempt) {
    ASSERT_EQ(s.SendTo(r.listener->GetAddr(), marker), 0);
    while (auto got = r.Take(500ms)) {
      if (*got == marker) {
        sawMarker = true;
        break;
      }
      ++frames;
      EXPECT_LE(got->size(), 2048u);
      EXPECT_TRUE(expected.contains(std::string(got->begin(), got->end()))) << "a frame of " << got->size() << " bytes that nobody sent";
    }
  }
  EXPECT_TRUE(sawMarker) << "the listener stopped taking datagrams after the flood";
  EXPECT_GT(frames, 0);
}

}  // namespace
}  // namespace kestrel::udp
