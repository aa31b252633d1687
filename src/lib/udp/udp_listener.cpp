#include "udp/udp_listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include "logging/logging.h"

namespace kestrel::udp {
namespace {

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

UDPListener::UDPListener(boost::asio::io_context& loop, std::unique_ptr<UdpConn> sock, UDPAddr addr, Clock clock)
    : loop_(loop),
      addr_(addr),
      sock_(std::move(sock)),
      readable_(loop),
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
  if (size < 1) return;
  bufferSize_ = std::min(size, kMaxBufferSize);
}

void UDPListener::Start(FrameSink sink) {
  if (launched_ || !sock_) return;
  launched_ = true;
  logging::Debugf("starting udp listener {} routine", addr_.String());
  sink_ = std::move(sink);
  buffer_.assign(static_cast<std::size_t>(bufferSize_), 0);
  boost::system::error_code ec;
  readable_.assign(sock_->NativeHandle(), ec);
  if (ec) {
    logging::WithError(Error::New(ec.message())).Error("error reading datagram from UDP connection");
    return;
  }
  started_ = true;
  waitReadable();
}

void UDPListener::Pause() { paused_ = true; }

void UDPListener::Resume() {
  if (!paused_) return;
  paused_ = false;
  if (started_ && !reading_) {
    // Not from inside the caller, which may be in the middle of other work
    // (another feed's sink); from inside this one's sink, the reader is live.
    reading_ = true;
    boost::asio::post(loop_, [this, alive = alive_] {
      if (!*alive) return;
      reading_ = false;
      readSome();
    });
  }
}

void UDPListener::Stop() {
  if (!sock_) return;
  *alive_ = false;
  if (started_) {
    boost::system::error_code ignored;
    readable_.cancel(ignored);
    readable_.release();
    logging::Debugf("udp listener {} received done signal", addr_.String());
  }
  started_ = false;
  sock_->Close();
  sock_.reset();
}

bool UDPListener::Pending() const { return sock_ && sock_->Readable(); }

void UDPListener::waitReadable() {
  reading_ = true;
  readable_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [this, alive = alive_](const boost::system::error_code& ec) {
                         if (!*alive) return;
                         reading_ = false;
                         if (ec) return;
                         readSome();
                       });
}

void UDPListener::readSome() {
  reading_ = true;
  const int fd = sock_->NativeHandle();
  for (int i = 0; i < kBurst; ++i) {
    if (paused_ || !started_) {
      reading_ = false;
      return;
    }
    // Without MSG_TRUNC in the flags the kernel cuts a longer datagram to
    // the buffer and returns the bytes placed.
    const ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        readErrorLog_.Log("error reading datagram from UDP connection", Error::FromErrno("read"));
      }
      waitReadable();
      return;
    }
    if (n == 0) {
      noDataLog_.Log("no data received by ReadFromUDP");
      continue;
    }
    if (holdDown_ > holdDown_.zero() && lastMessageTimestamp_ && clock_() - *lastMessageTimestamp_ < holdDown_) {
      heldLog_.Log("message received within hold down time, dropping");
      continue;
    }
    sink_(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
    if (holdDown_ > holdDown_.zero()) lastMessageTimestamp_ = clock_();
  }
  // A full burst: the loop's other work first, then more of this socket.
  if (paused_ || !started_) {
    reading_ = false;
    return;
  }
  boost::asio::post(loop_, [this, alive = alive_] {
    if (!*alive) return;
    reading_ = false;
    readSome();
  });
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
  return std::make_unique<UDPListener>(loop, std::move(bound->conn), bound->addr);
}

}  // namespace kestrel::udp
