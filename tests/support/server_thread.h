// An httpserver::Server for tests that talk to it from their own thread: the
// server lives on a loop of the helper's, run by a thread of the helper's.
//
//   testing::ServerThread server("127.0.0.1", port, handler);
//   ... requests from the test's thread ...
//   server.Shutdown();  // the server's graceful stop
//
// The server must be stopped on its loop's thread, outside the loop's
// handlers, and its stop runs the loop itself. So Shutdown first stops the
// runner (once the handler in progress has returned) and joins it, runs the
// server's Shutdown on the calling thread, which now owns the loop, and then
// lets a new runner go on with the loop for what the stop left behind, as the
// service's loop goes on after it. The destructor joins the runner and
// destroys the server (which shuts down, if Shutdown has not run) on the
// calling thread. Shutdown and the destructor are called by one thread at a
// time.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "httpserver/server.h"

namespace kestrel::testing {

class ServerThread {
 public:
  ServerThread(const std::string& host, int64_t port, httpserver::HttpHandler handler,
               httpserver::ServerOptions options = {})
      : server_(std::in_place, loop_, host, port, std::move(handler), std::move(options)) {
    resume();
  }
  ~ServerThread() {
    pause();
    server_.reset();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  void Shutdown() {
    pause();
    server_->Shutdown();
    resume();
  }

 private:
  void pause() {
    loop_.stop();
    if (runner_.joinable()) runner_.join();
  }
  void resume() {
    loop_.restart();
    runner_ = std::thread([this] { loop_.run(); });
  }

  // Made like the service's loop: only one thread at a time starts operations.
  boost::asio::io_context loop_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(loop_);
  std::optional<httpserver::Server> server_;
  std::thread runner_;
};

}  // namespace kestrel::testing
