#include "http_receiver.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <strings.h>
#include <thread>

namespace kestrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

struct HttpReceiver::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;  // fixed once listening
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Reply defaultReply;                     // guarded by mu
  std::deque<Reply> queued;               // guarded by mu
  std::vector<ReceivedRequest> requests;  // guarded by mu
  std::size_t requestCount = 0;           // guarded by mu
  bool keepRequests = true;               // guarded by mu
  std::size_t connections = 0;            // guarded by mu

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

  void accept();
};

namespace {

// One connection; kept alive by the handlers it has pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpReceiver::Impl& owner, tcp::socket socket)
      : owner_(owner), stream_(std::move(socket)), timer_(stream_.get_executor()) {
    // Room for a whole request per read: Beast reads no more than the
    // buffer's free capacity at a time.
    buffer_.reserve(64 * 1024);
  }

  void Read() {
    parser_.emplace();
    parser_->body_limit(16 * 1024 * 1024);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) return close();
    auto request = parser_->release();
    ReceivedRequest got;
    got.method = std::string(request.method_string());
    got.target = std::string(request.target());
    for (const auto& field : request) got.headers.emplace_back(field.name_string(), field.value());
    got.body = std::move(request.body());
    keepAlive_ = request.keep_alive();
    reply_ = owner_.record(std::move(got));

    switch (reply_.action) {
      case Reply::Action::kCloseWithoutAnswer:
        return close();
      case Reply::Action::kHalfCloseWithoutAnswer: {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return drain();
      }
      case Reply::Action::kCloseThenReset: {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return reset();
      }
      case Reply::Action::kReset:
        return reset();
      case Reply::Action::kNeverAnswer:
        return drain();
      case Reply::Action::kCloseMidResponse:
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
        raw_ = "HTTP/1.1 " + std::to_string(reply_.status) + " Whatever\r\nContent-Length: " +
               std::to_string(reply_.body.size()) + "\r\n\r\n";
        asio::async_write(stream_, asio::buffer(raw_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          self->timer_.expires_after(self->reply_.delay);
          self->timer_.async_wait([self](beast::error_code e) {
            if (e) return;
            asio::async_write(self->stream_, asio::buffer(self->reply_.body),
                              [self](beast::error_code ec2, std::size_t) {
                                if (ec2) return self->close();
                                self->Read();
                              });
          });
        });
        return;
      case Reply::Action::kCloseAfterAnswer:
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
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(reply_.status));
    if (announceClose) response_.keep_alive(keepAlive_);
    for (const auto& [name, value] : reply_.headers) response_.set(name, value);
    response_.body() = reply_.body;
    response_.prepare_payload();
    bhttp::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->keepAlive_) return self->close();
      self->Read();
    });
  }

  // Closes with a zero linger time: RST at once, and no FIN of its own.
  void reset() {
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    stream_.socket().close(ignored);
  }

  // Reads and ignores until the peer closes.
  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  HttpReceiver::Impl& owner_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> response_;
  Reply reply_;
  bool keepAlive_ = true;
  std::string raw_;
  char scratch_[1024];
};

}  // namespace

void HttpReceiver::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed
    {
      std::lock_guard hold(mu);
      ++connections;
    }
    std::make_shared<Session>(*this, std::move(socket))->Read();
    accept();
  });
}

HttpReceiver::HttpReceiver(const std::string& host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

HttpReceiver::~HttpReceiver() {
  // Pending sessions are destroyed with the io_context, which closes them.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t HttpReceiver::Port() const noexcept { return impl_->port; }

std::string HttpReceiver::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

void HttpReceiver::SetReply(Reply reply) {
  std::lock_guard hold(impl_->mu);
  impl_->defaultReply = std::move(reply);
}

void HttpReceiver::QueueReply(Reply reply) {
  std::lock_guard hold(impl_->mu);
  impl_->queued.push_back(std::move(reply));
}

void HttpReceiver::SetKeepRequests(bool keep) {
  std::lock_guard hold(impl_->mu);
  impl_->keepRequests = keep;
}

std::size_t HttpReceiver::RequestCount() const {
  std::lock_guard hold(impl_->mu);
  return impl_->requestCount;
}

std::vector<ReceivedRequest> HttpReceiver::Requests() const {
  std::lock_guard hold(impl_->mu);
  return impl_->requests;
}

bool HttpReceiver::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock hold(impl_->mu);
  return impl_->cv.wait_for(hold, timeout, [&] { return impl_->requestCount >= n; });
}

std::size_t HttpReceiver::Connections() const {
  std::lock_guard hold(impl_->mu);
  return impl_->connections;
}

}  // namespace kestrel::testing
