#include "udp/udp_listener.h"

#include <utility>

#include "async/worker.h"
#include "logging/logging.h"

namespace kestrel::udp {
namespace {

// Outcomes of receiveMessage that drop the datagram; they never leave this file.
const Error errHeld = Error::New("message held");
const Error errNoData = Error::New("no data");

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

UDPListener::UDPListener(std::unique_ptr<UdpConn> sock, UDPAddr addr, FrameQueue& queue,
                         std::chrono::nanoseconds receiveTimeout, Clock clock)
    : addr_(addr),
      sock_(std::move(sock)),
      queue_(queue),
      receiveTimeout_(receiveTimeout),
      clock_(clock ? std::move(clock) : Clock(steadyNow)),
      noDataLog_(logging::Level::kWarning, {.clock = clock_}),
      heldLog_(logging::Level::kWarning, {.clock = clock_}) {}

UDPListener::~UDPListener() {
  halt_.request_stop();
  worker_.Join();
  if (!launched_.load()) closeSocket();
}

void UDPListener::SetHoldDownTime(std::chrono::nanoseconds holdDown) {
  holdDown_ = holdDown;
  logging::Debugf("configured hold down time to {}", holdDown_.count());
}

void UDPListener::SetBufferSize(std::int64_t size) {
  if (size < 1) return;
  bufferSize_ = std::min(size, kMaxBufferSize);
}

Error UDPListener::Start(std::stop_token stop, async::WaitGroup& wg) {
  if (launched_.exchange(true)) return {};
  logging::Debugf("starting udp listener {} routine", addr_.String());
  auto worker = async::Worker::Start(wg, [this, stop = std::move(stop)] { receiveLoop(stop); });
  if (!worker) {
    launched_ = false;  // the socket is still ours to close
    return worker.error();
  }
  worker_ = std::move(*worker);
  return {};
}

void UDPListener::receiveLoop(std::stop_token stop) {
  started_ = true;
  lastMessageTimestamp_.reset();
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bufferSize_));
  {
    // Wakes a read that is waiting for a datagram, so cancellation is
    // noticed at once rather than after the receive time-out. Destroyed
    // before the socket closes.
    std::stop_callback wake(stop, [conn = sock_.get()]() noexcept { conn->Interrupt(); });
    std::stop_callback halted(halt_.get_token(), [conn = sock_.get()]() noexcept { conn->Interrupt(); });
    while (!stop.stop_requested() && !halt_.stop_requested()) {
      auto n = receiveMessage(buffer);
      if (!n) continue;
      // The frame in hand still reaches its taker after the context is
      // cancelled (the watchdog loops are still consuming then); only the
      // listener's own end gives up on it.
      if (!queue_.Put(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)),
                      halt_.get_token())) {
        break;
      }
      lastMessageTimestamp_ = clock_();
    }
  }
  logging::Debugf("udp listener {} received done signal", addr_.String());
  // The socket is closed before the worker leaves its wait group, so the
  // port is free once the owner's Wait returns.
  closeSocket();
}

Result<std::size_t> UDPListener::receiveMessage(std::span<std::uint8_t> buffer) {
  const auto deadline = receiveTimeout_ > receiveTimeout_.zero() ? clock_() + receiveTimeout_ : kNoDeadline;
  if (Error err = sock_->SetReadDeadline(deadline)) {
    logging::WithError(err).Error("failed to set udp read timout");
  }

  auto got = sock_->ReadFromUDP(buffer);
  if (!got) {
    if (!Is(got.error(), ErrReadTimeout) && !Is(got.error(), ErrReadInterrupted)) {
      logging::WithError(got.error()).Error("error reading datagram from UDP connection");
    }
    return std::unexpected(got.error());
  }
  if (got->size == 0) {
    noDataLog_.Log("no data received by ReadFromUDP");
    return std::unexpected(errNoData);
  }
  if (holdDown_ != holdDown_.zero() && lastMessageTimestamp_ && clock_() - *lastMessageTimestamp_ < holdDown_) {
    heldLog_.Log("message received within hold down time, dropping");
    return std::unexpected(errHeld);
  }
  return std::min(got->size, buffer.size());
}

void UDPListener::closeSocket() {
  started_ = false;
  if (sock_) {
    sock_->Close();
    sock_.reset();
  }
}

Result<std::unique_ptr<UDPListener>> NewUDPListener(std::string_view address, FrameQueue& queue,
                                                   std::chrono::nanoseconds receiveTimeout) {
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
  return std::make_unique<UDPListener>(std::move(bound->conn), bound->addr, queue, receiveTimeout);
}

}  // namespace kestrel::udp
