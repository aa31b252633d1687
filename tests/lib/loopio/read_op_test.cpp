#include "loopio/read_op.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <memory>
#include <string>

namespace kestrel::loopio {
namespace {

namespace asio = boost::asio;
using Stream = asio::local::stream_protocol::socket;

// Reads what a socket pair's one end sends to the other, counting the read
// attempts that the reactor makes.
struct Reader {
  explicit Reader(asio::io_context& loop) : socket(loop), peer(loop) {
    asio::local::connect_pair(socket, peer);
    op = ReadOp::New(this, &Reader::perform, &Reader::complete);
  }
  ~Reader() { op->Release(); }

  static ReadOp::Outcome perform(void* self, boost::system::error_code& ec, std::size_t& n) {
    auto* r = static_cast<Reader*>(self);
    ++r->attempts;
    char buffer[64];
    const ssize_t got = ::recv(r->socket.Descriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN) {
        ++r->wouldBlock;
        return ReadOp::Outcome::kWouldBlock;
      }
      ec = boost::system::error_code(errno, boost::system::system_category());
      return ReadOp::Outcome::kDone;
    }
    n = static_cast<std::size_t>(got);
    r->received.append(buffer, n);
    return n < sizeof buffer ? ReadOp::Outcome::kDrained : ReadOp::Outcome::kDone;
  }
  static void complete(void* self, const boost::system::error_code& ec, std::size_t) {
    auto* r = static_cast<Reader*>(self);
    ++r->completions;
    r->lastError = ec;
  }
  void Send(const std::string& text) { ASSERT_EQ(::send(peer.native_handle(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size())); }

  Socket<Stream> socket;
  Stream peer;
  ReadOp* op;
  int attempts = 0;
  int wouldBlock = 0;
  int completions = 0;
  boost::system::error_code lastError;
  std::string received;
};

void RunUntilIdle(asio::io_context& loop) {
  loop.restart();
  while (loop.poll() > 0) {
  }
}

// After a read that drained the socket, the next one waits for the
// reactor's word: it is not tried into EAGAIN, and runs when data comes.
TEST(ReadOpTest, AfterADrainingReadTheNextWaitsWithoutAFailedRead) {
  asio::io_context loop;
  Reader r(loop);
  r.Send("first");
  r.op->Start(r.socket);
  RunUntilIdle(loop);
  ASSERT_EQ(r.completions, 1);
  EXPECT_EQ(r.received, "first");

  const int attemptsBefore = r.attempts;
  r.op->Start(r.socket);
  RunUntilIdle(loop);
  EXPECT_EQ(r.attempts, attemptsBefore) << "the read was tried on an empty socket";
  EXPECT_EQ(r.completions, 1);
  EXPECT_TRUE(r.op->Pending());

  r.Send("second");
  RunUntilIdle(loop);
  EXPECT_EQ(r.completions, 2);
  EXPECT_EQ(r.received, "firstsecond");
  EXPECT_EQ(r.wouldBlock, 0);
}

// A read that filled its buffer may have left data behind: the next one is
// tried at once, and takes the rest without waiting for new data.
TEST(ReadOpTest, AfterAFullReadTheNextIsTriedAtOnce) {
  asio::io_context loop;
  Reader r(loop);
  const std::string big(100, 'x');  // more than one read's 64 bytes
  r.Send(big);
  r.op->Start(r.socket);
  RunUntilIdle(loop);
  ASSERT_EQ(r.completions, 1);
  r.op->Start(r.socket);
  RunUntilIdle(loop);
  EXPECT_EQ(r.completions, 2);
  EXPECT_EQ(r.received, big);
}

// Cancelling the socket's operations ends a pending read with
// operation_aborted; an op released while pending is freed by the loop
// (the sanitizer builds see a leak or a use after free otherwise).
TEST(ReadOpTest, CancelAbortsAPendingReadAndAReleasedOpIsFreedLater) {
  asio::io_context loop;
  {
    Reader r(loop);
    r.op->Start(r.socket);
    RunUntilIdle(loop);
    ASSERT_TRUE(r.op->Pending());
    r.socket.cancel();
    RunUntilIdle(loop);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.lastError, asio::error::operation_aborted);
    EXPECT_FALSE(r.op->Pending());

    r.op->Start(r.socket);
    RunUntilIdle(loop);
    ASSERT_TRUE(r.op->Pending());
    // The reader goes with its op pending: the socket's close aborts it.
  }
  RunUntilIdle(loop);
  // A reader that goes while its read is pending, on a loop that then goes
  // without running again: the loop frees the op.
  auto loop2 = std::make_unique<asio::io_context>();
  auto r2 = std::make_unique<Reader>(*loop2);
  r2->op->Start(r2->socket);
  RunUntilIdle(*loop2);
  ASSERT_TRUE(r2->op->Pending());
  r2.reset();
  loop2.reset();
}

}  // namespace
}  // namespace kestrel::loopio
