// HttpReceiver: an HTTP/1.1 server on 127.0.0.1 for tests and tools. It
// records every request it reads (method, target, header fields, body) and
// answers each as told: a status after an optional delay, never, with half
// a response, or by closing or resetting the connection. Keep-alive is
// honoured, so connection reuse can be observed through Connections().
//
//   testing::HttpReceiver receiver;                    // a free port
//   receiver.SetReply({.status = 204});
//   ...PUT to receiver.Url("/status")...
//   ASSERT_TRUE(receiver.WaitForRequests(1, 5s));
//   EXPECT_EQ(receiver.Requests()[0].body, json);
//
// Built with TlsOptions it serves https: each connection starts with a
// handshake, which it counts and describes (Handshakes() and below). The
// replies mean what they mean over plain HTTP, at the TCP level where they
// are about TCP: a reset is a bare RST, with no close_notify; every close
// is a clean TLS close, close_notify and then the TCP close (for
// kHalfCloseWithoutAnswer, close_notify and then the FIN alone).
//
// Serving runs on one thread of its own; every method is thread-safe. The
// destructor stops serving and drops every connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The value of the first field named `name` (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

struct Reply {
  enum class Action {
    kAnswer,                  // answer `status` after `delay`
    kNeverAnswer,             // keep the connection open and say nothing
    kCloseMidResponse,        // write a 200 header for 100 bytes of body, then 11 bytes, then close
    kCloseWithoutAnswer,      // close the connection (FIN) right after reading the request
    kCloseMidHeader,          // write the start of a status line and header, then close
    kBodyLater,               // write the header of `status` with `body`'s length at once, the body after `delay`
    kCloseAfterAnswer,        // answer as kAnswer, without "Connection: close", then close
    kHalfCloseWithoutAnswer,  // shut the sending side (FIN) right after reading the request; read on until the
                              // peer closes
    kReset,                   // reset the connection (RST, no FIN) in place of an answer; the request counts as
                              // never received: neither kept nor counted
    kCloseThenReset,          // as kReset, after a FIN: what a close that crossed the request looks like
  };
  Action action = Action::kAnswer;
  int status = 204;
  std::chrono::milliseconds delay{0};
  std::string body;  // of the answer
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields of the answer

  static Reply Answer(int status, std::chrono::milliseconds delay = {}) {
    Reply r;
    r.status = status;
    r.delay = delay;
    return r;
  }
  static Reply BodyLater(int status, std::string body, std::chrono::milliseconds delay) {
    Reply r;
    r.action = Action::kBodyLater;
    r.status = status;
    r.body = std::move(body);
    r.delay = delay;
    return r;
  }
  static Reply Misbehave(Action action) {
    Reply r;
    r.action = action;
    return r;
  }
};

// What an https receiver shows and asks for; files in PEM (see TestPki).
// TLS 1.2 is the lowest version it speaks. It keeps a session cache and
// issues session tickets, so a client can resume.
struct TlsOptions {
  std::string certFile{};      // the receiver's certificate, optionally followed by its chain
  std::string keyFile{};       // its private key
  std::string clientCaFile{};  // when set, a client must show a certificate this CA signed
  int maxVersion = 0;          // the highest version spoken, as OpenSSL numbers it (TLS1_2_VERSION); 0: the
                               // highest there is
};

class HttpReceiver {
 public:
  // Listens on `host`:`port` (port 0: a free one). Throws when it cannot.
  explicit HttpReceiver(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
  // As above, over TLS. Throws also when a file of `tls` cannot be used. A
  // handshake that has not ended after 10 s fails.
  explicit HttpReceiver(TlsOptions tls, const std::string& host = "127.0.0.1", std::uint16_t port = 0);
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  std::uint16_t Port() const noexcept;
  // "http://127.0.0.1:<port><path>", or "https://..." over TLS.
  std::string Url(std::string_view path = "/status") const;

  // The reply to every request that finds no queued reply.
  void SetReply(Reply reply);
  // A reply for one later request; queued replies are used in order.
  void QueueReply(Reply reply);

  // Whether read requests are kept for Requests() (the default) or only
  // counted, which keeps memory flat under load.
  void SetKeepRequests(bool keep);

  // The requests read and kept so far, in order.
  std::vector<ReceivedRequest> Requests() const;
  // Requests read so far, kept or not.
  std::size_t RequestCount() const;
  // Waits until at least `n` requests have been read or `timeout` passed.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  std::size_t Connections() const;

  // Closes each connection after its n-th, 2n-th... answer, without saying
  // so in the answer ("Connection: close"); 0, the default, never does. A
  // client has to open a new connection, over TLS resuming its session.
  void SetCloseEvery(std::size_t n);

  // Over TLS: handshakes completed (resumed ones among them), resumed, and
  // failed (the peer's alerts, refused certificates, time-outs and peers
  // that left during the handshake alike).
  std::size_t Handshakes() const;
  std::size_t ResumedHandshakes() const;
  std::size_t FailedHandshakes() const;
  // Waits until at least `n` handshakes have ended, either way, or `timeout`
  // passed.
  bool WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const;
  // OpenSSL's reason for the last failed handshake ("peer did not return a
  // certificate", "tlsv1 alert unknown ca"), or the error's message when
  // OpenSSL gave none (a time-out, an end of stream); empty before any.
  std::string LastHandshakeError() const;
  // The version the last completed handshake agreed on ("TLSv1.3",
  // "TLSv1.2"); empty before any.
  std::string LastVersion() const;
  // The common name of the certificate the client showed in the last
  // completed handshake; empty when it showed none.
  std::string LastClientSubject() const;

  struct Impl;  // the serving side; not for callers

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::testing
