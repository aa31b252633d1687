#include "udp/udp_listener.h"

#include <mutex>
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

// What a probe asks, apart from the listener so that a probe may outlive it.
struct UDPListener::Backlog {
  std::mutex mu;            // held while a probe asks the socket and while the socket is closed
  UdpConn* conn = nullptr;  // guarded by mu; null once the socket is closed
  // Set by the loop before it reads a datagram, cleared once the datagram is
  // put or dropped (or the read failed).
  std::atomic<bool> held{false};

  bool Pending() {
    std::lock_guard lock(mu);
    // The socket first, then the loop's hand: a datagram is marked held
    // before the read takes it out of the socket, so one that has left the
    // socket by the first look is seen by the second.
    if (conn != nullptr && conn->Readable()) return true;
    return held.load();
  }
};

UDPListener::UDPListener(std::unique_ptr<UdpConn> sock, UDPAddr addr, FrameQueue& queue,
                         std::chrono::nanoseconds receiveTimeout, Clock clock)
    : addr_(addr),
      sock_(std::move(sock)),
      queue_(queue),
      receiveTimeout_(receiveTimeout),
      clock_(clock ? std::move(clock) : Clock(steadyNow)),
      backlog_(std::make_shared<Backlog>()),
      noDataLog_(logging::Level::kWarning, {.clock = clock_}),
      heldLog_(logging::Level::kWarning, {.clock = clock_}) {
  backlog_->conn = sock_.get();
}

UDPListener::~UDPListener() {
  halt_.request_stop();
  worker_.Join();
  if (!launched_.load()) closeSocket();
  // Whatever became of the loop, a probe must not reach the socket any more.
  std::lock_guard lock(backlog_->mu);
  backlog_->conn = nullptr;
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
      if (!n) {
        backlog_->held = false;
        continue;
      }
      // The frame in hand still reaches its taker after the context is
      // cancelled (the watchdog loops are still consuming then); only the
      // listener's own end gives up on it.
      const bool put = queue_.Put(
          std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)),
          halt_.get_token());
      backlog_->held = false;
      if (!put) break;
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

  auto failed = [](Error err) -> Result<std::size_t> {
    if (!Is(err, ErrReadTimeout) && !Is(err, ErrReadInterrupted)) {
      logging::WithError(err).Error("error reading datagram from UDP connection");
    }
    return std::unexpected(std::move(err));
  };
  if (Error err = sock_->WaitReadable()) return failed(std::move(err));
  // From before the read takes it out of the socket until it is put or
  // dropped, the datagram counts as held (the caller clears the mark).
  backlog_->held = true;
  auto got = sock_->ReadFromUDP(buffer);
  if (!got) return failed(got.error());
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

std::function<bool()> UDPListener::PendingProbe() const {
  return [backlog = backlog_] { return backlog->Pending(); };
}

void UDPListener::closeSocket() {
  started_ = false;
  if (sock_) {
    {
      std::lock_guard lock(backlog_->mu);
      backlog_->conn = nullptr;
    }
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
