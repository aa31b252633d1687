// A small HTTP/1.1 client for one endpoint: PUT a body, learn the status.
//
//   auto endpoint = httpclient::Endpoint::Parse("http://127.0.0.1:8090/status");
//   if (!endpoint) ...;                       // not a URL at all
//   httpclient::Client client(loop, std::move(*endpoint), "application/json");
//   client.AsyncPut(json, &observer, [](Result<unsigned> status) { ... });  // on the loop
//
// One exchange — resolving, connecting, writing the request and reading the
// status line and headers — runs under one deadline (1 s by default). It ends
// when the headers are in: a body the answer announces is left unread and
// its connection closed; an answer without a body leaves the connection open
// for the next request unless it says otherwise.
//
// A kept-alive connection is checked without blocking before it is reused
// after a pause; one the peer has closed meanwhile is replaced by a fresh
// one. A request that follows in the completion of the previous answer goes
// out on it unchecked: it was read from an instant ago. A request on a
// reused connection is sent once more, on a fresh connection within the same
// deadline, only when the receiver provably did not get it: the write failed,
// or the connection was reset (RST) before any byte of the answer. That is how
// a peer that closed an idle connection just as the request went out answers
// it; the reset may follow the peer's FIN, which reads report as the end of
// stream, and is then waited for a little (100 ms at most). A clean close
// without a reset after the whole request was written is a failure: the
// receiver may have read the request. A time-out, a failure on a fresh
// connection or one after the answer began is never repeated.
//
// The client runs on an Asio io_context: the caller's loop (AsyncPut, whose
// completion runs on that loop), or one of its own on the calling thread
// (the constructor without a loop; Put blocks until the answer). One
// exchange at a time; the body and the observer must stay valid until the
// completion. The deadline is one timer that is moved only when it would
// fire too late, so a steady stream of exchanges costs no timer update each,
// and that is dropped when the client goes idle, so an idle loop keeps none.
// "http" and "https" URLs are sent. An https endpoint goes through a
// TlsContext (tls.h): the connection's TLS session is kept with it, and a
// new connection offers the last session, so most reconnections resume
// rather than redo the full handshake. The deadline covers the handshake,
// and the resend rule holds over TLS as it does without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "httpclient/tls.h"

namespace boost::asio {
class io_context;
}

namespace kestrel::httpclient {

using Clock = std::chrono::steady_clock;

// The connection events of one exchange, each with the moment it happened.
// Called on the loop, during the exchange.
class Observer {
 public:
  virtual ~Observer() = default;
  // The name lookup of the endpoint's host starts / has finished (not for an
  // address literal, and not when a kept-alive connection is reused).
  virtual void NameLookupStarted(Clock::time_point) {}
  virtual void NameLookupDone(Clock::time_point) {}
  // A connection attempt starts / has finished (successfully or not).
  virtual void ConnectStarted(Clock::time_point) {}
  virtual void ConnectDone(Clock::time_point) {}
  // The request has a connection to go out on, new or reused.
  virtual void GotConnection(Clock::time_point) {}
};

// A parsed endpoint URL and what the client needs of it.
class Endpoint {
 public:
  // Accepts any absolute URL; fails only for a text that is not one. A URL
  // the client cannot send to (another scheme than http, no host, a bad
  // port) parses, and every Put to it fails with Unsupported().
  static Result<Endpoint> Parse(std::string_view url);

  // The URL exactly as given, with only the password replaced by "xxxxx".
  const std::string& Masked() const noexcept { return masked_; }
  // Why this endpoint cannot be sent to; empty when it can.
  const Error& Unsupported() const noexcept { return unsupported_; }
  // The request target: path and query, "/" for an empty path.
  const std::string& Target() const noexcept { return target_; }
  // The host as the resolver takes it (an IPv6 literal without brackets).
  const std::string& Host() const noexcept { return host_; }
  std::uint16_t Port() const noexcept { return port_; }
  // The Host header: host and port as written in the URL.
  const std::string& HostHeader() const noexcept { return hostHeader_; }
  // The URL carries a password.
  bool HasPassword() const noexcept { return password_; }
  // The host is this computer: a loopback address, or localhost.
  bool IsLoopback() const noexcept { return loopback_; }
  // "Basic …" when the URL carries user information, else empty.
  const std::string& Authorization() const noexcept { return authorization_; }
  // The host is an IP address literal: no name lookup.
  bool IsAddressLiteral() const noexcept { return literal_; }
  // An https URL.
  bool IsTls() const noexcept { return tls_; }

 private:
  std::string masked_;
  Error unsupported_;
  std::string target_;
  std::string host_;
  std::uint16_t port_ = 80;
  std::string hostHeader_;
  std::string authorization_;
  bool literal_ = false;
  bool tls_ = false;
  bool password_ = false;
  bool loopback_ = false;
};

class Client {
 public:
  // Called once per AsyncPut with the answer's status code or the error.
  using Completion = std::function<void(Result<unsigned>)>;

  // Puts go to `endpoint` with the header "Content-Type: `contentType`";
  // each exchange is bounded by `timeout`. The client works on `loop`, which
  // must outlive it. An https endpoint uses `tls`; without one, the
  // receiver is verified against the system's CA store, and when that
  // cannot be set up every Put fails with the reason.
  Client(boost::asio::io_context& loop, Endpoint endpoint, std::string contentType,
         std::chrono::nanoseconds timeout = std::chrono::seconds(1), std::shared_ptr<TlsContext> tls = nullptr);
  // The same on a loop of the client's own, which only Put runs.
  Client(Endpoint endpoint, std::string contentType, std::chrono::nanoseconds timeout = std::chrono::seconds(1),
         std::shared_ptr<TlsContext> tls = nullptr);
  // Abandons an exchange in progress: its completion is not called.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // PUTs `body` and calls `done` on the loop with the answer's status code
  // (any code), or the error of the step that failed. Informational answers
  // (1xx but 101) are skipped. Never throws; one exchange at a time.
  void AsyncPut(std::string_view body, Observer* observer, Completion done);

  // AsyncPut on the client's own loop, run until the answer is in. Only for
  // a client made without a loop.
  Result<unsigned> Put(std::string_view body, Observer* observer);

  const Endpoint& GetEndpoint() const noexcept;
  // Connections opened so far (fresh connections, retries included).
  std::uint64_t ConnectionsOpened() const noexcept;
  // TLS handshakes completed so far, and how many of them resumed a session.
  std::uint64_t TlsHandshakes() const noexcept;
  std::uint64_t TlsResumed() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<boost::asio::io_context> own_;  // the loop of a client made without one
  std::shared_ptr<Impl> impl_;                     // shared with the exchange in progress
};

}  // namespace kestrel::httpclient
