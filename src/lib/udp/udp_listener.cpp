/*
 * Reads datagrams from a UDP socket on an io_context and passes the accepted ones to a sink. Start
 * arms a read; performRead takes up to two datagrams with one system call, completeRead delivers
 * the first and keeps the second in heldSize_, and next goes round again through receiveNext
 * unless paused or stopped. reading_ is true while a read or a posted delivery is outstanding, so
 * Resume does not start a second one. There is no locking here, so calls must not overlap with the
 * loop's handlers.
 */
#include "udp/udp_listener.h"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "logging/logging.h"

namespace kestrel::udp {
namespace {

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

UDPListener::UDPListener(boost::asio::io_context& loop, std::unique_ptr<UdpConn> sock, UDPAddr addr, Clock clock)
    : loop_(loop),
      addr_(addr),
      sock_(std::move(sock)),
      socket_(loop),
      clock_(clock ? std::move(clock) : Clock(steadyNow)),
      noDataLog_(logging::Level::kWarning, {.clock = clock_}),
      heldLog_(logging::Level::kWarning, {.clock = clock_}),
      readErrorLog_(logging::Level::kError, {.clock = clock_}) {}

UDPListener::~UDPListener() { Stop(); }

void UDPListener::SetHoldDownTime(std::chrono::nanoseconds holdDown) {
  holdDown_ = holdDown;
  logging::Debugf("configured hold down time to {}", holdDown_.count());
}

void UDPListener::SetBufferSize(std::int64_t size) {
  // A size below 1 keeps the current setting. Start allocates the buffer, so a later change has no
  // effect on reading.
  if (size < 1) return;
  bufferSize_ = std::min(size, kMaxBufferSize);
}

void UDPListener::Start(FrameSink sink) {
  // launched_ is set before anything can fail, so a failed Start is not tried again; started_
  // marks success.
  if (launched_ || !sock_) return;
  launched_ = true;
  logging::Debugf("starting udp listener {} routine", addr_.String());
  sink_ = std::move(sink);
  const auto size = static_cast<std::size_t>(bufferSize_);
  // One half for each message: with a size of 1500, the first is read at offset 0 and the second
  // at 1500.
  buffer_.assign(2 * size, 0);
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    iov_[i] = {buffer_.data() + i * size, size};
    messages_[i] = {};
    messages_[i].msg_hdr.msg_iov = &iov_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
  boost::system::error_code ec;
  // socket_ only borrows the descriptor that sock_ owns.
  socket_.assign(boost::asio::ip::udp::v4(), sock_->NativeHandle(), ec);
  // Reads never block anyway (MSG_DONTWAIT); the file's own flag spares the
  // kernel a look at the first datagram's checksum each time the loop asks
  // whether the socket is readable.
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) {
    logging::WithError(Error::New(ec.message())).Error("error reading datagram from UDP connection");
    return;
  }
  started_ = true;
  readOp_ = loopio::ReadOp::New(this, &UDPListener::performRead, &UDPListener::completeRead);
  receiveNext();
}

void UDPListener::Pause() { paused_ = true; }

void UDPListener::Resume() {
  if (!paused_) return;
  paused_ = false;
  // From inside this one's sink, the reader is live and goes on by itself.
  if (started_ && !reading_) receiveNext();
}

void UDPListener::Stop() {
  // Later calls, the destructor's included, return here. Clearing *alive_ disarms a posted
  // delivery, which may run after this object is gone. socket_ gives the descriptor back before
  // sock_ closes it, so it is closed once.
  if (!sock_) return;
  *alive_ = false;
  if (started_) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    socket_.release(ignored);
    logging::Debugf("udp listener {} received done signal", addr_.String());
  }
  if (readOp_ != nullptr) std::exchange(readOp_, nullptr)->Release();
  started_ = false;
  sock_->Close();
  sock_.reset();
}

// A datagram read ahead has left the kernel's queue, so asking the socket alone would miss it.
bool UDPListener::Pending() const { return heldSize_.has_value() || (sock_ && sock_->Readable()); }

void UDPListener::receiveNext() {
  reading_ = true;
  // The held datagram must go first: it was received earlier, and a new read could overwrite its
  // half of the buffer.
  if (!heldSize_) {
    readOp_->Start(socket_);
    return;
  }
  // The datagram read ahead, in the next turn.
  boost::asio::post(loop_, [this, alive = alive_] {
    // Tested before any member is used, as the listener may already be destroyed.
    if (!*alive) return;
    if (!started_ || paused_) {
      // heldSize_ stays set, so after a pause Resume delivers it.
      reading_ = false;
      return;
    }
    const std::size_t n = *std::exchange(heldSize_, std::nullopt);
    onDatagram(buffer_.data() + buffer_.size() / 2, n);
    next();
  });
}

loopio::ReadOp::Outcome UDPListener::performRead(void* self, boost::system::error_code& ec, std::size_t& count) {
  auto* listener = static_cast<UDPListener*>(self);
  auto& messages = listener->messages_;
  const int n = ::recvmmsg(listener->socket_.Descriptor(), messages.data(), messages.size(), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return loopio::ReadOp::Outcome::kWouldBlock;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return loopio::ReadOp::Outcome::kDone;
  }
  count = static_cast<std::size_t>(n);
  // One datagram where two could have come: the socket is empty now. Two:
  // more may wait behind them.
  return n < static_cast<int>(messages.size()) ? loopio::ReadOp::Outcome::kDrained : loopio::ReadOp::Outcome::kDone;
}

void UDPListener::completeRead(void* self, const boost::system::error_code& ec, std::size_t count) {
  auto* listener = static_cast<UDPListener*>(self);
  if (!listener->started_ || ec == boost::asio::error::operation_aborted) {
    listener->reading_ = false;
    return;
  }
  if (ec) {
    // A socket error is cleared by the read that reports it: read on.
    listener->readErrorLog_.Log("error reading datagram from UDP connection",
                                Error::New(fmt::format("read: {}", ec.message())));
  } else {
    // Set before the sink sees the first datagram, so Pending counts the second when called from
    // there.
    if (count == 2) listener->heldSize_ = listener->messages_[1].msg_len;
    if (count >= 1) listener->onDatagram(listener->buffer_.data(), listener->messages_[0].msg_len);
  }
  listener->next();
}

void UDPListener::next() {
  if (paused_ || !started_) {
    reading_ = false;
    return;
  }
  receiveNext();
}

// The sink must not destroy the listener, since members are read after it returns. The hold-down
// counts from that return, and dropped or empty datagrams do not extend it: with 100 ms and a
// return at 0, a datagram at 60 ms is dropped and one at 100 ms is delivered.
void UDPListener::onDatagram(const std::uint8_t* data, std::size_t n) {
  ++counts_.received;
  timespec now{};
  // A coarse clock is enough for a time shown in seconds, and costs nothing.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  counts_.lastReceivedUnixNs = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  if (n == 0) {
    ++counts_.empty;
    noDataLog_.Log("no data received by ReadFromUDP");
  } else if (holdDown_ > holdDown_.zero() && lastMessageTimestamp_ &&
             clock_() - *lastMessageTimestamp_ < holdDown_) {
    ++counts_.heldDown;
    heldLog_.Log("message received within hold down time, dropping");
  } else {
    // A datagram longer than the buffer arrives cut to it.
    sink_(std::span<const std::uint8_t>(data, n));
    if (holdDown_ > holdDown_.zero()) lastMessageTimestamp_ = clock_();
  }
}

Result<std::unique_ptr<UDPListener>> NewUDPListener(boost::asio::io_context& loop, std::string_view address) {
  auto addr = ResolveUDPAddr(address);
  if (!addr) return std::unexpected(addr.error());

  Result<BoundConn> bound;
  if (addr->IsMulticast()) {
    logging::Tracef("address {} is a multicast address, using ListenMulticastUDP", addr->IPString());
    bound = ListenMulticastUDP(*addr);
  } else {
    bound = ListenUDP(*addr);
  }
  if (!bound) return std::unexpected(bound.error());

  logging::Tracef("listening on {}", bound->addr.String());
  // The listener gets the bound address, not the requested one, so its log lines show the real
  // port.
  return std::make_unique<UDPListener>(loop, std::move(bound->conn), bound->addr);
}

}  // namespace kestrel::udp
