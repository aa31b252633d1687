#include "httpclient/client.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "loopio/deadline.h"
#include "loopio/read_op.h"

namespace kestrel::httpclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

// How long an end of stream in place of the answer waits for the reset that
// shows the request met a socket already closed. The reset follows one round
// trip after the request; one arriving later leaves a send failure, never a
// second request.
constexpr std::chrono::milliseconds kResetWait{100};

std::string base64(std::string_view text) {
  std::string out(beast::detail::base64::encoded_size(text.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), text.data(), text.size()));
  return out;
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void notify(Observer* observer, void (Observer::*event)(Clock::time_point), Clock::time_point at) {
  if (observer != nullptr) (observer->*event)(at);
}
void notify(Observer* observer, void (Observer::*event)(Clock::time_point)) {
  if (observer != nullptr) notify(observer, event, Clock::now());
}

}  // namespace

Result<Endpoint> Endpoint::Parse(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::unexpected(Error::New("invalid URL: embedded NUL"));
  auto parsed = urls::parse_uri(urls::string_view(url.data(), url.size()));
  if (!parsed) return std::unexpected(Error::New(fmt::format("invalid URL: {}", parsed.error().message())));
  const urls::url_view& u = *parsed;
  // Boost.URL lets a path that does not begin with "/" follow the authority
  // ("http://h:8o80/x" as port 8 and path "o80/x"); no URL has one, and a
  // typo in a port or host must not send the documents elsewhere.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return std::unexpected(Error::New("invalid URL: the authority is followed by something other than a path"));
  }

  Endpoint e;
  e.masked_ = std::string(url);
  // The view points into `url`, so the password's place in the text is known
  // exactly: nothing else of the URL changes in log lines.
  if (u.has_password() && !u.encoded_password().empty()) {
    const auto password = u.encoded_password();
    e.masked_.replace(static_cast<std::size_t>(password.data() - url.data()), password.size(), "xxxxx");
    e.password_ = true;
  }

  e.tls_ = u.scheme_id() == urls::scheme::https;
  e.port_ = e.tls_ ? 443 : 80;
  if (u.scheme_id() != urls::scheme::http && !e.tls_) {
    e.unsupported_ = Error::New(fmt::format("unsupported protocol scheme \"{}\"", std::string_view(u.scheme())));
    return e;
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    e.unsupported_ = Error::New("no host in request URL");
    return e;
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      e.literal_ = true;
      break;
    case urls::host_type::name:
      break;
    default:
      e.unsupported_ = Error::New("unsupported host in request URL");
      return e;
  }
  e.host_ = u.host_address();
  if (e.literal_) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(e.host_, ec);
    e.loopback_ = !ec && address.is_loopback();
  } else {
    std::string name = e.host_;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.ends_with('.')) name.pop_back();
    e.loopback_ = name == "localhost" || name.ends_with(".localhost");
  }
  e.hostHeader_ = std::string(u.encoded_host());
  if (u.has_port() && !u.port().empty()) {
    // The URL grammar allows any run of digits; a TCP port is 1 to 65535.
    const std::string_view text(u.port().data(), u.port().size());
    unsigned long port = 0;
    for (char c : text) {
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) break;
    }
    if (port == 0 || port > 65535) {
      e.unsupported_ = Error::New(fmt::format("invalid port \"{}\"", text));
      return e;
    }
    e.port_ = static_cast<std::uint16_t>(port);
    e.hostHeader_ = std::string(u.encoded_host_and_port());
  }
  e.target_ = std::string(u.encoded_target());
  if (!e.target_.starts_with('/')) e.target_.insert(0, "/");
  if (u.has_userinfo()) e.authorization_ = "Basic " + base64(u.user() + ":" + u.password());
  return e;
}

// The answer's status line and header, parsed by Beast with nothing kept but
// the status: the exchange ends at the header, and of its fields only what
// Beast itself reads matters (the length or chunking that tells whether a
// body follows, and Connection for keep-alive). Nothing is allocated.
class AnswerParser final : public bhttp::basic_parser<false> {
 public:
  unsigned Status() const noexcept { return status_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(bhttp::field, beast::string_view, beast::string_view, beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  unsigned status_ = 0;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(asio::io_context& loop, Endpoint e, std::string contentType, std::chrono::nanoseconds t,
       std::shared_ptr<TlsContext> tlsContext)
      : endpoint(std::move(e)),
        timeout(t),
        ioc(loop),
        socket(loop),
        timer(loopio::Deadline::New(loop, this, &Impl::deadlineExpired)),
        readOp(loopio::ReadOp::New(this, &Impl::performRead, &Impl::completeRead, &Impl::abandonRead)),
        tls(std::move(tlsContext)) {
    if (endpoint.IsTls() && !endpoint.Unsupported() && !tls) {
      if (auto loaded = TlsContext::Load({})) {
        tls = std::move(*loaded);
      } else {
        tlsError = loaded.error();
      }
    }
    if (!endpoint.IsTls()) tls.reset();
    // Everything of the request but its length and body is the same for
    // every request: written out once.
    head = fmt::format("PUT {} HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\n", endpoint.Target(),
                       endpoint.HostHeader(), contentType);
    if (!endpoint.Authorization().empty()) head += fmt::format("Authorization: {}\r\n", endpoint.Authorization());
    head += "Content-Length: ";
  }

  // How the first attempt on the kept-alive connection went when it was
  // made outside the coroutine (FastPut) and failed.
  struct FirstAttempt {
    beast::error_code ec;
    bool written = false;
    bool answerBegan = false;
    std::string_view step;
  };

  // The exchange as a coroutine: connecting when needed, the resend rule.
  // With `first`, the exchange continues after that failed attempt.
  asio::awaitable<Result<unsigned>> Put(std::string_view body, Observer* observer,
                                        std::optional<FirstAttempt> first = std::nullopt);
  // The common case without the coroutine's hand-overs: on the kept-alive
  // connection, the request written at once and the answer's header read
  // with a plain completion. Anything else continues in Put.
  void FastPut(std::string_view body, Observer* observer, Completion done);
  void readHeaderFast(std::string_view body, Observer* observer, Completion done, bool answerBegan);
  // The answer's header on plain http: read when the loop's reactor finds
  // the socket readable (no read into EAGAIN after the answer before), and
  // parsed as it comes.
  void readAnswerFast();
  // Parses what the buffer holds; reads on when the header is incomplete.
  void parseAnswerFast();
  void answerFailedFast(beast::error_code ec);
  static loopio::ReadOp::Outcome performRead(void* self, boost::system::error_code& ec, std::size_t& n);
  static void completeRead(void* self, const boost::system::error_code& ec, std::size_t n);
  // The loop went with the read pending: the exchange goes too.
  static void abandonRead(void* self) { static_cast<Impl*>(self)->fast = {}; }
  // The header is in: the exchange ends (after an informational answer,
  // the next header is read).
  void answerHeaderFast();
  // The same over TLS: the request in one piece to the stream, which
  // writes it as the socket takes it.
  void FastPutTls(std::string_view body, Observer* observer, Completion done);
  // Runs Put as a coroutine: the whole exchange, or (with `first`) the rest
  // of a failed fast attempt.
  void continueInPut(std::string_view body, Observer* observer, Completion done,
                     std::optional<FirstAttempt> first);
  // Ends an exchange: its completion, unless the client has gone. A client
  // the completion gave no next exchange is idle: its deadline goes.
  void finish(const Completion& done, Result<unsigned> result) {
    busy = false;
    answered = true;
    if (!abandoned) done(std::move(result));
    answered = false;
    if (!busy) timer->Disarm();
  }
  // The request's buffers: the fixed head, the length and `body`.
  std::array<asio::const_buffer, 3> requestBuffers(std::string_view body) {
    const auto length = fmt::format_to_n(tail, sizeof tail, "{}\r\n\r\n", body.size());
    return {asio::buffer(head), asio::buffer(tail, length.size), asio::buffer(body)};
  }
  // The same in one piece for the TLS stream, which encrypts one buffer per
  // write: three buffers would make three records and three sends.
  std::array<asio::const_buffer, 3> tlsRequest(const std::array<asio::const_buffer, 3>& parts) {
    tlsBuffer.clear();
    for (const asio::const_buffer& part : parts) tlsBuffer.append(static_cast<const char*>(part.data()), part.size());
    return {asio::buffer(tlsBuffer), asio::const_buffer(), asio::const_buffer()};
  }
  asio::awaitable<Error> Connect(Observer* observer);
  // The TLS handshake on the socket just connected to `where`.
  asio::awaitable<Error> Handshake(const std::string& where);
  asio::awaitable<Result<std::vector<tcp::endpoint>>> Resolve(Observer* observer);
  // Whether the kept-alive connection can take the next request: still open
  // at the peer's end and with nothing unread on it.
  bool Reusable();
  // Whether a request written whole whose answer failed with `ec` before its
  // first byte provably never reached the receiver: the connection was reset.
  // May wait until the deadline, at most kResetWait.
  asio::awaitable<bool> ResetBeforeAnswer(const beast::error_code& ec);

  // The deadline of the exchange in progress, held by a loopio::Deadline:
  // setting it makes no system call, so it is set for every exchange. An
  // idle client has none, so an idle service is not woken.
  void StartDeadline(Clock::time_point now = Clock::now()) {
    deadline = now + timeout;
    timedOut = false;
    busy = true;
  }
  void ArmDeadline() { timer->Arm(deadline); }
  // An exchange on the kept-alive connection, which is the exchange's from
  // its start: one reading of the clock for the deadline and the trace.
  void startOnKeptConnection(Observer* observer) {
    const Clock::time_point start = Clock::now();
    StartDeadline(start);
    notify(observer, &Observer::GotConnection, start);
  }
  static void deadlineExpired(void* owner) {
    auto* self = static_cast<Impl*>(owner);
    if (!self->busy) return;
    // The deadline has passed: whatever the exchange waits for ends now.
    self->timedOut = true;
    beast::error_code ignored;
    self->socket.cancel(ignored);
    if (self->resolveWake != nullptr) self->resolveWake->cancel();
  }
  bool Expired() const { return timedOut || Clock::now() >= deadline; }
  // An operation that ended with `ec`: the deadline's cancellation reads as a time-out.
  beast::error_code Mapped(beast::error_code ec) const {
    if (ec && timedOut) return beast::error::timeout;
    return ec;
  }

  void Close() {
    if (!connected) return;
    // OpenSSL takes a session whose connection ends without a shutdown for
    // a broken one and will not resume it. The connection is ours to end:
    // marked as shut down, its session stays good for the next connection.
    if (stream) TlsContext::MarkShutDown(stream->native_handle());
    beast::error_code ignored;
    socket.close(ignored);
    connected = false;
  }

  Error StepError(std::string_view step, const beast::error_code& ec) {
    if (ec == beast::error::timeout) {
      return Error::New(fmt::format("{}: timed out after {} ms", step,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    }
    if (ec.category() == asio::error::get_ssl_category()) {
      return Error::New(fmt::format("{}: {}", step,
                                    TlsFailure(stream ? stream->native_handle() : nullptr,
                                               static_cast<unsigned long>(ec.value()))));
    }
    if (ec == asio::ssl::error::stream_truncated) {
      return Error::New(fmt::format("{}: connection closed without a TLS close_notify", step));
    }
    return Error::New(fmt::format("{}: {}", step, ec.message()));
  }

  ~Impl() {
    readOp->Release();
    timer->Release();
  }

  // The answer's header with `status` is in. A body, announced or read to
  // the connection's end, stays unread: the connection goes with it, as it
  // does after a 101 or a close the answer asks for.
  void closeAfterAnswer(unsigned status) {
    if (!parser->is_done() || !parser->keep_alive() || buffer.size() != 0 || status == 101) Close();
  }

  const Endpoint endpoint;
  const std::chrono::nanoseconds timeout;
  asio::io_context& ioc;
  loopio::Socket<tcp::socket> socket;
  loopio::Deadline* timer;  // the exchange's deadline
  loopio::ReadOp* readOp;  // the fast path's answer reads
  // The fast path's exchange while its answer is read.
  struct FastExchange {
    std::string_view body;
    Observer* observer = nullptr;
    Completion done;
    bool answerBegan = false;
    std::shared_ptr<Impl> self;  // keeps the client while the read is pending
  } fast;
  Clock::time_point deadline{};
  bool timedOut = false;
  bool busy = false;
  bool answered = false;  // inside the completion of an exchange
  bool abandoned = false;                    // the client has gone: no completion
  asio::steady_timer* resolveWake = nullptr;  // while a lookup is awaited
  std::optional<tcp::resolver> resolver;      // only for host names
  beast::flat_buffer buffer;
  std::string head;  // the request up to the Content-Length value
  char tail[32];     // the Content-Length value and the end of the header
  std::optional<AnswerParser> parser;
  bool connected = false;
  std::uint64_t opened = 0;
  // https only. The stream is made anew for each connection, in Connect,
  // when no operation is pending on the old one.
  std::shared_ptr<TlsContext> tls;
  Error tlsError;  // why an https endpoint has no TLS context
  TlsSessions sessions;
  std::optional<asio::ssl::stream<tcp::socket&>> stream;
  std::string tlsBuffer;  // the request in one piece
  std::uint64_t handshakes = 0;
  std::uint64_t resumed = 0;
};

asio::awaitable<Result<std::vector<tcp::endpoint>>> Client::Impl::Resolve(Observer* observer) {
  if (endpoint.IsAddressLiteral()) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(endpoint.Host(), ec);
    if (ec) co_return std::unexpected(Error::New(fmt::format("invalid address \"{}\"", endpoint.Host())));
    co_return std::vector<tcp::endpoint>{tcp::endpoint(address, endpoint.Port())};
  }
  // The lookup runs on the resolver's own thread and cannot be interrupted;
  // at the deadline the exchange stops waiting for it, and its late answer
  // lands in the shared state, which outlives this call.
  struct State {
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type results;
    asio::steady_timer* wake = nullptr;  // while the exchange waits
  };
  auto state = std::make_shared<State>();
  if (!resolver) resolver.emplace(ioc);
  notify(observer, &Observer::NameLookupStarted);
  asio::steady_timer wake(ioc, Clock::time_point::max());
  state->wake = &wake;
  resolveWake = &wake;
  resolver->async_resolve(endpoint.Host(), std::to_string(endpoint.Port()), tcp::resolver::numeric_service,
                          [state](beast::error_code ec, tcp::resolver::results_type results) {
                            state->ec = ec;
                            state->results = std::move(results);
                            state->done = true;
                            if (state->wake != nullptr) state->wake->cancel();
                          });
  if (!state->done && !Expired()) co_await wake.async_wait(kTuple);
  state->wake = nullptr;
  resolveWake = nullptr;
  notify(observer, &Observer::NameLookupDone);
  if (!state->done) {
    resolver->cancel();
    co_return std::unexpected(StepError(fmt::format("lookup {}", endpoint.Host()), beast::error::timeout));
  }
  if (state->ec) co_return std::unexpected(StepError(fmt::format("lookup {}", endpoint.Host()), state->ec));
  std::vector<tcp::endpoint> out;
  for (const auto& entry : state->results) out.push_back(entry.endpoint());
  if (out.empty()) co_return std::unexpected(Error::New(fmt::format("lookup {}: no addresses", endpoint.Host())));
  co_return out;
}

asio::awaitable<Error> Client::Impl::Connect(Observer* observer) {
  Close();
  auto addresses = co_await Resolve(observer);
  if (!addresses) co_return addresses.error();
  beast::error_code ec;
  tcp::endpoint tried;
  for (const tcp::endpoint& address : *addresses) {
    tried = address;
    notify(observer, &Observer::ConnectStarted);
    // Opened here rather than by the connect so that the descriptor is
    // close-on-exec like every other descriptor of the process.
    socket.open(address.protocol(), ec);
    if (!ec && ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
    if (!ec) {
      if (Expired()) {
        ec = beast::error::timeout;
      } else {
        std::tie(ec) = co_await socket.async_connect(address, kTuple);
        ec = Mapped(ec);
      }
    }
    notify(observer, &Observer::ConnectDone);
    if (!ec) break;
    beast::error_code ignored;
    socket.close(ignored);
    if (ec == beast::error::timeout) break;
  }
  const std::string host = tried.address().to_string();
  const std::string where =
      tried.address().is_v6() ? fmt::format("[{}]:{}", host, tried.port()) : fmt::format("{}:{}", host, tried.port());
  if (ec) co_return StepError("connect " + where, ec);
  if (tls) {
    if (Error err = co_await Handshake(where)) {
      beast::error_code ignored;
      socket.close(ignored);
      co_return err;
    }
  }
  // One write carries the whole request; nothing is gained by holding its tail back.
  socket.set_option(tcp::no_delay(true), ec);
  // FastPut writes without waiting.
  socket.non_blocking(true, ec);
  connected = true;
  ++opened;
  buffer.consume(buffer.size());
  notify(observer, &Observer::GotConnection);
  co_return Error{};
}

asio::awaitable<Error> Client::Impl::Handshake(const std::string& where) {
  stream.emplace(socket, tls->Native());
  if (Error err = tls->Prepare(stream->native_handle(), endpoint.Host(), endpoint.IsAddressLiteral(), sessions)) {
    co_return err;
  }
  beast::error_code ec = beast::error::timeout;
  if (!Expired()) {
    std::tie(ec) = co_await stream->async_handshake(asio::ssl::stream_base::client, kTuple);
    ec = Mapped(ec);
  }
  if (ec) co_return StepError("TLS handshake with " + where, ec);
  ++handshakes;
  if (TlsContext::Resumed(stream->native_handle())) ++resumed;
  co_return Error{};
}

bool Client::Impl::Reusable() {
  if (!connected || buffer.size() != 0) return false;
  // Something the TLS layer read past the last answer (a close_notify that
  // came with it) is as telling as a byte on the socket.
  if (stream && !TlsContext::Idle(stream->native_handle())) return false;
  // Taken up again in the completion of the answer just read from it: the
  // loop has waited for nothing since. A close the peer sent right behind
  // that answer meets the next request as a reset, which the resend rule
  // answers on a fresh connection.
  if (answered) return true;
  // Over TLS, records may follow the answer unasked: TLS 1.3 session
  // tickets, or the close_notify of a receiver that closes. They are read
  // now (without waiting: the socket is non-blocking); a ticket is kept for
  // the next connection, anything else ends this one.
  for (int records = 0; records < 8; ++records) {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Nothing to read is the only good answer: 0 is the peer's close, a byte
    // is something the peer sent unasked, an error a broken connection.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) && (!stream || TlsContext::Idle(stream->native_handle()));
    if (n == 0 || !stream) return false;
    beast::error_code ec;
    stream->read_some(asio::buffer(&byte, 1), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return false;
  }
  return false;
}

asio::awaitable<bool> Client::Impl::ResetBeforeAnswer(const beast::error_code& ec) {
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) co_return true;
  if (ec != bhttp::error::end_of_stream && ec != asio::ssl::error::stream_truncated) co_return false;
  // The peer's FIN alone proves nothing: the receiver may have read the whole
  // request before it closed. But a FIN that crossed the request is followed
  // by a reset, the answer of a closed socket to the request, and Linux then
  // reports the end of stream on reads and keeps the reset as the socket's
  // pending error (EPIPE). Wait for it: epoll reports it as an error or a
  // hang-up, neither of which a clean close raises while our side is open.
  const int fd = socket.native_handle();
  auto pendingReset = [fd] {
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return false;
    return pending == EPIPE || pending == ECONNRESET;
  };
  if (pendingReset()) co_return true;
  const auto waitUntil = std::min(deadline, Clock::now() + kResetWait);
  if (Clock::now() >= waitUntil) co_return false;
  asio::steady_timer wait(ioc, waitUntil);
  wait.async_wait([this](beast::error_code timerEc) {
    if (!timerEc) {
      beast::error_code ignored;
      socket.cancel(ignored);
    }
  });
  co_await socket.async_wait(tcp::socket::wait_error, kTuple);
  wait.cancel();
  co_return pendingReset();
}

asio::awaitable<Result<unsigned>> Client::Impl::Put(std::string_view body, Observer* observer,
                                                   std::optional<FirstAttempt> first) {
  bool reused = true;
  if (!first) {
    if (endpoint.Unsupported()) co_return std::unexpected(endpoint.Unsupported());
    if (tlsError) co_return std::unexpected(tlsError);
    StartDeadline();
    ArmDeadline();
    reused = Reusable();
    if (reused) {
      notify(observer, &Observer::GotConnection);
    } else if (Error err = co_await Connect(observer)) {
      co_return std::unexpected(err);
    }
  }
  std::array<asio::const_buffer, 3> request = requestBuffers(body);
  if (tls) request = tlsRequest(request);

  for (;;) {
    std::string_view step = "write";
    beast::error_code ec;
    bool written = false;
    bool answerBegan = false;
    if (first) {
      // The attempt FastPut made.
      ec = first->ec;
      written = first->written;
      answerBegan = first->answerBegan;
      step = first->step;
      first.reset();
    } else if (Expired()) {
      ec = beast::error::timeout;
    } else {
      // Not a conditional expression: GCC 12 evaluates both co_awaits of one.
      if (tls) {
        std::tie(ec, std::ignore) = co_await asio::async_write(*stream, request, kTuple);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(socket, request, kTuple);
      }
      ec = Mapped(ec);
      written = !ec;
    }
    unsigned status = 0;
    if (written && !ec) {
      step = "read";
      // Informational answers come before the real one; 101 ends the exchange.
      do {
        parser.emplace();
        if (tls) {
          std::tie(ec, std::ignore) = co_await bhttp::async_read_header(*stream, buffer, *parser, kTuple);
        } else {
          std::tie(ec, std::ignore) = co_await bhttp::async_read_header(socket, buffer, *parser, kTuple);
        }
        ec = Mapped(ec);
        answerBegan = answerBegan || parser->got_some() || buffer.size() != 0;
        if (ec) break;
        status = parser->Status();
      } while (status / 100 == 1 && status != 101);
    }
    if (!ec) {
      closeAfterAnswer(status);
      co_return status;
    }
    // Sent once more only when the receiver provably did not get it: the write
    // failed, or the connection was reset before any byte of the answer.
    const bool again = reused && !answerBegan && ec != beast::error::timeout &&
                       ec != asio::error::operation_aborted && (!written || co_await ResetBeforeAnswer(ec));
    Close();
    if (again) {
      reused = false;
      if (Error err = co_await Connect(observer)) co_return std::unexpected(err);
      continue;
    }
    co_return std::unexpected(StepError(step, ec));
  }
}

Client::Client(asio::io_context& loop, Endpoint endpoint, std::string contentType, std::chrono::nanoseconds timeout,
               std::shared_ptr<TlsContext> tls)
    : impl_(std::make_shared<Impl>(loop, std::move(endpoint), std::move(contentType), timeout, std::move(tls))) {}

Client::Client(Endpoint endpoint, std::string contentType, std::chrono::nanoseconds timeout,
               std::shared_ptr<TlsContext> tls)
    : own_(std::make_unique<asio::io_context>(1)),
      impl_(std::make_shared<Impl>(*own_, std::move(endpoint), std::move(contentType), timeout, std::move(tls))) {}

Client::~Client() {
  impl_->abandoned = true;
  impl_->Close();
  impl_->timer->Disarm();
  if (impl_->resolveWake != nullptr) impl_->resolveWake->cancel();
  // A client with a loop of its own ends what is still pending on it here,
  // before the loop goes.
  if (own_) {
    own_->restart();
    own_->poll();
  }
}

void Client::Impl::FastPut(std::string_view body, Observer* observer, Completion done) {
  startOnKeptConnection(observer);
  const std::array<asio::const_buffer, 3> request = requestBuffers(body);
  const std::size_t total = asio::buffer_size(request);
  beast::error_code ec;
  std::size_t n = socket.write_some(request, ec);
  // Armed once the request is out: nothing of it delays the request.
  ArmDeadline();
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec) {
    continueInPut(body, observer, std::move(done), FirstAttempt{ec, false, false, "write"});
    return;
  }
  if (n == total) {
    readHeaderFast(body, observer, std::move(done), false);
    return;
  }
  // The socket took part of it: the rest when it has room.
  auto rest = std::make_shared<beast::buffers_suffix<std::array<asio::const_buffer, 3>>>(request);
  rest->consume(n);
  asio::async_write(socket, *rest,
                    [self = shared_from_this(), rest, body, observer, done = std::move(done)](
                        beast::error_code writeEc, std::size_t) mutable {
                      writeEc = self->Mapped(writeEc);
                      if (writeEc) {
                        self->continueInPut(body, observer, std::move(done), FirstAttempt{writeEc, false, false, "write"});
                      } else {
                        self->readHeaderFast(body, observer, std::move(done), false);
                      }
                    });
}

void Client::Impl::readHeaderFast(std::string_view body, Observer* observer, Completion done, bool answerBegan) {
  parser.emplace();
  if (!tls && !readOp->Pending()) {
    fast = {body, observer, std::move(done), answerBegan, shared_from_this()};
    parseAnswerFast();
    return;
  }
  auto onHeader = [self = shared_from_this(), body, observer, answerBegan, done = std::move(done)](
                      beast::error_code ec, std::size_t) mutable {
        ec = self->Mapped(ec);
        answerBegan = answerBegan || self->parser->got_some() || self->buffer.size() != 0;
        if (ec) {
          self->continueInPut(body, observer, std::move(done), FirstAttempt{ec, true, answerBegan, "read"});
          return;
        }
        const unsigned status = self->parser->Status();
        // Informational answers come before the real one; 101 ends the exchange.
        if (status / 100 == 1 && status != 101) {
          self->readHeaderFast(body, observer, std::move(done), answerBegan);
          return;
        }
        self->closeAfterAnswer(status);
        self->finish(done, status);
      };
  if (tls) {
    bhttp::async_read_header(*stream, buffer, *parser, std::move(onHeader));
  } else {
    bhttp::async_read_header(socket, buffer, *parser, std::move(onHeader));
  }
}

void Client::Impl::parseAnswerFast() {
  if (buffer.size() != 0) {
    beast::error_code ec;
    const std::size_t used = parser->put(buffer.data(), ec);
    buffer.consume(used);
    if (!ec) {
      if (parser->is_header_done()) {
        answerHeaderFast();
        return;
      }
    } else if (ec != bhttp::error::need_more) {
      answerFailedFast(ec);
      return;
    }
  }
  readAnswerFast();
}

void Client::Impl::readAnswerFast() { readOp->Start(socket); }

loopio::ReadOp::Outcome Client::Impl::performRead(void* self, boost::system::error_code& ec, std::size_t& n) {
  auto* impl = static_cast<Impl*>(self);
  // As Beast reads: at least 512 bytes of room, at most what the header may take.
  const std::size_t room =
      std::min<std::size_t>(std::max<std::size_t>(512, impl->buffer.capacity() - impl->buffer.size()),
                            impl->buffer.max_size() - impl->buffer.size());
  if (room == 0) {
    ec = bhttp::error::header_limit;
    return loopio::ReadOp::Outcome::kDone;
  }
  const auto space = impl->buffer.prepare(room);
  const ssize_t got = ::recv(impl->socket.Descriptor(), space.data(), space.size(), MSG_DONTWAIT);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return loopio::ReadOp::Outcome::kWouldBlock;
    ec = beast::error_code(errno, boost::asio::error::get_system_category());
    return loopio::ReadOp::Outcome::kDone;
  }
  n = static_cast<std::size_t>(got);
  impl->buffer.commit(n);
  if (got == 0) ec = asio::error::eof;
  // Less than there was room for: the socket is empty now.
  return n < space.size() ? loopio::ReadOp::Outcome::kDrained : loopio::ReadOp::Outcome::kDone;
}

void Client::Impl::completeRead(void* self, const boost::system::error_code& ec, std::size_t) {
  auto* impl = static_cast<Impl*>(self);
  // The client stays while this runs, and goes with the last reference after.
  const std::shared_ptr<Impl> keep = impl->fast.self;
  if (impl->abandoned && ec == asio::error::operation_aborted) {
    impl->fast = {};
    return;
  }
  if (ec == asio::error::eof) {
    // The connection's end before the header was complete, as Beast says it.
    beast::error_code end = bhttp::error::end_of_stream;
    if (impl->parser->got_some()) impl->parser->put_eof(end);
    impl->answerFailedFast(end);
    return;
  }
  if (ec) {
    impl->answerFailedFast(ec);
    return;
  }
  impl->parseAnswerFast();
}

void Client::Impl::answerFailedFast(beast::error_code ec) {
  ec = Mapped(ec);
  FastExchange exchange = std::exchange(fast, {});
  const bool answerBegan = exchange.answerBegan || parser->got_some() || buffer.size() != 0;
  continueInPut(exchange.body, exchange.observer, std::move(exchange.done),
                FirstAttempt{ec, true, answerBegan, "read"});
}

void Client::Impl::answerHeaderFast() {
  FastExchange exchange = std::exchange(fast, {});
  const unsigned status = parser->Status();
  // Informational answers come before the real one; 101 ends the exchange.
  if (status / 100 == 1 && status != 101) {
    readHeaderFast(exchange.body, exchange.observer, std::move(exchange.done), true);
    return;
  }
  closeAfterAnswer(status);
  finish(exchange.done, status);
}

void Client::Impl::FastPutTls(std::string_view body, Observer* observer, Completion done) {
  startOnKeptConnection(observer);
  tlsRequest(requestBuffers(body));
  // Armed before the write: the stream writes as the socket takes it.
  ArmDeadline();
  asio::async_write(*stream, asio::buffer(tlsBuffer),
                    [self = shared_from_this(), body, observer, done = std::move(done)](beast::error_code ec,
                                                                                       std::size_t) mutable {
                      ec = self->Mapped(ec);
                      if (ec) {
                        self->continueInPut(body, observer, std::move(done), FirstAttempt{ec, false, false, "write"});
                      } else {
                        self->readHeaderFast(body, observer, std::move(done), false);
                      }
                    });
}

void Client::Impl::continueInPut(std::string_view body, Observer* observer, Completion done,
                                 std::optional<FirstAttempt> first) {
  asio::co_spawn(
      ioc,
      [self = shared_from_this(), body, observer, first]() -> asio::awaitable<Result<unsigned>> {
        try {
          co_return co_await self->Put(body, observer, first);
        } catch (const std::exception& e) {
          self->Close();
          co_return std::unexpected(Error::New(fmt::format("request failed: {}", e.what())));
        }
      },
      [self = shared_from_this(), done = std::move(done)](std::exception_ptr failure, Result<unsigned> result) {
        if (failure) result = std::unexpected(Error::New("request failed"));
        self->finish(done, std::move(result));
      });
}

void Client::AsyncPut(std::string_view body, Observer* observer, Completion done) {
  if (!impl_->endpoint.Unsupported() && impl_->Reusable()) {
    if (impl_->tls) {
      impl_->FastPutTls(body, observer, std::move(done));
    } else {
      impl_->FastPut(body, observer, std::move(done));
    }
  } else {
    impl_->continueInPut(body, observer, std::move(done), std::nullopt);
  }
}

Result<unsigned> Client::Put(std::string_view body, Observer* observer) {
  Result<unsigned> result = std::unexpected(Error::New("request failed: the client has no loop of its own"));
  if (!own_) return result;
  bool finished = false;
  AsyncPut(body, observer, [&](Result<unsigned> r) {
    result = std::move(r);
    finished = true;
  });
  own_->restart();
  while (!finished && own_->run_one() != 0) {
  }
  return result;
}

const Endpoint& Client::GetEndpoint() const noexcept { return impl_->endpoint; }

std::uint64_t Client::ConnectionsOpened() const noexcept { return impl_->opened; }

std::uint64_t Client::TlsHandshakes() const noexcept { return impl_->handshakes; }

std::uint64_t Client::TlsResumed() const noexcept { return impl_->resumed; }

}  // namespace kestrel::httpclient
