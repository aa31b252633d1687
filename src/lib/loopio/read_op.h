// ReadOp: a read of a socket that the loop's epoll reactor performs when the
// socket is readable, and never into EAGAIN when the last read drained it.
//
//   loopio::Socket<udp::socket> socket(loop);       // an Asio socket, used as usual
//   auto* op = loopio::ReadOp::New(&owner, &Owner::perform, &Owner::complete);
//   op->Start(socket);          // perform() runs when the socket may hold data;
//   ...                         // complete() on the loop once it is done
//   op->Release();              // the owner goes; a pending op frees itself later
//
// Why: Asio 1.81's reactor tries every read at once while it believes the
// socket may hold data, and believes so after any read that found data (it
// learns otherwise only from a stream read of 0 bytes), so a socket read as
// the data comes costs a second read that ends in EAGAIN; `async_wait`
// instead re-arms the socket with EPOLL_CTL_MOD at every wait. A ReadOp tells
// the reactor what the read found: `kDrained` (fewer bytes or datagrams than
// there was room for) means the socket is empty, so the next Start queues the
// read without trying it and without a system call, and the reactor's next
// readiness event for the socket performs it. Any byte that arrives later
// makes such an event, since the reactor registers sockets edge-triggered.
//
// This reaches into Asio's reactor (boost::asio::detail), as Boost 1.81 has
// it; the operation is queued, cancelled (socket.cancel(), close) and
// completed by the reactor and the scheduler exactly as Asio's own reads are.
// One ReadOp serves one read at a time, on the loop's thread, and one loop.
#pragma once

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace kestrel::loopio {

// An Asio socket whose reactor registration a ReadOp can use.
template <typename AsioSocket>
class Socket : public AsioSocket {
 public:
  using AsioSocket::AsioSocket;

  int Descriptor() { return this->impl_.get_implementation().socket_; }
  boost::asio::detail::reactor::per_descriptor_data& ReactorData() {
    return this->impl_.get_implementation().reactor_data_;
  }
};

class ReadOp final : private boost::asio::detail::reactor_op {
 public:
  enum class Outcome {
    kWouldBlock,  // nothing there: wait for the reactor's word
    kDone,        // read, and more may wait
    kDrained,     // read, and the socket is empty now
  };
  // Reads without waiting (MSG_DONTWAIT); sets `ec` on a failure (which is
  // kDone). `bytes` is passed on to Complete.
  using Perform = Outcome (*)(void* owner, boost::system::error_code& ec, std::size_t& bytes);
  // On the loop, once Perform said kDone or kDrained, or with
  // operation_aborted when the socket's operations were cancelled.
  using Complete = void (*)(void* owner, const boost::system::error_code& ec, std::size_t bytes);
  // When the loop is destroyed with the read pending: what the owner keeps
  // for the read's completion goes. May be null.
  using Abandon = void (*)(void* owner);

  static ReadOp* New(void* owner, Perform perform, Complete complete, Abandon abandon = nullptr) {
    return new ReadOp(owner, perform, complete, abandon);
  }

  // Queues the read with the socket's reactor; it must not be pending. It is
  // tried at once only when the reactor has had word of data since the last
  // read that drained the socket.
  template <typename AsioSocket>
  void Start(Socket<AsioSocket>& socket) {
    if (reactor_ == nullptr) {
      // Looked up once: the lookup takes the service registry's lock.
      reactor_ = &boost::asio::use_service<boost::asio::detail::reactor>(
          boost::asio::query(socket.get_executor(), boost::asio::execution::context));
    }
    pending_ = true;
    ec_ = {};
    bytes_transferred_ = 0;
    reactor_->start_op(boost::asio::detail::reactor::read_op, socket.Descriptor(), socket.ReactorData(), this,
                     /*is_continuation=*/false, /*allow_speculative=*/true);
  }

  bool Pending() const noexcept { return pending_; }

  // The owner lets go: the op is freed now, or, while the reactor or the
  // loop still holds it, when they let go of it. Its functions are not called
  // again.
  void Release() {
    owner_ = nullptr;
    if (!pending_) delete this;
  }

 private:
  ReadOp(void* owner, Perform perform, Complete complete, Abandon abandon)
      : reactor_op(boost::system::error_code(), &ReadOp::doPerform, &ReadOp::doComplete),
        owner_(owner),
        perform_(perform),
        complete_(complete),
        abandon_(abandon) {}
  ~ReadOp() = default;

  static status doPerform(reactor_op* base) {
    auto* op = static_cast<ReadOp*>(base);
    if (op->owner_ == nullptr) return done;
    switch (op->perform_(op->owner_, op->ec_, op->bytes_transferred_)) {
      case Outcome::kWouldBlock: return not_done;
      case Outcome::kDone: return done;
      case Outcome::kDrained: return done_and_exhausted;
    }
    return done;
  }

  // `loop` is null when the io_context is destroyed with the op still held.
  static void doComplete(void* loop, boost::asio::detail::operation* base, const boost::system::error_code&,
                         std::size_t) {
    auto* op = static_cast<ReadOp*>(base);
    op->pending_ = false;
    if (op->owner_ == nullptr) {
      delete op;
      return;
    }
    if (loop == nullptr) {
      if (op->abandon_ != nullptr) op->abandon_(op->owner_);
      return;
    }
    op->complete_(op->owner_, op->ec_, op->bytes_transferred_);
  }

  void* owner_;
  Perform perform_;
  Complete complete_;
  Abandon abandon_;
  boost::asio::detail::reactor* reactor_ = nullptr;  // of the loop the op was first started on
  bool pending_ = false;
};

}  // namespace kestrel::loopio
