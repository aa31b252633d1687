// Component tests of the HTTP server runner on 127.0.0.1.
#include "httpserver/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/server_thread.h"

namespace kestrel::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::StderrCapture;
namespace http = boost::beast::http;

// Set once, by any thread.
class Latch {
 public:
  // The flag is not cleared again, so a Wait that starts after Set returns at once. Notifying with
  // the mutex held means a waiter cannot leave Wait before the notification has been made.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns false only when the timeout passes with the flag still unset. The predicate covers
  // both a spurious wakeup and a Set that came before the wait.
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

// Reads the kernel's own count for this process. In a line such as "Threads:\t12" the label is 8
// characters long, and stoi skips the tab after it. The result is -1 if there is no such line.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The answer to /big: far more than the socket buffers between the server
// and a client with a small receive buffer hold (Linux grows a send buffer to
// 4 MiB by default), so its request stays active until the client reads.
constexpr std::size_t kBigBody = 32 << 20;

class ServerTest : public ::testing::Test {
 protected:
  // Answers "<method> <target>", except for /big (kBigBody bytes of 'x') and
  // /throw.
  HttpHandler Handler() {
    // The server owns the handler until it is destroyed: `token` tells when
    // that is.
    std::shared_ptr<void> token(nullptr, [gone = serverGone_](void*) { gone->Set(); });
    // The lambda's copy of `token` lives as long as the handler or a copy of it. When the last one
    // goes, the deleter sets the latch; it runs although the pointer is null, because the
    // shared_ptr was built with a deleter. The deleter owns a reference to the latch, so it can
    // run even after the fixture is gone.
    return [this, token](const HttpRequest& request) {
      if (request.target() == "/throw") throw std::runtime_error("handler failure");
      HttpResponse response(http::status::ok, request.version());
      response.set(http::field::content_type, "text/plain");
      if (request.target() == "/big") {
        response.body() = std::string(kBigBody, 'x');
        // Set before the response is handed back, so it tells that the handler has built the
        // answer, not that bytes have reached the client.
        bigAnswered_.Set();
        return response;
      }
      response.body() = std::string(request.method_string()) + " " + std::string(request.target());
      return response;
    };
  }

  // Call this at most once per test: the handlers of two servers would share serverGone_, and the
  // end of the first would satisfy the wait meant for the second.
  void Start(ServerOptions options = {}, const std::string& host = "127.0.0.1") {
    port_ = testing::FreePort();
    server_ = std::make_unique<testing::ServerThread>(host, port_, Handler(), options);
  }

  // Every test ends only after the server is gone and its loop's thread
  // joined, so that nothing outlives the test's objects (or the process's).
  void TearDown() override {
    // A test that skips or fails before Start has no handler whose end could set the latch;
    // without this return it would wait 15 s and then fail.
    if (!server_) return;
    // Some tests have already called Shutdown themselves, so this relies on a second call being
    // harmless.
    server_->Shutdown();
    server_.reset();
    EXPECT_TRUE(serverGone_->Wait(15s)) << "the server lets go of its handler when it goes";
  }

  std::optional<Client> Connect() { return Client::Connect(port_); }

  // A connection that has asked for /big, whose answer is being written once
  // this returns and stays unfinished until the client reads it.
  std::optional<Client> ConnectAndAskForBig() {
    auto c = Connect();
    if (!c) return c;
    // The small receive buffer, set before the request goes out, keeps most of the 32 MiB on the
    // server's side. The result is nullopt if the request cannot be sent or the handler has not
    // built its answer within 5 s.
    const int size = 16 * 1024;
    ::setsockopt(c->Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (!c->Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n") || !bigAnswered_.Wait(5s)) return std::nullopt;
    return c;
  }

  // Reads the answer to /big.
  static void ExpectBig(Client& c) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // statement.
    auto r = c.Read(30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), kBigBody);
    EXPECT_EQ(r->body.find_first_not_of('x'), std::string::npos);
  }

  // Members are destroyed in reverse order, so the log capture and the latches are still there
  // when server_ is destroyed. The handler uses bigAnswered_ through `this`; keep server_ last.
  StderrCapture log_;
  Latch bigAnswered_;
  // Shared with the deleter in Handler(), which may run on the server's thread.
  std::shared_ptr<Latch> serverGone_ = std::make_shared<Latch>();
  int port_ = 0;
  std::unique_ptr<testing::ServerThread> server_;
};

constexpr std::string_view kGet = "GET /a HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(ServerTest, ServesRequestsAndStopsCleanly) {
  // Atomic because the callback need not run on the test's thread.
  std::atomic<bool> told{false};
  Start({.OnStoppedUnexpectedly = [&told](const Error&) { told = true; }});
  EXPECT_NE(log_.Text().find(fmt::format("HTTP interface starting on 127.0.0.1:{}", port_)), std::string::npos);

  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(kGet));
  auto r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /a");
  // The handler sets no length; the server must add it. "GET /a" has 6 characters.
  EXPECT_EQ(r->Header("content-length"), "6");
  EXPECT_EQ(r->Header("content-type"), "text/plain");

  // Keep-alive with two pipelined requests: answered in order on the same
  // connection.
  ASSERT_TRUE(c->Send("GET /b HTTP/1.1\r\nHost: t\r\n\r\nGET /c HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Both requests arrive in one send, so the second may already be in the server's read buffer
  // while the first is answered. Dropping that buffer between requests would lose "GET /c".
  for (const char* want : {"GET /b", "GET /c"}) {
    r = c->Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }

  // HTTP/1.0 without keep-alive: one answer, then the server closes.
  auto once = Connect();
  ASSERT_TRUE(once);
  ASSERT_TRUE(once->Send("GET /d HTTP/1.0\r\n\r\n"));
  r = once->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /d");
  EXPECT_TRUE(once->ClosedWithin(5s));

  server_->Shutdown();
  // Three answers have been read on this connection and no request is pending, so the stop has
  // nothing to wait for here.
  EXPECT_TRUE(c->ClosedWithin(5s)) << "an idle connection is closed by the stop";
  EXPECT_TRUE(log_.WaitFor("http server shutdown complete"));
  EXPECT_TRUE(log_.WaitFor("\"http server stopped\""));
  // Taken after both closing lines have appeared, so that the searches for unwanted text cover the
  // stop as well.
  const std::string text = log_.Text();
  EXPECT_EQ(text.find("unexpectedly"), std::string::npos) << text;
  EXPECT_EQ(text.find("shutdown error"), std::string::npos) << text;
  EXPECT_FALSE(told) << "the stop is no unexpected end";
  EXPECT_FALSE(Client::Connect(port_, 0ms)) << "no new connection after the stop";
}

TEST_F(ServerTest, EmptyHostListensOnAllInterfaces) {
  Start({}, "");
  // The closing quote in the pattern pins the end of the port: with port 8080, a logged ":80801"
  // would not match.
  EXPECT_NE(log_.Text().find(fmt::format("HTTP interface starting on :{}\"", port_)), std::string::npos)
      << log_.Text();
  auto r = testing::Fetch(port_, "GET", "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /x");
}

// The brackets keep the colons of the address apart from the one before the port. Only the log
// line is checked; no connection is made.
TEST_F(ServerTest, AnIPv6LiteralIsBracketedInTheAddress) {
  Start({}, "::1");
  EXPECT_NE(log_.Text().find(fmt::format("HTTP interface starting on [::1]:{}\"", port_)), std::string::npos)
      << log_.Text();
}

TEST_F(ServerTest, AnswersEachRequestOrRefusesItAndClosesWhenItMust) {
  Start();
  // The limit lies between the two header cases: 7000 letters make a request of 7025 bytes, 9000
  // make one of 9026, and 8 KiB is 8192. The oversized one names /big, which the handler would
  // answer with 200, so 431 shows that it was refused. After the POST, the unread "hello" would be
  // taken for the start of the next request if the connection stayed open.
  const struct {
    const char* label;
    std::string request;
    int status;
    bool closes;
  } cases[] = {
      {"header just under the limit", "GET /ok HTTP/1.1\r\nX: " + std::string(7000, 'a') + "\r\n\r\n", 200, false},
      {"header over 8 KiB", "GET /big HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431, true},
      {"malformed start line", "BLAH\r\n\r\n", 400, true},
      {"request with a body, which is not read", "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200,
       true},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", 500, true},
  };
  // One server takes all the cases, each on a new connection, so a refusal must not disturb the
  // clients that follow.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto c = Connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(tc.request));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.closes) {
      EXPECT_EQ(r->Header("connection"), "close");
      EXPECT_TRUE(c->ClosedWithin(5s));
    } else {
      // A second request on the same connection shows that no bytes of the long header were left
      // over to spoil it.
      ASSERT_TRUE(c->Send(kGet));
      EXPECT_TRUE(c->Read()) << "the connection stays usable";
    }
  }
}

TEST_F(ServerTest, HeaderDeadlineCutsOffSlowClientsButNotIdleKeepAlive) {
  constexpr auto kDeadline = 300ms;
  Start({.ReadHeaderTimeout = kDeadline});
  {
    SCOPED_TRACE("silent client");
    auto c = Connect();
    ASSERT_TRUE(c);
    const auto start = testing::Clock::now();
    EXPECT_TRUE(c->ClosedWithin(5s));
    // The server may start its timer before `start` is read, since Connect returns first. The 50
    // ms of slack allow for that: at least 250 ms must have passed.
    EXPECT_GE(testing::Clock::now() - start, kDeadline - 50ms);
  }
  {
    SCOPED_TRACE("trickling client: the deadline is absolute, not per read");
    auto c = Connect();
    ASSERT_TRUE(c);
    const auto start = testing::Clock::now();
    ASSERT_TRUE(c->Send("GET /slow HTTP/1.1\r\n"));
    bool closed = false;
    // Header lines go out about 50 ms apart, well inside the 300 ms deadline. If each read
    // restarted the deadline, the loop would run its full 5 s and `closed` would stay false.
    while (!closed && testing::Clock::now() - start < 5s) {
      // The result is ignored because the server may close the connection between two sends; the
      // next line detects that.
      c->Send("X: y\r\n");
      closed = c->ClosedWithin(50ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(testing::Clock::now() - start, kDeadline - 50ms);
  }
  {
    SCOPED_TRACE("idle keep-alive connection between requests");
    auto c = Connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(kGet));
    ASSERT_TRUE(c->Read());
    // 900 ms without a byte, three times the header deadline, yet the next request must still be
    // answered.
    std::this_thread::sleep_for(3 * kDeadline);
    ASSERT_TRUE(c->Send(kGet));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(ServerTest, GracefulStopLetsTheActiveRequestFinish) {
  Start({.ShutdownTimeout = 10s});
  auto idle = Connect();
  ASSERT_TRUE(idle);
  // One answered request puts this connection into the idle state between requests.
  ASSERT_TRUE(idle->Send(kGet));
  ASSERT_TRUE(idle->Read());

  auto busy = ConnectAndAskForBig();
  ASSERT_TRUE(busy);

  std::atomic<bool> stopped{false};
  // Shutdown blocks while /big is unfinished, so it needs its own thread. `stopped` is declared
  // before the thread and therefore outlives it.
  std::jthread stopper([&] {
    server_->Shutdown();
    stopped = true;
  });
  EXPECT_TRUE(idle->ClosedWithin(5s)) << "an idle connection is closed at once";
  // Gives a stop that does not wait the time to return and be noticed, while staying far below the
  // 10 s timeout.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped) << "the stop waits for the active request";

  // Reading must come before the join: the server cannot finish writing until the client drains
  // the answer, so joining first would sit out the shutdown timeout.
  ExpectBig(*busy);
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(busy->ClosedWithin(5s)) << "the answered connection is closed by the stop";
  EXPECT_FALSE(Client::Connect(port_, 0ms));
  const std::string text = log_.Text();
  EXPECT_EQ(text.find("shutdown error"), std::string::npos) << text;
  EXPECT_NE(text.find("http server shutdown complete"), std::string::npos) << text;
}

TEST_F(ServerTest, GracefulStopGivesUpAfterItsTimeout) {
  Start({.ShutdownTimeout = 300ms});
  auto busy = ConnectAndAskForBig();
  ASSERT_TRUE(busy);

  // Nothing reads the answer during this call, so it can only end by running into the 300 ms
  // timeout.
  server_->Shutdown();
  const std::string text = log_.Text();
  const auto error = text.find("http server shutdown error: context deadline exceeded");
  const auto complete = text.find("http server shutdown complete");
  ASSERT_NE(error, std::string::npos) << text;
  ASSERT_NE(complete, std::string::npos) << text;
  EXPECT_LT(error, complete);

  // The busy connection is left to finish on the loop.
  ExpectBig(*busy);
}

TEST(ServerListenTest, ListenFailureIsLoggedAndShutdownStillCompletes) {
  const int busyPort = testing::FreePort();
  const int occupant = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(busyPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound to loopback only. That is enough to make the listen on all interfaces fail as well,
  // because a wildcard bind conflicts with it.
  ASSERT_EQ(::bind(occupant, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(occupant, 1), 0);

  // 70000 is above 65535, the highest port. In the last case, a busy port of 40000 gives
  // 4295007296; cut to 32 bits it is 40000 again and would fail with "in use". Expecting "invalid
  // port" shows that the range is checked on the full value.
  const struct {
    const char* label;
    std::string host;
    int64_t port;
    const char* error;
  } cases[] = {
      {"port in use", "127.0.0.1", busyPort, "in use"},
      {"port in use, all interfaces", "", busyPort, "in use"},
      {"port out of range", "127.0.0.1", 70000, "invalid port"},
      {"port that only fits when cut to 32 bits", "127.0.0.1", (int64_t{1} << 32) + busyPort, "invalid port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // A new capture for each case, so that lines logged by an earlier server cannot satisfy the
    // waits. It and the callback's variables are declared before the server and so outlive it.
    StderrCapture log;
    std::promise<std::string> told;
    std::atomic<int> calls{0};
    testing::ServerThread server(tc.host, tc.port, [](const HttpRequest&) { return HttpResponse(); },
                                 {.OnStoppedUnexpectedly = [&](const Error& err) {
                                   // A second set_value would throw, so later calls are only
                                   // counted.
                                   if (calls++ == 0) told.set_value(err.Text());
                                 }});
    EXPECT_TRUE(log.WaitFor("http server stopped unexpectedly"));
    EXPECT_TRUE(log.WaitFor("\"http server stopped\""));
    EXPECT_NE(log.Text().find(tc.error), std::string::npos) << log.Text();
    auto error = told.get_future();
    ASSERT_EQ(error.wait_for(30s), std::future_status::ready) << "the owner was not told";
    EXPECT_NE(error.get().find(tc.error), std::string::npos);
    server.Shutdown();
    // Checked after Shutdown, so that a second report made by the stop itself would be caught too.
    EXPECT_EQ(calls.load(), 1);
    const std::string text = log.Text();
    EXPECT_NE(text.find("http server shutdown complete"), std::string::npos) << text;
    EXPECT_EQ(text.find("shutdown error"), std::string::npos) << text;
  }
  ::close(occupant);
}

TEST_F(ServerTest, ManyIdleAndTricklingConnectionsDoNotLockOutAProbe) {
  constexpr int kEach = 400;
  // Both ends of every connection are this process's: more descriptors than
  // the usual soft limit of 1024 (a login shell's, a container's). The hard
  // limit allows more almost everywhere.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // 800 client ends, up to 256 server ends and 64 spare make 1120.
  constexpr rlim_t kNeeded = 2 * kEach + 256 + 64;
  if (files.rlim_cur < kNeeded) {
    if (files.rlim_max < kNeeded) GTEST_SKIP() << "needs " << kNeeded << " descriptors; the hard limit is " << files.rlim_max;
    files.rlim_cur = kNeeded;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  Start();  // at most 256 connections
  ASSERT_TRUE(testing::Fetch(port_, "GET", "/warm-up"));
  // Counted after the warm-up request, so that threads started for the first connection are
  // already included.
  const int threads = ThreadCount();

  std::vector<Client> clients;
  for (int i = 0; i < 2 * kEach; ++i) {
    auto c = Connect();
    ASSERT_TRUE(c) << i;
    // Odd clients stop in the middle of a header line and even ones send nothing, so neither kind
    // completes a request.
    if (i % 2 == 1) c->Send("GET /trickle HTTP/1.1\r\nX-");
    clients.push_back(std::move(*c));
  }

  const auto start = testing::Clock::now();
  auto r = testing::Fetch(port_, "GET", "/livez");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Far below the 10 s that the idle clients could hold it up for.
  EXPECT_LT(testing::Clock::now() - start, 2s);
  EXPECT_LE(ThreadCount(), threads) << "no thread per connection";

  // The connections beyond the cap were closed, the longest waiting first.
  const int mustBeClosed = 2 * kEach + 1 - 256;
  std::vector<pollfd> fds;
  for (const auto& c : clients) fds.push_back({c.Fd(), POLLIN | POLLRDHUP, 0});
  int closed = 0;
  for (const auto deadline = testing::Clock::now() + 5s; testing::Clock::now() < deadline;) {
    ::poll(fds.data(), fds.size(), 0);
    // Each poll has a zero timeout and rewrites revents, so this counts afresh instead of adding
    // up. No client is owed an answer by its unfinished request, so an event here is taken as a
    // close.
    closed = static_cast<int>(std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; }));
    if (closed >= mustBeClosed) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(closed, mustBeClosed);
  EXPECT_EQ(fds.back().revents, 0) << "the newest connection stays open";
}

// A socket of this process whose local port is the one asked for.
struct PortSocket {
  int fd;
  bool listening;
};

// Walks all descriptors of this process. The client's end of a connection has a different local
// port and is not returned, although it belongs to the same process.
std::vector<PortSocket> SocketsOnPort(int port) {
  std::vector<PortSocket> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Files and pipes, among others, are not sockets and fail here.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    // Sockets of other families keep -1, which matches no port.
    int local = -1;
    if (addr.ss_family == AF_INET) local = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) local = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    if (local != port) continue;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen);
    found.push_back({fd, listening != 0});
  }
  return found;
}

// The listener and the accepted connections are close-on-exec, like every
// other descriptor of the process, on both ways of opening the listener.
class ServerDescriptorTest : public ServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServerDescriptorTest, ListenerAndConnectionsAreCloseOnExec) {
  Start({}, GetParam());
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(kGet));
  // Until it is accepted, a connection may sit in the listen queue without a server-side
  // descriptor to inspect.
  ASSERT_TRUE(c->Read()) << "the connection was accepted and answered";

  int listeners = 0;
  int connections = 0;
  for (const PortSocket& s : SocketsOnPort(port_)) {
    (s.listening ? listeners : connections) += 1;
    EXPECT_NE(::fcntl(s.fd, F_GETFD) & FD_CLOEXEC, 0) << (s.listening ? "listener " : "connection ") << s.fd;
  }
  // The exact counts keep the test from passing when the search finds nothing.
  EXPECT_EQ(listeners, 1);
  EXPECT_EQ(connections, 1);
}

// One specific address and the empty host, which takes the other way of opening the listener.
INSTANTIATE_TEST_SUITE_P(Hosts, ServerDescriptorTest, ::testing::Values("127.0.0.1", ""));

}  // namespace
}  // namespace kestrel::httpserver
