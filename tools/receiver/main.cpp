// kestrel-receiver: a status receiver for tests and demos. It takes kestrel's
// PUTs, prints one summary line per document (or the document as indented
// JSON) and answers every request with the status code it was given.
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "tools/common/cli.h"
#include "tools/receiver/summary.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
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
documents over HTTP, prints one summary line per document, and answers every
request with one status code.

  --listen ADDRESS  address to listen on (default 127.0.0.1)
  --port PORT       port to listen on (default 8090, the port of the example
                    configuration's out_endpoint); 0 picks a free port, which
                    the first line of output names
  --status CODE     status code of every answer, 200 to 599 (default 204);
                    kestrel accepts 200 and 204 and logs any other
  --json            print each document as indented JSON instead of a line
  -h, --help        print this help and exit

Each summary line holds the document's time of generation, the rolling-stock
number, the kind of document (DIAG, SWV, OFFLINE) and its telling values,
then the request and the answer:
  2024-03-05T07:08:09.045Z rsu 2401 DIAG     life sign 17, mode Normal, ... [PUT /status -> 204]

SIGINT or SIGTERM ends the program with status 0. Exit status 1 when it cannot
listen, 2 on bad usage.
)";

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8090;
  unsigned status = 204;
  bool json = false;
};

Options parseOptions(int argc, char** argv) {
  enum : int { kListen = 256, kPort, kStatus, kJson };
  static const option longOptions[] = {
      {"listen", required_argument, nullptr, kListen},
      {"port", required_argument, nullptr, kPort},
      {"status", required_argument, nullptr, kStatus},
      {"json", no_argument, nullptr, kJson},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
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
    }
  });
  if (firstArgument < argc) UsageError(kProgram, fmt::format("unexpected argument {:?}", argv[firstArgument]));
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

// Serves one connection: reads requests until the peer closes, a read takes
// longer than kReadTimeout, or a request breaks the bounds.
asio::awaitable<void> serve(tcp::socket socket, const Options& o, int& connections) {
  ++connections;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    stream.expires_after(kReadTimeout);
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
    res.keep_alive(req.keep_alive());
    if (o.status != 204) res.prepare_payload();  // a 204 carries no Content-Length
    auto [writeError, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (writeError || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  --connections;
}

// `connections` counts the open connections; it must outlive the io_context.
asio::awaitable<void> acceptOne(tcp::acceptor& acceptor, const Options& o, int& connections) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      fmt::print(stderr, "{}: accept: {}\n", kProgram, ec.message());
      continue;
    }
    if (connections >= kMaxConnections) continue;  // closes the new socket
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), o, connections), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        fmt::print(stderr, "{}: connection: {}\n", kProgram, ex.what());
      }
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);

  // Declared before the io_context: the coroutines that the io_context's
  // destructor destroys refer to it.
  int connections = 0;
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
  fmt::print("{}: listening on http://{}:{}, answering {}\n", kProgram,
             address.is_v6() ? "[" + address.to_string() + "]" : address.to_string(), bound.port(), o.status);
  std::fflush(stdout);

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    ioc.stop();
  });
  asio::co_spawn(ioc, acceptOne(acceptor, o, connections), asio::detached);
  ioc.run();
  return 0;
}
