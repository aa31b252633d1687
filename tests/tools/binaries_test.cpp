// The three tools as built, driven through their command lines.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "service/nvr/diag.h"
#include "service/nvr/swv.h"
#include "service/status/json.h"
#include "tools/common/frames.h"
#include "tools/common/hex.h"

namespace kestrel::tools {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::RunTool;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr auto kGenerous = 20s;

// A scratch directory, removed afterwards.
class TempDir {
 public:
  // mkdtemp writes the chosen name into `tmpl` and returns a pointer to it, so the name is copied
  // into `path_` before the array goes.
  TempDir() {
    char tmpl[] = "/tmp/kestrel-tools-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = Path(name);
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before a tool is given its path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string path_;
};

// Looks at the first device only. at() throws when a key is missing, and a repeated property name
// overwrites the earlier value, so the callers' size checks also catch duplicates.
std::map<std::string, std::string> ValuesByName(const nlohmann::json& doc) {
  std::map<std::string, std::string> out;
  for (const auto& p : doc.at("Device").at(0).at("DeviceProperty")) out[p.at("propertyName")] = p.at("propertyValue");
  return out;
}

TEST(KestrelDecode, PrintsTheDocumentOfAKnownDiagFrameAsIndentedJson) {
  // In the frame below, 0x11 is 17, and 0x10 in byte 12 is bit 4 of the byte that carries bits 24
  // to 31: 24 + 4 = 28.
  TempDir dir;
  // Life sign 17, mode Normal (bytes 2-3), camera 1 of ABv5 has lost contact (bit 28 at byte 12).
  const std::string frame = dir.Write("diag.hex",
                                      "11 00 80 00 00 00 00 00  00 00 00 00 10 00 00 00\n"
                                      "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00\n");
  auto r = RunTool({KESTREL_DECODE, "--hex", "--rsu", "2401", frame});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("{\n  \"TSB-Header\": {\n    \"rollingStockNumber\": \"2401\""));
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.at("Device").at(0).at("deviceIsAvailable"), true);
  const auto values = ValuesByName(doc);
  ASSERT_EQ(values.size(), nvr::kDiagPropertyCount);
  // Goes through every property, not just the set ones, so a bit decoded under the wrong name
  // shows up twice: once as missing, once as an unexpected true.
  for (const auto& [name, value] : values) {
    if (name == "ETH_CCTV_SystemLifeSign") {
      EXPECT_EQ(value, "17");
    } else if (name == "ETH_CCTV_IProtectRecOnHD") {
      EXPECT_EQ(value, "0");
    } else {
      const bool set = name == "ETH_CCTV_IGenSystemMod_Normal" || name == "ETH_CCTV_DIAG_CAM_ABv5_Cam1Com_Fault";
      EXPECT_EQ(value, set ? "true" : "false") << name;
    }
  }
}

TEST(KestrelDecode, ReadsRawSwvFramesFromStandardInputAndPrintsCompactJson) {
  TempDir dir;
  nvr::NvrSwvMessage m;
  ASSERT_FALSE(SetSwvVersion(m, "DVRSysSwV", "1.22.0.255"));
  const SwvFrame frame = EncodeSwvMessage(m);
  const std::string input = dir.Write("swv.bin", std::string(frame.begin(), frame.end()));
  auto r = RunTool({KESTREL_DECODE, "--compact", "--rsu", "<2401>"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  // The first newline has to be the last character: one line, properly ended.
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  EXPECT_THAT(r.out, HasSubstr(R"("rollingStockNumber":"\u003c2401\u003e")")) << "the escaping kestrel sends";
  const auto values = ValuesByName(nlohmann::json::parse(r.out));
  EXPECT_EQ(values.size(), nvr::kSwvPropertyCount);
  EXPECT_EQ(values.at("ETH_CCTV_DVRSysSwV"), "1.22.0.255");
  EXPECT_EQ(values.at("ETH_CCTV_DVRIHwV"), "0.0");
}

TEST(KestrelDecode, FailsOnFramesKestrelWouldDrop) {
  TempDir dir;
  const std::string diag32 = dir.Write("diag.hex", FormatHex(EncodeDiagMessage({})));
  const std::string odd = dir.Write("odd.bin", std::string(33, '\0'));
  const std::string badHex = dir.Write("bad.hex", "11 2");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // 33 bytes fit neither frame size; the DIAG frame has the right size but is declared as SWV; `11
  // 2` leaves half a pair of digits; the empty file gives a frame of 0 bytes. Without `--kind`,
  // the kind has to follow from the size.
  const Case cases[] = {
      {{odd}, "a frame of 33 bytes is neither DIAG (32 bytes) nor SWV (256 bytes)"},
      {{"--hex", "--kind", "swv", diag32}, "kestrel would drop this 32-byte SWV frame: invalid message size"},
      {{"--hex", badHex}, "expected a pair of hex digits"},
      {{dir.Write("empty", "")}, "a frame of 0 bytes"},
      {{"/nonexistent/frame"}, "cannot open /nonexistent/frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::vector<std::string> argv = {KESTREL_DECODE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunTool(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // A refused frame must leave nothing on standard output that a script could take for a
    // document.
    EXPECT_EQ(r.out, "");
  }
}

// Status 2 is for command lines that make no sense, as opposed to 1 for input that cannot be used.
TEST(Tools, BadUsageExitsWithStatusTwo) {
  struct Case {
    std::vector<std::string> argv;
    const char* message;
  };
  // Numbers are tried just outside their ranges: port 65536, life sign 256, status 199 and 600.
  // The TLS rows name files that need not exist, since the pairing of the options is judged first.
  const Case cases[] = {
      {{KESTREL_DECODE, "--kind", "dvr"}, "--kind wants diag, swv or auto"},
      {{KESTREL_DECODE, "a", "b"}, "at most one input file"},
      {{KESTREL_DECODE, "--bogus"}, "unknown option --bogus"},
      {{KESTREL_NVR}, "give --diag-port, --swv-port or both"},
      {{KESTREL_NVR, "--diag-port", "65536"}, "--diag-port wants a port number 1 to 65535"},
      {{KESTREL_NVR, "--swv-port"}, "option --swv-port wants a value"},
      {{KESTREL_NVR, "--diag-port", "1", "--rate", "0"}, "--rate wants a number above 0"},
      {{KESTREL_NVR, "--diag-port", "1", "--life-sign", "256"}, "--life-sign wants a number 0 to 255"},
      {{KESTREL_NVR, "--diag-port", "1", "--mode", "Sleeping"}, "unknown system mode Sleeping"},
      {{KESTREL_NVR, "--diag-port", "1", "--flag", "DIAG_DVR_IBatteryLow=2"}, "the state must be 0 or 1"},
      {{KESTREL_NVR, "--swv-port", "1", "--version", "Cam9SwV_ABv5=1.2.3.4"}, "unknown SWV version field"},
      {{KESTREL_NVR, "--swv-port", "1", "--cameras", "1.2.3"}, "must be V.X.Y.Z"},
      {{KESTREL_RECEIVER, "--status", "199"}, "--status wants a status code 200 to 599"},
      {{KESTREL_RECEIVER, "--status", "600"}, "--status wants a status code 200 to 599"},
      {{KESTREL_RECEIVER, "--listen", "localhost"}, "--listen wants an IP address"},
      {{KESTREL_RECEIVER, "extra"}, "unexpected argument"},
      {{KESTREL_RECEIVER, "--tls-cert", "server.pem"}, "--tls-cert and --tls-key go together"},
      {{KESTREL_RECEIVER, "--tls-key", "server.key"}, "--tls-cert and --tls-key go together"},
      {{KESTREL_RECEIVER, "--tls-client-ca", "ca.pem"}, "--tls-client-ca wants --tls-cert and --tls-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.argv, " ")));
    auto r = RunTool(c.argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

// ---- kestrel-receiver

// PUTs `body` to 127.0.0.1:`port` on a connection of its own and returns
// the answer's status code (0 when there is none within 10 s). Written on a
// plain socket: the test needs nothing but the status line.
int Put(std::uint16_t port, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const timeval timeout{10, 0};
  // Bounds each recv: when the time runs out it returns -1, and the loop below ends with what has
  // come so far.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // `Connection: close` asks the server to end the connection after its answer; that end is what
    // stops the recv loop.
    const std::string request = fmt::format(
        "PUT /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would kill
    // the test program.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  int code = 0;
  // `HTTP/1.1 ` takes characters 0 to 8 and the code 9 to 11, so 12 characters are needed. A
  // shorter answer leaves 0.
  if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) code = std::atoi(answer.substr(9, 3).c_str());
  return code;
}

// A receiver started on a free port.
struct ReceiverProcess {
  std::unique_ptr<Child> child;
  std::uint16_t port = 0;
  std::string listening;  // the first line

  // Port 0 lets the kernel choose, and the receiver's first line tells which port it got. Without
  // a child or a first line `port` stays 0, so tests assert on it before they connect.
  explicit ReceiverProcess(std::vector<std::string> args) {
    args.insert(args.begin(), {KESTREL_RECEIVER, "--port", "0"});
    child = Child::Start(args);
    if (!child) return;
    auto first = child->ReadLine(kGenerous);
    if (!first) return;
    listening = *first;
    // The last colon is the one before the port: an https address has one after the scheme too.
    // atoi stops at the first character that is no digit.
    const auto colon = first->rfind(':');
    port = static_cast<std::uint16_t>(std::atoi(first->c_str() + colon + 1));
  }
};

std::string DiagDocument() {
  // DiagHandler's constructor takes a queue, but nothing here reads from it: the conversion is
  // called directly, so the tests send a document made by the service's own code.
  status::StatusQueue queue(1);
  nvr::DiagMessage m;
  m.SystemLifeSign = 42;
  EXPECT_FALSE(SetSystemMode(m, "Alarm"));
  EXPECT_FALSE(SetDiagFlag(m, "DIAG_DVR_IBatteryLow", true));
  return status::ToJson(nvr::DiagHandler(queue, "2401").ToDeviceStatus(m));
}

TEST(KestrelReceiver, AnswersTheChosenCodeAndPrintsOneLinePerDocument) {
  const std::string offline = status::ToJson(status::NewDeviceStatus("2401", "2024-03-05T07:08:09.045Z", false, {}));
  // The chosen code goes out whatever the body is, an error such as 503 included, and each
  // document is printed just the same.
  for (int code : {204, 200, 503}) {
    SCOPED_TRACE(code);
    ReceiverProcess receiver({"--status", std::to_string(code)});
    ASSERT_NE(receiver.port, 0) << (receiver.child ? receiver.child->Stderr() : "not started");

    EXPECT_EQ(Put(receiver.port, DiagDocument()), code);
    // The answer and the printed line come by different ways, so the line may lag behind Put;
    // ReadLine waits for it.
    auto line = receiver.child->ReadLine(kGenerous);
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, HasSubstr("rsu 2401 DIAG"));
    EXPECT_THAT(*line, HasSubstr("life sign 42, mode Alarm, set: DIAG_DVR_IBatteryLow"));
    EXPECT_THAT(*line, HasSubstr(fmt::format("[PUT /status -> {}]", code)));

    EXPECT_EQ(Put(receiver.port, offline), code);
    line = receiver.child->ReadLine(kGenerous);
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, HasSubstr("2024-03-05T07:08:09.045Z rsu 2401 OFFLINE"));

    EXPECT_EQ(Put(receiver.port, "{\"not\": \"a document\"}"), code) << "answers whatever arrives";
    line = receiver.child->ReadLine(kGenerous);
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, HasSubstr("not a DeviceStatus document"));

    receiver.child->Signal(SIGINT);
    EXPECT_EQ(receiver.child->Wait(kGenerous), 0);
  }
}

TEST(KestrelReceiver, PrintsIndentedJsonOnRequest) {
  ReceiverProcess receiver({"--json"});
  ASSERT_NE(receiver.port, 0);
  EXPECT_EQ(Put(receiver.port, DiagDocument()), 204);
  EXPECT_EQ(receiver.child->ReadLine(kGenerous), "[PUT /status -> 204]");
  EXPECT_EQ(receiver.child->ReadLine(kGenerous), "{");
  EXPECT_EQ(receiver.child->ReadLine(kGenerous), "  \"TSB-Header\": {");
  receiver.child->Signal(SIGTERM);
  EXPECT_EQ(receiver.child->Wait(kGenerous), 0);
}

// ---- kestrel-receiver over https

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;

// The certificates of a test, made by the openssl program: a CA and the
// receiver's certificate for 127.0.0.1; a CA for clients and a client
// certificate "rsu-2401" from it; and a client certificate "stranger" from
// the receiver's CA, which a receiver that wants the client CA must refuse.
struct ReceiverPki {
  TempDir dir;
  testing::RunResult made;

  // The commands are joined by &&, so the first failure ends the script and its status lands in
  // `made`, which the tests assert before they use a file. Each CA comes before the leaves it
  // signs.
  ReceiverPki() {
    // `-nodes` leaves the keys without a passphrase, so that they load unattended. With -CA and
    // -CAkey a certificate is signed by that authority; without them it is signed with its own
    // key.
    const std::string req = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1";
    const std::string leaf = "-addext basicConstraints=critical,CA:FALSE";
    const std::string script = fmt::format(
        "cd '{dir}' && {req} -subj /CN=test-ca -keyout ca.key -out ca.pem"
        " && {req} -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 {leaf} -CA ca.pem -CAkey ca.key"
        " -keyout server.key -out server.pem"
        " && {req} -subj /CN=client-ca -keyout client-ca.key -out client-ca.pem"
        " && {req} -subj /CN=rsu-2401 {leaf} -CA client-ca.pem -CAkey client-ca.key -keyout client.key -out client.pem"
        " && {req} -subj /CN=stranger {leaf} -CA ca.pem -CAkey ca.key -keyout stranger.key -out stranger.pem",
        fmt::arg("dir", dir.Path("")), fmt::arg("req", req), fmt::arg("leaf", leaf));
    made = RunTool({"/bin/sh", "-c", script});
  }
  std::string operator[](const std::string& name) const { return dir.Path(name); }
};

using SslSession = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// A client context that trusts the test's CA alone and, with a name,
// shows the certificate `<name>.pem` with its key `<name>.key`.
ssl::context ClientContext(const ReceiverPki& pki, const std::string& name = "") {
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(pki["ca.pem"]);
  ctx.set_verify_mode(ssl::verify_peer);
  if (!name.empty()) {
    ctx.use_certificate_chain_file(pki[name + ".pem"]);
    ctx.use_private_key_file(pki[name + ".key"], ssl::context::pem);
  }
  return ctx;
}

// `status` and `error` can both be set: the status is stored before the TLS shutdown, and a
// failure there fills `error` afterwards. A clean exchange has a status and an empty error.
struct HttpsAnswer {
  int status = 0;     // 0: no answer
  std::string error;  // why there is none
  SslSession session{nullptr, SSL_SESSION_free};
};

// PUTs `body` over https to 127.0.0.1:`port` on a connection of its own,
// checking that the receiver's certificate names that address, and offers
// `resume` when given. The session is taken once the answer is read (a
// TLS 1.3 server's tickets arrive after the handshake); the connection then
// ends with close_notify both ways, as OpenSSL marks the session of a
// connection freed without it as not resumable. Every step is bounded.
HttpsAnswer PutOverTls(std::uint16_t port, ssl::context& ctx, const std::string& body, SSL_SESSION* resume = nullptr) {
  asio::io_context ioc;
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  SSL* ssl = stream.native_handle();
  // Both the expected address and the offered session must be in place before the handshake
  // starts.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  if (resume) SSL_set_session(ssl, resume);
  HttpsAnswer answer;
  // The coroutine reaches its captures through this lambda object, so the lambda must outlive it.
  // A named local does, since run() returns only when the coroutine has ended; a temporary called
  // in place would be gone at the first suspension.
  auto exchange = [&]() -> asio::awaitable<void> {
    // Set once, so the 20 s cover connect, handshake, request, answer and shutdown together.
    stream.next_layer().expires_after(kGenerous);
    co_await stream.next_layer().async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    http::request<http::string_body> req(http::verb::put, "/status", 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    answer.status = res.result_int();
    // The extra reference keeps the session alive after `stream` is destroyed at the end of the
    // function.
    answer.session.reset(SSL_get1_session(ssl));
    co_await stream.async_shutdown(asio::use_awaitable);
  };
  // A failed co_await throws in the coroutine and arrives here as `e`; null means that it ran to
  // its end. The message is kept instead of rethrown, because some tests expect the connection to
  // be refused.
  asio::co_spawn(ioc, exchange(), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      answer.error = ex.what();
    }
  });
  ioc.run();
  return answer;
}

// Connects to 127.0.0.1:`port` and closes again at once: to a https
// receiver, a peer that leaves in the middle of the handshake.
void ConnectAndClose(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The kernel completes the TCP connection by itself, so the connect succeeds even though no TLS
  // byte is ever sent.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

// Waits until the receiver's standard error holds `text`; false when it
// does not within kGenerous.
bool StderrShows(const Child& child, const std::string& text) {
  // The child writes its messages in its own time, so the text is polled for every 20 ms. The
  // steady clock keeps the limit unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (child.Stderr().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(KestrelReceiverTls, ServesHttpsAndResumesTheSessionOfAnEarlierConnection) {
  const ReceiverPki pki;
  ASSERT_EQ(pki.made.status, 0) << pki.made.err;
  ReceiverProcess receiver({"--status", "200", "--tls-cert", pki["server.pem"], "--tls-key", pki["server.key"]});
  ASSERT_NE(receiver.port, 0) << (receiver.child ? receiver.child->Stderr() : "not started");
  EXPECT_THAT(receiver.listening, HasSubstr("listening on https://127.0.0.1:"));
  ssl::context ctx = ClientContext(pki);

  const HttpsAnswer first = PutOverTls(receiver.port, ctx, DiagDocument());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.error, "") << "answers, then closes with close_notify";
  EXPECT_THAT(receiver.child->ReadLine(kGenerous).value_or(""), MatchesRegex("tls: TLSv1\\.3 TLS_[A-Z0-9_]+ new"));
  auto line = receiver.child->ReadLine(kGenerous);
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, HasSubstr("rsu 2401 DIAG"));
  EXPECT_THAT(*line, HasSubstr("[PUT /status -> 200]"));

  ASSERT_TRUE(first.session);
  const HttpsAnswer second = PutOverTls(receiver.port, ctx, DiagDocument(), first.session.get());
  EXPECT_EQ(second.status, 200) << second.error;
  EXPECT_THAT(receiver.child->ReadLine(kGenerous).value_or(""), MatchesRegex("tls: TLSv1\\.3 TLS_[A-Z0-9_]+ resumed"));
  EXPECT_THAT(receiver.child->ReadLine(kGenerous).value_or(""), HasSubstr("[PUT /status -> 200]"));

  // The plain request is no TLS ClientHello, so the handshake fails. Waiting for the message on
  // standard error gives the receiver time to note the failure before SIGTERM asks for the
  // summary.
  EXPECT_EQ(Put(receiver.port, DiagDocument()), 0) << "plain http gets no answer";
  EXPECT_TRUE(StderrShows(*receiver.child, "kestrel-receiver: tls handshake from 127.0.0.1:"))
      << receiver.child->Stderr();

  receiver.child->Signal(SIGTERM);
  EXPECT_EQ(receiver.child->Wait(kGenerous), 0);
  // Equality shows that nothing else was left on standard output. The resumed handshake is one of
  // the 2; the failed one is counted apart.
  EXPECT_EQ(receiver.child->ReadToEnd(kGenerous), "tls: 2 handshakes, 1 resumed, 1 failed\n");
}

TEST(KestrelReceiverTls, WithAClientCaRefusesOtherClientsAndNamesTheOneItServes) {
  const ReceiverPki pki;
  ASSERT_EQ(pki.made.status, 0) << pki.made.err;
  ReceiverProcess receiver({"--tls-cert", pki["server.pem"], "--tls-key", pki["server.key"], "--tls-client-ca",
                            pki["client-ca.pem"]});
  ASSERT_NE(receiver.port, 0) << (receiver.child ? receiver.child->Stderr() : "not started");

  struct Refused {
    std::string certificate;
    const char* reason;
  };
  // `stranger` has a certificate from `ca`, the authority behind the receiver's own certificate,
  // but only `client-ca` is accepted for clients.
  const Refused refused[] = {
      {"", "peer did not return a certificate"},
      {"stranger", "certificate verify failed ("},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.certificate);
    ssl::context ctx = ClientContext(pki, r.certificate);
    const HttpsAnswer answer = PutOverTls(receiver.port, ctx, DiagDocument());
    // Under TLS 1.3 the client may finish its handshake before it is refused, so the test looks
    // for a missing answer and takes the reason from the receiver's side.
    EXPECT_EQ(answer.status, 0);
    EXPECT_TRUE(StderrShows(*receiver.child, r.reason)) << receiver.child->Stderr();
  }
  ConnectAndClose(receiver.port);
  EXPECT_TRUE(StderrShows(*receiver.child, "closed the connection during the handshake")) << receiver.child->Stderr();

  ssl::context ctx = ClientContext(pki, "client");
  const HttpsAnswer first = PutOverTls(receiver.port, ctx, DiagDocument());
  EXPECT_EQ(first.status, 204) << first.error;
  // This is the first line read since the start, so the three failed handshakes before it printed
  // nothing on standard output. They did not end the receiver either.
  EXPECT_THAT(receiver.child->ReadLine(kGenerous).value_or(""), MatchesRegex("tls: TLSv1\\.3 .* new client \"rsu-2401\""));
  EXPECT_THAT(receiver.child->ReadLine(kGenerous).value_or(""), HasSubstr("[PUT /status -> 204]"));
  ASSERT_TRUE(first.session);
  const HttpsAnswer second = PutOverTls(receiver.port, ctx, DiagDocument(), first.session.get());
  EXPECT_EQ(second.status, 204) << second.error;
  // No certificate is sent when a session resumes; the name has to come from the session.
  EXPECT_THAT(receiver.child->ReadLine(kGenerous).value_or(""),
              MatchesRegex("tls: TLSv1\\.3 .* resumed client \"rsu-2401\""));

  receiver.child->Signal(SIGTERM);
  EXPECT_EQ(receiver.child->Wait(kGenerous), 0);
}

TEST(KestrelReceiverTls, ExitsWithStatusOneOnFilesItCannotUse) {
  const ReceiverPki pki;
  ASSERT_EQ(pki.made.status, 0) << pki.made.err;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In turn: the key of another certificate, a missing file, a file that is PEM but holds a key
  // instead of a certificate, and the same mistake for the client CA.
  const Case cases[] = {
      {{"--tls-cert", pki["server.pem"], "--tls-key", pki["client.key"]},
       fmt::format("the private key in {} does not match the certificate in {}", pki["client.key"], pki["server.pem"])},
      {{"--tls-cert", pki["missing.pem"], "--tls-key", pki["server.key"]}, "cannot open " + pki["missing.pem"]},
      {{"--tls-cert", pki["server.key"], "--tls-key", pki["server.key"]}, "found no usable PEM certificate"},
      {{"--tls-cert", pki["server.pem"], "--tls-key", pki["server.key"], "--tls-client-ca", pki["client.key"]},
       "found no usable PEM CA certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::vector<std::string> argv = {KESTREL_RECEIVER, "--port", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunTool(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "") << "fails before it listens";
  }
}

// ---- kestrel-nvr

// A UDP socket on a free loopback port.
class UdpSink {
 public:
  // The zeroed port asks the kernel for a free one, and getsockname reads it back. Bound before
  // the tool starts, the socket queues datagrams until the test reads them.
  UdpSink() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpSink() { close(fd_); }
  std::string Port() const { return std::to_string(port_); }

  // The next datagram; nullopt when none comes within `timeout`.
  std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // More than a UDP datagram can hold, so recv cuts nothing off. An empty datagram would give an
    // empty vector, distinct from nullopt.
    std::vector<std::uint8_t> buf(65536);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(KestrelNvr, SendsEncodedFramesAtARateWithACountingLifeSign) {
  UdpSink diag, swv;
  // RunTool comes back after the tool has ended, so the frames are waiting in the two sockets by
  // then. Three rounds from 254 make the one-byte life sign pass 255 and start again at 0.
  auto r = RunTool({KESTREL_NVR, "--diag-port", diag.Port(), "--swv-port", swv.Port(), "--rate", "50", "--count", "3",
                "--life-sign", "254", "--mode", "Faulty", "--flag", "DIAG_CAM_mBv7_Cam2_Fault", "--flag",
                "FTempSensStor_Ok=0", "--version", "DVRSysCfgV=9.8.7.6"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (std::uint8_t lifeSign : {254, 255, 0}) {
    SCOPED_TRACE(static_cast<int>(lifeSign));
    auto frame = diag.Receive(kGenerous);
    ASSERT_TRUE(frame);
    auto m = nvr::DecodeDiagMessage(*frame);
    ASSERT_EQ(frame->size(), nvr::kDiagMessageSize);
    EXPECT_EQ(m->SystemLifeSign, lifeSign);
    EXPECT_EQ(m->IGenSystemMod, 0x0800) << "Faulty only";
    // Values not named on the command line are those of a healthy recorder; `=0` takes one of them
    // away, and a flag given without a value is set.
    EXPECT_EQ(m->FTempSensorDVR, 0x80) << "Ok, as a healthy recorder's";
    EXPECT_EQ(m->FTempSensStor, 0x00) << "Ok cleared";
    EXPECT_EQ(m->DiagDVR, 0x0400) << "storage unit present";
    EXPECT_EQ(m->DiagCammBv7, 1u << 24) << "camera 2's _Fault";

    auto version = swv.Receive(kGenerous);
    ASSERT_TRUE(version);
    ASSERT_EQ(version->size(), nvr::kSwvFrameSize);
    EXPECT_EQ(nvr::DecodeSwvMessage(*version)->DVRSysCfgV.AsString(), "9.8.7.6");
  }
  // The tool has exited, so a fourth frame would be queued already and a short wait is enough.
  EXPECT_FALSE(diag.Receive(100ms)) << "exactly three rounds";
}

TEST(KestrelNvr, SendsHexFramesVerbatimAndFallsSilentWithoutEnding) {
  TempDir dir;
  // The line starting with # is no part of the frame. 33 bytes is a size kestrel would drop, and
  // the tool sends it all the same.
  const std::string hex = dir.Write("odd.hex", "# 33 bytes\n" + FormatHex(std::vector<std::uint8_t>(33, 0xAB)));
  UdpSink diag;
  auto nvrProcess = Child::Start({KESTREL_NVR, "--diag-port", diag.Port(), "--diag-hex", hex, "--rate", "50",
                                  "--silent-after", "2"});
  ASSERT_TRUE(nvrProcess);
  for (int i = 0; i < 2; ++i) {
    auto frame = diag.Receive(kGenerous);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, std::vector<std::uint8_t>(33, 0xAB));
  }
  std::optional<std::string> line;
  // Skips other lines until the announcement; an empty result stops the loop too and fails the
  // assertion after it.
  while ((line = nvrProcess->ReadLine(kGenerous)) && line->find("fell silent") == std::string::npos) {
  }
  ASSERT_TRUE(line) << nvrProcess->Stderr();
  // At 50 frames a second the gap is 20 ms, so 300 ms would show about 15 more frames.
  EXPECT_FALSE(diag.Receive(300ms));
  // A wait of 0 ms only asks: no status means that the process has not ended.
  EXPECT_FALSE(nvrProcess->Wait(0ms)) << "still running while silent";
  EXPECT_THAT(nvrProcess->Stderr(), HasSubstr("the DIAG frame has 33 bytes"));
  nvrProcess->Signal(SIGINT);
  EXPECT_EQ(nvrProcess->Wait(kGenerous), 0);
}

}  // namespace
}  // namespace kestrel::tools
