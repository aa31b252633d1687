// kestrel-receiver: a status receiver for tests and demos. It takes kestrel's
// PUTs, prints one summary line per document (or the document as indented
// JSON) and answers every request with the status code it was given.
//
// With a certificate and its key it serves https instead, and says per
// connection how the handshake went, so that session resumption can be
// watched over a run.
//
// One thread runs one io_context; each connection is a coroutine, so no
// state is shared between threads. SIGINT or SIGTERM closes the listener and
// ends the program with status 0.
#include <fmt/format.h>
#include <getopt.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "tools/common/cli.h"
#include "tools/receiver/summary.h"
#include "tools/receiver/tls.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace kestrel::tools;

constexpr const char* kProgram = "kestrel-receiver";
// Bounds on what one peer can make this program hold: a document is about
// 20 KiB, and kestrel keeps one connection open.
constexpr std::uint64_t kMaxBody = 1 << 20;
constexpr std::chrono::seconds kReadTimeout{60};
constexpr int kMaxConnections = 64;

constexpr std::string_view kHelp = R"(Usage: kestrel-receiver [OPTION]...
A status receiver for tests and demos: takes kestrel's PUTs of DeviceStatus
documents over HTTP or HTTPS, prints one summary line per document, and
answers every request with one status code.

  --listen ADDRESS  address to listen on (default 127.0.0.1)
  --port PORT       port to listen on (default 8090, the port of the example
                    configuration's out_endpoint); 0 picks a free port, which
                    the first line of output names
  --status CODE     status code of every answer, 200 to 599 (default 204);
                    kestrel accepts 200 and 204 and logs any other
  --json            print each document as indented JSON instead of a line
  --close-every N   close each connection after its N-th answer (saying so in
                    it, "Connection: close"), so that the client connects
                    again; over HTTPS it then resumes its session
  --tls-cert FILE   serve HTTPS (TLS 1.2 or higher) with the PEM certificate
                    in FILE, which may be followed by its chain; needs
                    --tls-key
  --tls-key FILE    the PEM private key of --tls-cert's certificate, not
                    under a pass phrase
  --tls-client-ca FILE
                    require of every client a certificate signed by a CA in
                    the PEM file FILE; only with --tls-cert
  -h, --help        print this help and exit

Each summary line holds the document's time of generation, the rolling-stock
number, the kind of document (DIAG, SWV, OFFLINE) and its telling values,
then the request and the answer:
  2024-03-05T07:08:09.045Z rsu 2401 DIAG     life sign 17, mode Normal, ... [PUT /status -> 204]

Over HTTPS each connection first gets a line on its handshake: the protocol,
the cipher, whether the client resumed a session, and the client's
certificate by its common name:
  tls: TLSv1.3 TLS_AES_256_GCM_SHA384 resumed client "rsu-2401"
A failed handshake is said on standard error, and the program goes on. At the
end a line counts the completed handshakes, how many of them resumed a
session, and the failed ones:
  tls: 12 handshakes, 11 resumed, 0 failed

SIGINT or SIGTERM ends the program with status 0. Exit status 1 when it cannot
listen or cannot use a TLS file, 2 on bad usage.
)";

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8090;
  unsigned status = 204;
  bool json = false;
  std::uint64_t closeEvery = 0;  // 0: keep connections open
  std::optional<TlsFiles> tls;
};

// The TLS options together: a certificate goes with its key, and a client CA
// with both.
void checkTlsOptions(const TlsFiles& files) {
  if (files.cert.empty() != files.key.empty()) UsageError(kProgram, "--tls-cert and --tls-key go together");
  if (files.cert.empty() && !files.clientCa.empty()) UsageError(kProgram, "--tls-client-ca wants --tls-cert and --tls-key");
}

Options parseOptions(int argc, char** argv) {
  enum : int { kListen = 256, kPort, kStatus, kJson, kCloseEvery, kTlsCert, kTlsKey, kTlsClientCa };
  static const option longOptions[] = {
      {"listen", required_argument, nullptr, kListen},
      {"port", required_argument, nullptr, kPort},
      {"status", required_argument, nullptr, kStatus},
      {"json", no_argument, nullptr, kJson},
      {"close-every", required_argument, nullptr, kCloseEvery},
      {"tls-cert", required_argument, nullptr, kTlsCert},
      {"tls-key", required_argument, nullptr, kTlsKey},
      {"tls-client-ca", required_argument, nullptr, kTlsClientCa},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  TlsFiles tls;
  const int firstArgument = ParseCommandLine(argc, argv, kProgram, longOptions, kHelp, [&](int c, const std::string& arg) {
    switch (c) {
      case kListen: o.address = arg; break;
      case kPort: o.port = PortArgument(kProgram, "--port", arg, true); break;
      case kStatus: {
        auto code = ParseInteger(arg, 200, 599);
        if (!code) UsageError(kProgram, fmt::format("--status wants a status code 200 to 599, not {:?}", arg));
        o.status = static_cast<unsigned>(*code);
        break;
      }
      case kJson: o.json = true; break;
      case kCloseEvery: {
        auto n = ParseInteger(arg, 1, 1'000'000'000);
        if (!n) UsageError(kProgram, fmt::format("--close-every wants a number of answers, 1 or more, not {:?}", arg));
        o.closeEvery = static_cast<std::uint64_t>(*n);
        break;
      }
      case kTlsCert: tls.cert = arg; break;
      case kTlsKey: tls.key = arg; break;
      case kTlsClientCa: tls.clientCa = arg; break;
    }
  });
  if (firstArgument < argc) UsageError(kProgram, fmt::format("unexpected argument {:?}", argv[firstArgument]));
  checkTlsOptions(tls);
  if (!tls.cert.empty()) o.tls = tls;
  return o;
}

void report(const Options& o, const http::request<http::string_body>& req) {
  const std::string request = fmt::format("[{} {} -> {}]", std::string_view(req.method_string()),
                                          std::string_view(req.target()), o.status);
  if (o.json) {
    fmt::print("{}\n{}\n", request, IndentedJson(req.body()));
  } else {
    fmt::print("{} {}\n", SummaryLine(req.body()), request);
  }
  std::fflush(stdout);
}

// What the https side counts over a run, for the line at the end.
struct TlsCounts {
  int handshakes = 0;  // completed
  int resumed = 0;     // of those completed
  int failed = 0;
};

// The https side: the context every connection shares, and the counts.
struct TlsServer {
  ssl::context context;
  TlsCounts counts;
};

// Holds one of the kMaxConnections slots while a connection is served.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(int& connections) : connections_(connections) { ++connections_; }
  ~ConnectionSlot() { --connections_; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  int& connections_;
};

// Reads requests and answers them until the peer closes, a read takes longer
// than kReadTimeout, or a request breaks the bounds.
template <class Stream>
asio::awaitable<void> exchange(Stream& stream, const Options& o) {
  beast::flat_buffer buffer;
  for (std::uint64_t answered = 1;; ++answered) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    beast::get_lowest_layer(stream).expires_after(kReadTimeout);
    auto [readError, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (readError) {
      if (readError == http::error::body_limit) fmt::print(stderr, "{}: dropped a request over {} bytes\n", kProgram, kMaxBody);
      break;
    }
    const auto& req = parser.get();
    report(o, req);
    http::response<http::empty_body> res;
    res.version(req.version());
    res.result(o.status);
    res.keep_alive(req.keep_alive() && (o.closeEvery == 0 || answered % o.closeEvery != 0));
    if (o.status != 204) res.prepare_payload();  // a 204 carries no Content-Length
    auto [writeError, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (writeError || !res.keep_alive()) break;
  }
}

asio::awaitable<void> serve(tcp::socket socket, const Options& o, int& connections) {
  ConnectionSlot slot(connections);
  beast::tcp_stream stream(std::move(socket));
  co_await exchange(stream, o);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

std::string peerName(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "an unknown peer";
  const auto address = peer.address();
  return fmt::format("{}:{}", address.is_v6() ? "[" + address.to_string() + "]" : address.to_string(), peer.port());
}

// The handshake, bounded like a read so that a silent peer cannot hold a
// slot; then the line that says how it went. False when it failed.
asio::awaitable<bool> handshake(beast::ssl_stream<beast::tcp_stream>& stream, TlsCounts& counts, const std::string& peer) {
  stream.next_layer().expires_after(kReadTimeout);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ++counts.failed;
    const std::string why = ec == beast::error::timeout ? fmt::format("no handshake within {} s", kReadTimeout.count())
                                                         : HandshakeFailure(ec, stream.native_handle());
    fmt::print(stderr, "{}: tls handshake from {}: {}\n", kProgram, peer, why);
    co_return false;
  }
  ++counts.handshakes;
  if (SSL_session_reused(stream.native_handle())) ++counts.resumed;
  fmt::print("tls: {}\n", DescribeSession(stream.native_handle()));
  std::fflush(stdout);
  co_return true;
}

asio::awaitable<void> serveTls(tcp::socket socket, const Options& o, TlsServer& tls, int& connections) {
  ConnectionSlot slot(connections);
  const std::string peer = peerName(socket);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls.context);
  if (!co_await handshake(stream, tls.counts, peer)) co_return;
  co_await exchange(stream, o);
  // close_notify, so that the client can tell the end from a cut; after a
  // peer's close or a time-out it fails at once.
  stream.next_layer().expires_after(kReadTimeout);
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serveAny(tcp::socket socket, const Options& o, TlsServer* tls, int& connections) {
  if (tls) {
    co_await serveTls(std::move(socket), o, *tls, connections);
  } else {
    co_await serve(std::move(socket), o, connections);
  }
}

// `connections` counts the open connections; it and `tls` (null for http)
// must outlive the io_context.
asio::awaitable<void> acceptOne(tcp::acceptor& acceptor, const Options& o, TlsServer* tls, int& connections) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      fmt::print(stderr, "{}: accept: {}\n", kProgram, ec.message());
      continue;
    }
    if (connections >= kMaxConnections) continue;  // closes the new socket
    asio::co_spawn(acceptor.get_executor(), serveAny(std::move(socket), o, tls, connections), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        fmt::print(stderr, "{}: connection: {}\n", kProgram, ex.what());
      }
    });
  }
}

// The https side when the options ask for it; exits with status 1 when a
// file cannot be used.
std::optional<TlsServer> makeTlsServer(const Options& o) {
  if (!o.tls) return std::nullopt;
  auto context = MakeServerContext(*o.tls);
  if (!context) {
    fmt::print(stderr, "{}: {}\n", kProgram, context.error().Text());
    std::exit(kExitFailure);
  }
  return TlsServer{std::move(*context), {}};
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);

  // Declared before the io_context: the coroutines that the io_context's
  // destructor destroys refer to them.
  int connections = 0;
  std::optional<TlsServer> tls = makeTlsServer(o);
  asio::io_context ioc(1);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(o.address, ec);
  if (ec) UsageError(kProgram, fmt::format("--listen wants an IP address, not {:?}", o.address));
  const tcp::endpoint endpoint(address, o.port);
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "{}: cannot listen on {}:{}: {}\n", kProgram, o.address, o.port, ec.message());
    return kExitFailure;
  }
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  fmt::print("{}: listening on {}://{}:{}, answering {}\n", kProgram, tls ? "https" : "http",
             address.is_v6() ? "[" + address.to_string() + "]" : address.to_string(), bound.port(), o.status);
  std::fflush(stdout);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    ioc.stop();
  });
  asio::co_spawn(ioc, acceptOne(acceptor, o, tls ? &*tls : nullptr, connections), asio::detached);
  ioc.run();
  if (tls) {
    const TlsCounts& c = tls->counts;
    fmt::print("tls: {} handshakes, {} resumed, {} failed\n", c.handshakes, c.resumed, c.failed);
    std::fflush(stdout);
  }
  return 0;
}
