/*
 * Runs a small HTTP/1.1 server, plain or over TLS, that test code steers from its own threads
 * while one background thread does the I/O. The two sides meet in Impl: replies and settings go
 * in, counts, requests and handshake results come out, under one mutex. Each accepted socket
 * becomes a Session, which loops through Read, onRead, the action picked by Impl::record and
 * answered until something closes it. Pending handlers alone own a session, so a path that starts
 * no new operation ends it. The TLS context and port are set before the thread starts and are read
 * without the lock.
 */
#include "http_receiver.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <thread>
#include <type_traits>

namespace kestrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
namespace ssl = boost::asio::ssl;
using TlsStream = ssl::stream<beast::tcp_stream>;

namespace {

// Bounds a TLS handshake and the sending of a close_notify: a peer that
// stalls there cannot hold a test.
constexpr std::chrono::seconds kTlsDeadline{10};

// The common name in `cert`'s subject; empty when there is none.
std::string CommonName(X509* cert) {
  if (cert == nullptr) return {};
  X509_NAME* subject = X509_get_subject_name(cert);
  // Searching from -1 starts at the first entry, so of several common names the first is returned.
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the UTF-8 copy and leaves it to the caller, hence the OPENSSL_free() below;
  // a negative length means nothing was converted.
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (length < 0) return {};
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

// OpenSSL's reason alone, without the library's and function's names that
// Asio's message adds.
std::string HandshakeError(const beast::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return ec.message();
}

ssl::context MakeTlsContext(const TlsOptions& options) {
  ssl::context context(ssl::context::tls_server);
  SSL_CTX* native = context.native_handle();
  // A maxVersion of 0 skips the second call and leaves the upper bound at the library's default. A
  // maximum that OpenSSL does not accept ends in the exception.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      (options.maxVersion != 0 && SSL_CTX_set_max_proto_version(native, options.maxVersion) != 1)) {
    throw std::invalid_argument("HttpReceiver: TLS version " + std::to_string(options.maxVersion));
  }
  context.use_certificate_chain_file(options.certFile);
  context.use_private_key_file(options.keyFile, ssl::context::pem);
  // Sessions are resumed only within the context they were made in; with
  // client certificates asked for, OpenSSL refuses to resume without it.
  static constexpr unsigned char kSessionContext[] = "kestrel test receiver";
  // The length leaves out the terminating NUL: 21 bytes, within the 32 that OpenSSL allows for a
  // session id context.
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  if (!options.clientCaFile.empty()) {
    context.load_verify_file(options.clientCaFile);
    // Named in the certificate request, so that a client picks the right
    // certificate.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.clientCaFile.c_str());
    if (names == nullptr) throw std::invalid_argument("HttpReceiver: no CA in " + options.clientCaFile);
    // The context takes ownership of `names`, so it is not freed here.
    SSL_CTX_set_client_CA_list(native, names);
    // The second flag has an effect only together with verify_peer; it turns a missing client
    // certificate into a failed handshake instead of an anonymous client.
    context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return context;
}

}  // namespace

std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Sizes are compared first because strncasecmp() looks at n.size() bytes only: without that,
    // "Content" in a request would match a search for "Content-Length".
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

struct HttpReceiver::Impl {
  std::optional<ssl::context> tls;  // before ioc: the sessions it destroys use it
  asio::io_context ioc;
  // Declared after ioc, which it is built on, and therefore destroyed before it.
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;  // fixed once listening
  std::thread thread;

  // Mutable, like cv, so that the const getters and waits can lock it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Reply defaultReply;                     // guarded by mu
  std::deque<Reply> queued;               // guarded by mu
  std::vector<ReceivedRequest> requests;  // guarded by mu
  std::size_t requestCount = 0;           // guarded by mu
  bool keepRequests = true;               // guarded by mu
  std::size_t connections = 0;            // guarded by mu
  std::size_t closeEvery = 0;             // guarded by mu
  std::size_t handshakes = 0;             // guarded by mu
  std::size_t resumedHandshakes = 0;      // guarded by mu
  std::size_t failedHandshakes = 0;       // guarded by mu
  std::string lastHandshakeError;         // guarded by mu
  std::string lastVersion;                // guarded by mu
  std::string lastClientSubject;          // guarded by mu

  // Picks the reply for a request that was read completely, and books the request before anything
  // is sent, so a client that holds an answer can rely on its request being counted. A resetting
  // reply is used up but leaves no trace: with one kReset queued, a request and its retry give a
  // count of 1.
  Reply record(ReceivedRequest request) {
    std::lock_guard hold(mu);
    Reply next = defaultReply;
    if (!queued.empty()) {
      next = std::move(queued.front());
      queued.pop_front();
    }
    if (next.action != Reply::Action::kReset && next.action != Reply::Action::kCloseThenReset) {
      if (keepRequests) requests.push_back(std::move(request));
      ++requestCount;
      cv.notify_all();
    }
    return next;
  }

  // Books the outcome of a handshake. A failure leaves lastVersion and lastClientSubject as they
  // were, and a success leaves lastHandshakeError, so each describes the latest handshake of its
  // own kind.
  void handshaken(SSL* ssl, const beast::error_code& ec) {
    std::lock_guard hold(mu);
    if (ec) {
      ++failedHandshakes;
      lastHandshakeError = HandshakeError(ec);
    } else {
      ++handshakes;
      if (SSL_session_reused(ssl) == 1) ++resumedHandshakes;
      lastVersion = SSL_get_version(ssl);
      // The certificate is borrowed from the connection and must not be freed. Without one the
      // pointer is null and the subject becomes empty, replacing that of an earlier client.
      lastClientSubject = CommonName(SSL_get0_peer_certificate(ssl));
    }
    cv.notify_all();
  }

  // Asked again after each answer that leaves the connection open, so a new setting reaches
  // connections that are already open.
  std::size_t closeAfter() const {
    std::lock_guard hold(mu);
    return closeEvery;
  }

  void listen(const std::string& host, std::uint16_t wanted);
  void accept();
};

namespace {

// One connection, plain (beast::tcp_stream) or TLS (TlsStream); kept alive
// by the handlers it has pending.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  // Decides at compile time, so that TLS calls are not instantiated for a plain stream, which
  // lacks them.
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // `tls` is empty for a plain stream and holds the one shared ssl::context for a TLS stream.
  template <typename... Tls>
  Session(HttpReceiver::Impl& owner, tcp::socket socket, Tls&... tls)
      : owner_(owner), stream_(std::move(socket), tls...), timer_(stream_.get_executor()) {
    // Room for a whole request per read: Beast reads no more than the
    // buffer's free capacity at a time.
    buffer_.reserve(64 * 1024);
  }

  // Needs a shared_ptr to the session to exist already, since the handlers take
  // shared_from_this(); that is why the constructor does not begin the work itself.
  void Start() {
    if constexpr (kTls) {
      lowest().expires_after(kTlsDeadline);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) { self->onHandshake(ec); });
    } else {
      Read();
    }
  }

 private:
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;

  void onHandshake(beast::error_code ec) {
    // Lifts the handshake's deadline; otherwise it would also cut off later reads, such as those
    // of an idle keep-alive connection.
    lowest().expires_never();
    owner_.handshaken(stream_.native_handle(), ec);
    if (ec) return closeTcp();
    handshaken_ = true;
    Read();
  }

  void Read() {
    // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept, as
    // it may already hold bytes of the next request.
    parser_.emplace();
    // 16 MiB. A larger body makes the read fail, and onRead() then closes without recording the
    // request.
    parser_->body_limit(16 * 1024 * 1024);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // Also the normal end of a keep-alive connection, when the client closes instead of sending
    // another request.
    if (ec) return close();
    auto request = parser_->release();
    ReceivedRequest got;
    got.method = std::string(request.method_string());
    got.target = std::string(request.target());
    for (const auto& field : request) got.headers.emplace_back(field.name_string(), field.value());
    got.body = std::move(request.body());
    // Follows the request's version and Connection field: HTTP/1.1 stays open unless it says
    // "close", HTTP/1.0 closes unless it says "keep-alive".
    keepAlive_ = request.keep_alive();
    reply_ = owner_.record(std::move(got));

    switch (reply_.action) {
      case Reply::Action::kCloseWithoutAnswer:
        return close();
      case Reply::Action::kHalfCloseWithoutAnswer:
        // The socket stays open for reading after the FIN, and drain() holds the session until the
        // peer closes too.
        return sayCloseNotify([self = shared_from_this()] {
          beast::error_code ignored;
          self->socket().shutdown(tcp::socket::shutdown_send, ignored);
          self->drain();
        });
      case Reply::Action::kCloseThenReset: {
        beast::error_code ignored;
        // Acts on the TCP socket directly, so even over TLS the FIN goes out without a
        // close_notify.
        socket().shutdown(tcp::socket::shutdown_send, ignored);
        return reset();
      }
      case Reply::Action::kReset:
        return reset();
      case Reply::Action::kNeverAnswer:
        // The pending read keeps the session alive and notices when the peer gives up.
        return drain();
      case Reply::Action::kCloseMidResponse:
        // Kept in a member because async_write() does not copy the bytes it is given. The body
        // stops 89 bytes short of the promised 100.
        raw_ = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":";
        asio::async_write(stream_, asio::buffer(raw_),
                          [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
        return;
      case Reply::Action::kCloseMidHeader:
        raw_ = "HTTP/1.1 200 OK\r\nContent-Le";
        asio::async_write(stream_, asio::buffer(raw_),
                          [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
        return;
      case Reply::Action::kBodyLater:
        // Announces the length before the body exists on the wire: status 200 with body "hello"
        // gives "Content-Length: 5". The extra fields in reply_.headers are not sent on this path.
        raw_ = "HTTP/1.1 " + std::to_string(reply_.status) + " Whatever\r\nContent-Length: " +
               std::to_string(reply_.body.size()) + "\r\n\r\n";
        asio::async_write(stream_, asio::buffer(raw_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          // The delay runs from the moment the header was written, not from the arrival of the
          // request.
          self->timer_.expires_after(self->reply_.delay);
          self->timer_.async_wait([self](beast::error_code e) {
            if (e) return;
            asio::async_write(self->stream_, asio::buffer(self->reply_.body),
                              [self](beast::error_code ec2, std::size_t) { self->answered(ec2); });
          });
        });
        return;
      case Reply::Action::kCloseAfterAnswer:
        // Makes answered() close after the write, while the answer itself gives the client no hint
        // of it.
        keepAlive_ = false;
        return answer(/*announceClose=*/false);
      case Reply::Action::kAnswer:
        if (reply_.delay.count() <= 0) return answer();
        timer_.expires_after(reply_.delay);
        timer_.async_wait([self = shared_from_this()](beast::error_code e) {
          if (!e) self->answer();
        });
        return;
    }
  }

  // Answers `reply_`; the connection stays open when the request allows it.
  // Without `announceClose` a close is not said in the answer.
  void answer(bool announceClose = true) {
    // Starts afresh so that fields of the previous answer on this connection do not carry over.
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(reply_.status));
    if (announceClose) response_.keep_alive(keepAlive_);
    // set() replaces a field of the same name, so of duplicates in reply_.headers the last one
    // wins, and a "Connection" given there overrides the line above.
    for (const auto& [name, value] : reply_.headers) response_.set(name, value);
    response_.body() = reply_.body;
    // Comes after the body and the extra fields: it derives Content-Length from the body and
    // overwrites one set by hand.
    response_.prepare_payload();
    bhttp::async_write(stream_, response_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->answered(ec); });
  }

  // After an answer was written (or failed to be): the next request, or
  // the close that the request, the answer or SetCloseEvery() asks for.
  void answered(beast::error_code ec) {
    if (ec || !keepAlive_) return close();
    const std::size_t every = owner_.closeAfter();
    // While `every` is 0 the increment is skipped, so answers given before the setting was
    // switched on do not count. After three such answers and SetCloseEvery(2), the fourth counts
    // as 1 and the fifth closes.
    if (every != 0 && ++answers_ % every == 0) return close();
    Read();
  }

  // Closes with a zero linger time: RST at once, and no FIN (nor
  // close_notify) of its own.
  void reset() {
    beast::error_code ignored;
    // Has to precede close(), which is the call that sends the RST.
    socket().set_option(asio::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
  }

  // Reads and ignores, below TLS, until the peer closes.
  void drain() {
    // Reading under the TLS layer means a close_notify from the peer is just more bytes to drop;
    // only the end of the TCP connection, or an error on it, ends the loop.
    lowest().async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closeTcp();
      self->drain();
    });
  }

  // A clean close: close_notify over TLS, then FIN.
  void close() {
    sayCloseNotify([self = shared_from_this()] { self->closeTcp(); });
  }

  // Sends close_notify, once a handshake has completed, then calls `then`.
  // Marked as received already, the peer's close_notify is not waited
  // for: Asio's shutdown ends once ours is written.
  template <typename Then>
  void sayCloseNotify(Then then) {
    if constexpr (kTls) {
      // Before a completed handshake there is no TLS session to close, and the flag keeps
      // close_notify to one per connection.
      if (handshaken_ && !closeNotified_) {
        closeNotified_ = true;
        SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
        lowest().expires_after(kTlsDeadline);
        // The result is ignored: whether close_notify went out or timed out, `then` still runs and
        // goes on with the TCP side.
        stream_.async_shutdown([self = shared_from_this(), then = std::move(then)](beast::error_code) mutable {
          self->lowest().expires_never();
          then();
        });
        return;
      }
    }
    // Here `then` runs before this function returns, whereas after a close_notify it runs later
    // from a handler; callers must do nothing more after the call.
    then();
  }

  void closeTcp() {
    // Errors are ignored because the peer may be gone already, in which case shutdown() fails but
    // the socket still has to be closed.
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  tcp::socket& socket() { return lowest().socket(); }

  // Valid in handlers, which run only while the receiver exists. Sessions left over at the end are
  // destroyed with ioc, after the mutex and counters declared behind it, so a destructor here must
  // not use it.
  HttpReceiver::Impl& owner_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> response_;
  // A member, since a delayed or running write still refers to its body.
  Reply reply_;
  bool keepAlive_ = true;
  bool handshaken_ = false;
  bool closeNotified_ = false;
  std::size_t answers_ = 0;  // on this connection
  std::string raw_;
  char scratch_[1024];
};

}  // namespace

void HttpReceiver::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed
    {
      std::lock_guard hold(mu);
      // Counted before any handshake, so a connection whose handshake fails is included.
      ++connections;
    }
    if (tls) {
      // All TLS sessions share this one context, which is what lets a later connection resume the
      // session of an earlier one.
      std::make_shared<Session<TlsStream>>(*this, std::move(socket), *tls)->Start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket))->Start();
    }
    // Arms the next accept; this also keeps io_context::run() supplied with work while no
    // connection is open.
    accept();
  });
}

HttpReceiver::HttpReceiver(const std::string& host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->listen(host, port);
}

HttpReceiver::HttpReceiver(TlsOptions tls, const std::string& host, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  // Must come before listen(), which starts the thread that reads `tls` without a lock.
  impl_->tls.emplace(MakeTlsContext(tls));
  impl_->listen(host, port);
}

// Starts the thread as its last step, so if an earlier step throws there is no running thread to
// join while the constructor unwinds.
void HttpReceiver::Impl::listen(const std::string& host, std::uint16_t wanted) {
  // make_address() parses numeric addresses only and throws for a host name such as "localhost".
  const tcp::endpoint endpoint(asio::ip::make_address(host), wanted);
  acceptor.open(endpoint.protocol());
  // Set before bind(), where it takes effect: a fixed port can be bound again while old
  // connections on it are still in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  // With `wanted` 0 the system picks the port, so the real number is read back from the socket.
  port = acceptor.local_endpoint().port();
  // Queued before run() starts, which would otherwise find no work and return at once.
  accept();
  thread = std::thread([this] { ioc.run(); });
}

HttpReceiver::~HttpReceiver() {
  // Pending sessions are destroyed with the io_context, which closes them.
  impl_->ioc.stop();
  // stop() lets a handler that is running finish, and that handler may use Impl, so Impl must
  // outlive the join. Destroying a thread that is still joinable would also terminate the process.
  impl_->thread.join();
}

std::uint16_t HttpReceiver::Port() const noexcept { return impl_->port; }

std::string HttpReceiver::Url(std::string_view path) const {
  // The address is fixed, whatever host the receiver was told to listen on, and `path` is appended
  // as given, so it needs its leading slash.
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(Port()) + std::string(path);
}

void HttpReceiver::SetReply(Reply reply) {
  // Affects requests recorded from now on; one that is waiting out its delay keeps the reply it
  // took.
  std::lock_guard hold(impl_->mu);
  impl_->defaultReply = std::move(reply);
}

void HttpReceiver::QueueReply(Reply reply) {
  // One queue serves all connections, so replies go out in the order in which requests finish
  // arriving, whichever connection they come on.
  std::lock_guard hold(impl_->mu);
  impl_->queued.push_back(std::move(reply));
}

void HttpReceiver::SetKeepRequests(bool keep) {
  std::lock_guard hold(impl_->mu);
  // Switching this off keeps the requests stored so far.
  impl_->keepRequests = keep;
}

std::size_t HttpReceiver::RequestCount() const {
  std::lock_guard hold(impl_->mu);
  return impl_->requestCount;
}

std::vector<ReceivedRequest> HttpReceiver::Requests() const {
  std::lock_guard hold(impl_->mu);
  // A copy made under the lock, so the caller's vector does not change as more requests come in.
  return impl_->requests;
}

bool HttpReceiver::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock hold(impl_->mu);
  // `n` is a total since construction: after three requests, waiting for one more takes n = 4. The
  // mutex is released while waiting, and the result is whether the total was reached, even if only
  // at the time-out.
  return impl_->cv.wait_for(hold, timeout, [&] { return impl_->requestCount >= n; });
}

std::size_t HttpReceiver::Connections() const {
  std::lock_guard hold(impl_->mu);
  return impl_->connections;
}

void HttpReceiver::SetCloseEvery(std::size_t n) {
  std::lock_guard hold(impl_->mu);
  impl_->closeEvery = n;
}

std::size_t HttpReceiver::Handshakes() const {
  std::lock_guard hold(impl_->mu);
  return impl_->handshakes;
}

std::size_t HttpReceiver::ResumedHandshakes() const {
  std::lock_guard hold(impl_->mu);
  return impl_->resumedHandshakes;
}

std::size_t HttpReceiver::FailedHandshakes() const {
  std::lock_guard hold(impl_->mu);
  return impl_->failedHandshakes;
}

bool HttpReceiver::WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock hold(impl_->mu);
  // Two completed handshakes and one failed satisfy n = 3, so a true result alone does not say
  // that any succeeded.
  return impl_->cv.wait_for(hold, timeout,
                            [&] { return impl_->handshakes + impl_->failedHandshakes >= n; });
}

std::string HttpReceiver::LastHandshakeError() const {
  std::lock_guard hold(impl_->mu);
  return impl_->lastHandshakeError;
}

std::string HttpReceiver::LastVersion() const {
  std::lock_guard hold(impl_->mu);
  return impl_->lastVersion;
}

std::string HttpReceiver::LastClientSubject() const {
  std::lock_guard hold(impl_->mu);
  return impl_->lastClientSubject;
}

}  // namespace kestrel::testing
