// Server: a small HTTP/1.1 server on the caller's event loop, with a
// graceful stop.
//
//   httpserver::Server server(loop, "", 8080, handler);
//   ...
//   server.Shutdown();  // stop accepting, close idle connections, run the
//                       // loop until the active requests have been answered
//                       // (at most the shutdown time-out)
//
// A port that cannot be bound is logged ("http server stopped
// unexpectedly") and is not reported to the caller, only to
// ServerOptions::OnStoppedUnexpectedly, within the constructor.
//
// Serving model: the server lives on the caller's loop (an io_context run by
// one thread) and has no thread of its own; connections are served
// asynchronously, so an idle or slow client costs memory but no thread. The
// handler is called on the loop, one request at a time: it must be quick and
// must not block. Shutdown runs that loop (call it from the loop's thread,
// outside its handlers) until the connections have ended. Request bodies are
// never read; a request that announces one is answered and its connection
// closed.
//
// Bounds: a request header must arrive complete within `ReadHeaderTimeout`
// of the start of the request (an absolute deadline, so a client that trickles
// bytes is cut off too) and is at most 8 KiB. Between requests a keep-alive
// connection may stay idle without a time-out (TCP keep-alive probes find dead
// peers). At most `MaxConnections` connections are open at once: a new
// connection beyond it closes the connection that has waited longest for its
// next request, or is itself closed when every open connection is busy; so a
// flood of clients cannot grow memory without bound nor lock out a probe.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"

namespace boost::asio {
class io_context;
}

namespace kestrel::httpserver {

// A request as the server hands it to the handler: method, target, version
// and header fields (the body is never read).
using HttpRequest = boost::beast::http::request<boost::beast::http::empty_body>;
// The handler's answer. The server sets the version, Content-Length and the
// keep-alive state; everything else is the handler's.
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
// The request handler. An exception escaping it is answered with 500 and the
// connection is closed.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// The error that serving ends with after a close by the shutdown operation.
extern const Error ErrServerClosed;

// The most bytes a request's start line and header fields may take together;
// a larger header is answered with 431 and the connection closed.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;

struct ServerOptions {
  // Time allowed to read a request's complete header, counted from the
  // accepted connection or from the first byte of a later request.
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(10);
  // Longest wait of the shutdown operation for active requests.
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(10);
  // Open connections at most (see the bounds above).
  std::size_t MaxConnections = 256;
  // Called once, on the loop's thread, when serving ends for any reason but
  // the shutdown operation (the port could not be bound: within the
  // constructor), with the error that "http server stopped unexpectedly"
  // logs. It must not block. Empty: nobody is told.
  std::function<void(const Error&)> OnStoppedUnexpectedly = {};
};

class ServerCore;

class Server {
 public:
  // Starts serving `handler` on "<host>:<port>" on `loop`, which must
  // outlive the server: listens at once and accepts once the loop runs. An
  // empty host listens on all interfaces, an IPv4 or IPv6 literal on that
  // address only, a host name on the first address it resolves to. The
  // address is written "[<host>]:<port>" for an IPv6 literal. A port outside
  // 0..65535, or a host that does not resolve, fails like a port that cannot
  // be bound.
  Server(boost::asio::io_context& loop, const std::string& host, int64_t port, HttpHandler handler,
         ServerOptions options = {});
  // Shuts down, if Shutdown has not run yet, and closes the connections that
  // are left. On the loop's thread, outside its handlers.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The graceful stop: returns when it has ended or timed out, having run
  // the loop meanwhile (see above). Requests still busy after a time-out are
  // left to the loop, and cut off when the server is destroyed. Later calls
  // do nothing.
  void Shutdown();

 private:
  std::unique_ptr<ServerCore> core_;
};

// Listens on `host`:`port` as a server would and lets go at once: the error
// that would keep a server there from serving ("listen tcp …: bind: …"), or
// none. Nothing is logged.
Error TryListen(const std::string& host, int64_t port);

}  // namespace kestrel::httpserver
