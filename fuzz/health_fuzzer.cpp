// Feeds arbitrary bytes to the health endpoints as a connection's input:
// requests are read the way the HTTP server reads them (Beast's request
// parser, header only, at most httpserver::kMaxHeaderBytes, into a buffer of that
// size, pipelined requests one after the other while the connection stays
// open) and answered by the router the service builds, with its "service"
// readiness condition. No socket: the bytes come from memory.
//
// Input: byte 0 chooses the readiness state (bit 0) and how many bytes one
// read returns (bits 1-7: 1 to 127, or everything for 0), so header parsing
// is exercised across read boundaries; the rest is the connection's input.
//
// Every answer must be the one the router promises for its request:
//   - 404 with "404 page not found\n" for any path but the three;
//   - 405 with "Allow: GET" and no body for another method on one of them;
//   - GET /livez 200; GET /readyz 200 when ready, else 500; GET /infoz 200
//     with the JSON of the service name and the condition's state;
// so only GET is ever answered 200, and the answer has the request's version.
// The answer, completed as the server completes it, is written and read
// back by Beast's parser unchanged and in exactly its own bytes.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "httpserver/server.h"
#include "health/router.h"
#include "check.h"

using namespace kestrel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The service's name, as the entry gives it to the router.
constexpr std::string_view kServiceName = "kestrel";
// Requests answered per input at most; enough for pipelining, bounded time.
constexpr int kMaxRequests = 16;


// A synchronous read stream over the input that returns at most `chunk`
// bytes per read and then the end of the stream.
class MemoryStream {
 public:
  MemoryStream(std::string_view input, std::size_t chunk) : input_(input), chunk_(chunk) {}

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    if (input_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(input_.data(), std::min(input_.size(), chunk_)));
    input_.remove_prefix(n);
    return n;
  }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view input_;
  const std::size_t chunk_;
};

struct Service {
  std::shared_ptr<health::Router> router;
  std::shared_ptr<health::ReadinessCondition> ready;
  httpserver::HttpHandler handler;
};

Service& TheService() {
  static Service* s = [] {
    auto* service = new Service;
    auto [router, err] = health::NewRouter(std::string(kServiceName));
    Check(!err && router);
    service->router = std::move(router);
    service->ready = service->router->NewReadinessCondition("service");
    service->handler = service->router->AsHandler();
    return service;
  }();
  return *s;
}

std::string InfoBody(bool ready) {
  return std::string("{\"service_name\":\"") + std::string(kServiceName) + "\",\"readiness_conditions\":{\"service\":" +
         (ready ? "true" : "false") + "}}";
}

// The router's promise for one request.
void CheckAnswer(const httpserver::HttpRequest& request, const httpserver::HttpResponse& response, bool ready) {
  Check(response.version() == request.version());
  std::string_view path = request.target();
  path = path.substr(0, path.find_first_of("?#"));
  const bool known = path == "/infoz" || path == "/livez" || path == "/readyz";
  const bool get = request.method_string() == "GET";
  const unsigned status = response.result_int();
  if (status == 200) Check(get);
  if (!known) {
    Check(status == 404);
    Check(response.body() == "404 page not found\n");
    Check(response[http::field::content_type] == "text/plain; charset=utf-8");
    return;
  }
  if (!get) {
    Check(status == 405);
    Check(response[http::field::allow] == "GET");
    Check(response.body().empty());
    return;
  }
  if (path == "/livez") {
    Check(status == 200 && response.body().empty());
  } else if (path == "/readyz") {
    Check(status == (ready ? 200u : 500u) && response.body().empty());
  } else {
    Check(status == 200);
    Check(response[http::field::content_type] == "application/json");
    Check(response.body() == InfoBody(ready));
  }
}

// Completes the answer as the server does, writes it and reads it back.
void CheckWire(const httpserver::HttpRequest& request, httpserver::HttpResponse response, bool keepAlive) {
  response.version(request.version());
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  response.keep_alive(keepAlive);
  const unsigned status = response.result_int();
  const std::string body = response.body();

  std::ostringstream out;
  out << response;
  const std::string wire = out.str();

  http::response_parser<http::string_body> parser;
  parser.eager(true);
  // An answer to HEAD announces the body it leaves out.
  if (request.method() == http::verb::head) parser.skip(true);
  boost::system::error_code ec;
  const std::size_t used = parser.put(asio::buffer(wire), ec);
  Check(!ec);
  Check(parser.is_done());
  Check(used == wire.size());
  Check(parser.get().result_int() == status);
  Check(parser.get().body() == body);
  Check(parser.get().keep_alive() == keepAlive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Service& service = TheService();
  const bool ready = (data[0] & 1) != 0;
  const std::size_t chunk = (data[0] >> 1) == 0 ? size : (data[0] >> 1);
  service.ready->SetConditionState(ready);

  MemoryStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  beast::flat_buffer buffer{httpserver::kMaxHeaderBytes};
  for (int i = 0; i < kMaxRequests; ++i) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(httpserver::kMaxHeaderBytes);
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    // 431, 400 or the end of the connection: no handler runs.
    if (ec) return 0;
    Check(parser.is_header_done());

    const httpserver::HttpRequest& request = parser.get();
    const bool hasBody = !parser.is_done();
    const bool keepAlive = request.keep_alive() && !hasBody;
    httpserver::HttpResponse response;
    try {
      response = service.handler(request);
    } catch (const std::exception&) {
      // The health handlers have nothing that may fail on a request.
      std::abort();
    }
    CheckAnswer(request, response, ready);
    CheckWire(request, std::move(response), keepAlive);
    if (!keepAlive) return 0;
  }
  return 0;
}
