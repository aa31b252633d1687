#include "httpserver/server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "logging/logging.h"

namespace kestrel::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const Error ErrServerClosed = Error::New("http: server closed");

namespace {

// How long a closing connection keeps reading (and discarding) what the
// client still sends, so that unread input does not turn the close into a
// reset that destroys the last response on its way.
constexpr auto kLingerTime = 500ms;
// TCP keep-alive on accepted connections: idle time before the first probe
// and time between probes.
constexpr int kKeepAliveSeconds = 15;
// Back-off bounds after an accept that failed for lack of resources.
constexpr auto kMinAcceptRetry = 5ms;
constexpr auto kMaxAcceptRetry = 1s;


class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start() { waitForRequest(); }
  // Closes the connection unless a request is being answered; true then.
  bool CloseIfIdle();
  // Closes the connection now.
  void Close() { close(); }

  std::list<Session*>::iterator position;  // in the server's list; set by the server

 private:
  enum class Phase { kWaiting, kAnswering, kClosing };

  void waitForRequest();
  void readHeader();
  void onHeader(beast::error_code ec);
  void answer();
  void answerError(http::status status);
  void writeResponse(HttpResponse response, bool keepAlive);
  void closeGracefully();
  void drain();
  void close();

  ServerCore& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kMaxHeaderBytes};
  std::optional<http::request_parser<http::empty_body>> parser_;
  HttpResponse response_;
  Phase phase_ = Phase::kWaiting;
  bool first_ = true;
  bool closed_ = false;
};

}  // namespace

// Owned by the Server, on the caller's loop: everything runs on the loop's
// thread, and the handlers queued there hold the core by reference (those
// that can outlive it check `alive_` first).
class ServerCore {
 public:
  ServerCore(asio::io_context& loop, std::string host, int64_t port, std::string address, HttpHandler handler,
             ServerOptions options)
      : host_(std::move(host)),
        port_(port),
        address_(std::move(address)),
        handler_(std::move(handler)),
        options_(std::move(options)),
        ioc_(loop),
        acceptor_(ioc_),
        retry_(ioc_) {
    options_.MaxConnections = std::max<std::size_t>(options_.MaxConnections, 1);
  }

  // Whatever is left is closed, and the handlers still queued on the loop
  // find the server gone.
  ~ServerCore() {
    *alive_ = false;
    boost::system::error_code ignored;
    retry_.cancel();
    acceptor_.close(ignored);
    const std::vector<Session*> open(sessions_.begin(), sessions_.end());
    for (Session* s : open) s->Close();
  }

  // Listens as serving would and lets go at once: what would keep the
  // server from serving, or nothing.
  Error TryListen() {
    Error err = listen();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return err;
  }

  // Listens at once (a port that cannot be bound ends serving here) and
  // accepts once the loop runs.
  void Serve() { startListening(); }

  // True for the first caller only.
  bool TakeShutdown() { return !std::exchange(shutdownTaken_, true); }

  // Stops, then runs the loop on the caller's thread until every connection
  // and the acceptor are done, or the time-out has passed.
  void Shutdown() {
    const auto deadline = std::chrono::steady_clock::now() + options_.ShutdownTimeout;
    stopping_ = true;
    beginStop();
    while (!(sessions_.empty() && servingEnded_) && std::chrono::steady_clock::now() < deadline) {
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_until(deadline);
    }
    if (!(sessions_.empty() && servingEnded_)) {
      // Busy connections are left to finish on the loop; the destructor
      // closes what is left.
      logging::Infof("http server shutdown error: {}", "context deadline exceeded");
    }
    logging::Info("http server shutdown complete");
  }

  bool Stopping() const { return stopping_; }
  std::chrono::nanoseconds ReadHeaderTimeout() const { return options_.ReadHeaderTimeout; }

  HttpResponse Handle(const HttpRequest& request) { return handler_(request); }

  // Session bookkeeping.
  void Forget(Session* s) { sessions_.erase(s->position); }
  void MarkWaiting(Session* s) { sessions_.splice(sessions_.end(), sessions_, s->position); }

 private:
  // Listens and accepts from the next run of the loop on; a port that cannot
  // be bound ends serving here. Whether serving began.
  bool startListening() {
    if (Error err = listen()) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      servingEnded(err);
      return false;
    }
    acceptNext();
    return true;
  }

  Error listenError(std::string_view step, const boost::system::error_code& ec) const {
    return Error::New(fmt::format("listen tcp {}: {}: {}", address_, step, ec.message()));
  }

  Error listen() {
    if (port_ < 0 || port_ > 65535) return Error::New(fmt::format("listen tcp {}: invalid port", address_));
    const auto port = static_cast<unsigned short>(port_);
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (host_.empty()) {
      // All interfaces: IPv6 with IPv4-mapped addresses where the host has
      // IPv6, plain IPv4 otherwise.
      endpoint = tcp::endpoint(tcp::v6(), port);
      openAcceptor(tcp::v6(), ec);
      if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (ec) {
        acceptor_.close(ec);
        endpoint = tcp::endpoint(tcp::v4(), port);
        openAcceptor(tcp::v4(), ec);
      }
    } else {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host_, std::to_string(port), tcp::resolver::numeric_service, ec);
      if (ec) return listenError("lookup", ec);
      if (results.empty()) return listenError("lookup", asio::error::host_not_found);
      endpoint = results.begin()->endpoint();
      openAcceptor(endpoint.protocol(), ec);
    }
    if (ec) return listenError("socket", ec);
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return listenError("setsockopt", ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return listenError("bind", ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenError("listen", ec);
    // Accept finds out by EAGAIN that a connection has gone before it was
    // taken, instead of blocking the loop.
    acceptor_.non_blocking(true, ec);
    if (ec) return listenError("listen", ec);
    protocol_ = endpoint.protocol();
    return {};
  }

  // Opens the acceptor on a socket that is close-on-exec from its creation,
  // like every descriptor of the process; asio's own open cannot ask for it.
  void openAcceptor(const tcp& protocol, boost::system::error_code& ec) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
      return;
    }
    acceptor_.assign(protocol, fd, ec);
    if (ec) ::close(fd);
  }

  // Takes the next connection with accept4, which makes it close-on-exec as
  // it is created (asio's accept cannot), once the listener is readable.
  void acceptNext() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this, alive = alive_](const boost::system::error_code& ec) {
      if (!*alive) return;
      if (ec) {
        onAcceptError(ec);
        return;
      }
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        onAcceptError(boost::system::error_code(errno, boost::system::system_category()));
        return;
      }
      retryDelay_ = {};
      tcp::socket socket(ioc_);
      boost::system::error_code assigned;
      socket.assign(protocol_, fd, assigned);
      if (assigned) {
        ::close(fd);
      } else if (!stopping_ && makeRoom()) {
        openSession(std::move(socket));
      }
      acceptNext();
    });
  }

  void onAcceptError(const boost::system::error_code& ec) {
    if (stopping_) {
      servingEnded(ErrServerClosed);
      return;
    }
    // A connection that went before it was taken, or no connection after all.
    if (ec == asio::error::connection_aborted || ec.value() == EPROTO || ec == asio::error::try_again ||
        ec == asio::error::would_block || ec == asio::error::interrupted) {
      acceptNext();
      return;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      if (retryDelay_ == std::chrono::nanoseconds{}) {
        logging::WithError(Error::New(fmt::format("accept tcp {}: {}", address_, ec.message())))
            .Warn("http server cannot accept connections, retrying");
      }
      retryDelay_ = std::clamp<std::chrono::nanoseconds>(retryDelay_ * 2, kMinAcceptRetry, kMaxAcceptRetry);
      retry_.expires_after(retryDelay_);
      retry_.async_wait([this, alive = alive_](const boost::system::error_code& wait) {
        if (!*alive) return;
        if (stopping_ || wait) {
          servingEnded(ErrServerClosed);
          return;
        }
        acceptNext();
      });
      return;
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    servingEnded(Error::New(fmt::format("accept tcp {}: {}", address_, ec.message())));
  }

  // Makes room for one more connection; false when every open connection is
  // answering a request.
  bool makeRoom() {
    if (sessions_.size() < options_.MaxConnections) return true;
    // The front waited longest for its next request.
    for (Session* s : sessions_) {
      if (s->CloseIfIdle()) return true;
    }
    return false;
  }

  void openSession(tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int seconds = kKeepAliveSeconds;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    auto session = std::make_shared<Session>(*this, std::move(socket));
    session->position = sessions_.insert(sessions_.end(), session.get());
    session->Start();
  }

  // Stops accepting and closes every connection that is not answering a
  // request; those that are close once their answer is written.
  void beginStop() {
    boost::system::error_code ignored;
    retry_.cancel();
    acceptor_.close(ignored);
    const std::vector<Session*> open(sessions_.begin(), sessions_.end());
    for (Session* s : open) s->CloseIfIdle();
  }

  // Logs the end of serving, once.
  void servingEnded(const Error& err) {
    if (std::exchange(servingEnded_, true)) return;
    const bool unexpected = !Is(err, ErrServerClosed);
    if (unexpected) logging::WithError(err).Error("http server stopped unexpectedly");
    logging::WithError(err).Info("http server stopped");
    if (unexpected && options_.OnStoppedUnexpectedly) options_.OnStoppedUnexpectedly(err);
  }

  const std::string host_;
  const int64_t port_;
  const std::string address_;
  const HttpHandler handler_;
  ServerOptions options_;

  std::list<Session*> sessions_;  // open connections, longest waiting first
  asio::io_context& ioc_;         // the caller's loop
  tcp::acceptor acceptor_;
  tcp protocol_ = tcp::v4();  // the acceptor's, set by listen
  asio::steady_timer retry_;
  // False once the server has gone: a handler still queued on the loop must
  // not touch it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::chrono::nanoseconds retryDelay_{};

  bool stopping_ = false;       // the shutdown operation has begun
  bool shutdownTaken_ = false;  // the shutdown operation was called
  bool servingEnded_ = false;   // the end of serving was logged
};

Session::~Session() {
  if (!closed_) server_.Forget(this);
}

bool Session::CloseIfIdle() {
  if (phase_ == Phase::kAnswering) return false;
  close();
  return true;
}

void Session::waitForRequest() {
  phase_ = Phase::kWaiting;
  server_.MarkWaiting(this);
  // The header deadline runs from the accept for the first request, and from
  // the first byte for later ones: an idle keep-alive connection has none.
  if (first_ || buffer_.size() > 0) {
    readHeader();
    return;
  }
  stream_.expires_never();
  stream_.socket().async_wait(tcp::socket::wait_read,
                              [self = shared_from_this()](const boost::system::error_code& ec) {
                                if (ec || self->closed_) {
                                  self->close();
                                  return;
                                }
                                self->readHeader();
                              });
}

void Session::readHeader() {
  first_ = false;
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  stream_.expires_after(server_.ReadHeaderTimeout());
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void Session::onHeader(beast::error_code ec) {
  if (closed_) return;
  stream_.expires_never();
  if (!ec) {
    answer();
  } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    answerError(http::status::request_header_fields_too_large);
  } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    answerError(http::status::bad_request);
  } else {
    close();  // end of stream, reset, header deadline, or closed by the server
  }
}

void Session::answer() {
  phase_ = Phase::kAnswering;
  const HttpRequest& request = parser_->get();
  // The body is never read: a request that has one ends its connection.
  const bool hasBody = !parser_->is_done();
  bool keepAlive = request.keep_alive() && !hasBody;
  HttpResponse response;
  try {
    response = server_.Handle(request);
  } catch (const std::exception& e) {
    logging::WithError(Error::New(e.what())).Error("http handler failed");
    response = HttpResponse(http::status::internal_server_error, request.version());
    keepAlive = false;
  }
  response.version(request.version());
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  writeResponse(std::move(response), keepAlive);
}

void Session::answerError(http::status status) {
  phase_ = Phase::kAnswering;
  HttpResponse response(status, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = fmt::format("{} {}", static_cast<unsigned>(status), http::obsolete_reason(status));
  response.prepare_payload();
  writeResponse(std::move(response), false);
}

void Session::writeResponse(HttpResponse response, bool keepAlive) {
  response.keep_alive(keepAlive);
  response_ = std::move(response);
  http::async_write(stream_, response_,
                    [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                      if (self->closed_) return;
                      self->response_ = {};
                      if (ec) {
                        self->close();
                      } else if (!keepAlive || self->server_.Stopping()) {
                        self->closeGracefully();
                      } else {
                        self->waitForRequest();
                      }
                    });
}

void Session::closeGracefully() {
  phase_ = Phase::kClosing;
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  drain();
}

void Session::drain() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec || self->closed_) {
      self->close();
      return;
    }
    self->drain();
  });
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  stream_.close();
  server_.Forget(this);
}

namespace {

// An IPv6 literal is bracketed, so that the port stays apart.
std::string listenAddress(const std::string& host, int64_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace

Server::Server(boost::asio::io_context& loop, const std::string& host, int64_t port, HttpHandler handler,
               ServerOptions options) {
  std::string address = listenAddress(host, port);
  logging::Infof("HTTP interface starting on {}", address);
  core_ = std::make_unique<ServerCore>(loop, host, port, std::move(address), std::move(handler), options);
  core_->Serve();
}

Server::~Server() { Shutdown(); }

Error TryListen(const std::string& host, int64_t port) {
  asio::io_context loop(1);
  ServerCore core(loop, host, port, listenAddress(host, port), HttpHandler{}, ServerOptions{});
  return core.TryListen();
}

void Server::Shutdown() {
  if (core_->TakeShutdown()) core_->Shutdown();
}

}  // namespace kestrel::httpserver
