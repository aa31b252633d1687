// The TLS side of an https endpoint: the receiver's verification and the
// client's own certificate, loaded and checked once.
//
//   httpclient::TlsOptions options{.caFile = "/etc/kavo/receiver-ca.pem"};
//   auto tls = httpclient::TlsContext::Load(options);
//   if (!tls) ...;                        // "ca_file: /etc/kavo/…: No such file or directory"
//   for (auto& w : (*tls)->Warnings()) …  // a certificate that expires soon
//   httpclient::Client client(loop, endpoint, "application/json", timeout, *tls);
//
// TLS 1.2 or higher. The receiver's chain is verified against `caFile`, or
// the system's store without one, and its name checked: a DNS name against
// the certificate's DNS names, an IP address against its IP addresses; a
// name goes out as SNI. `insecureSkipVerify` turns all of that off. OpenSSL
// is loaded by the first Load (lazyssl.h).
//
// Texts begin with the setting they are about, without a prefix
// ("cert_file: …"). No text holds a key or any part of one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"

namespace boost::asio::ssl {
class context;
}

namespace kestrel::httpclient {

struct TlsOptions {
  std::string caFile{};      // CAs that verify the receiver; empty: the system's store
  std::string certFile{};    // client certificate (chain) for mutual TLS, with keyFile
  std::string keyFile{};
  std::string serverName{};  // checked and sent as SNI; empty: the URL's host
  bool insecureSkipVerify = false;
};

// The session of a client's last connection, offered by its next one, so
// that a new connection mostly resumes rather than doing a full handshake.
class TlsSessions {
 public:
  TlsSessions() = default;
  ~TlsSessions();
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;

 private:
  friend class TlsContext;
  void* last_ = nullptr;  // SSL_SESSION*
};

class TlsContext {
 public:
  // A client certificate that expires sooner than this is a warning.
  static constexpr std::chrono::hours kExpiryWarning{30 * 24};

  // Loads and checks the files of `options`. Fails for a file that cannot be
  // read or holds no certificate or key, a key that does not match its
  // certificate, a certificate that has expired, one of cert_file and
  // key_file without the other, and when OpenSSL cannot be loaded.
  static Result<std::shared_ptr<TlsContext>> Load(const TlsOptions& options);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const TlsOptions& Options() const noexcept { return options_; }
  // What the files allow but a train rarely wants: a client certificate
  // that expires within kExpiryWarning, a key file that other users can read.
  const std::vector<std::string>& Warnings() const noexcept { return warnings_; }
  boost::asio::ssl::context& Native() noexcept { return *native_; }

  // Sets up the new connection `ssl` (an OpenSSL SSL*) to `host` (an IP
  // address when `hostIsAddress`): the name checked and sent as SNI
  // (serverName first), and the last session of `sessions` offered, which
  // the connection's new sessions replace.
  Error Prepare(void* ssl, const std::string& host, bool hostIsAddress, TlsSessions& sessions) const;
  // Whether the connection's TLS layer holds nothing unread: no record
  // received but not yet read, no data decrypted but not taken.
  static bool Idle(void* ssl) noexcept;
  // Marks the connection as closed by us, so that its session stays
  // resumable when the connection goes without a close_notify.
  static void MarkShutDown(void* ssl) noexcept;
  // Whether the connection's handshake resumed a session.
  static bool Resumed(void* ssl) noexcept;

 private:
  TlsContext() = default;
  static Result<std::shared_ptr<TlsContext>> load(const TlsOptions& options);
  TlsOptions options_;
  std::vector<std::string> warnings_;
  std::unique_ptr<boost::asio::ssl::context> native_;
};

// Why the connection `ssl` (an OpenSSL SSL*) failed with the OpenSSL error
// `code`: the verification's own reason after "certificate verify failed",
// else OpenSSL's reason text ("tlsv13 alert certificate required").
std::string TlsFailure(void* ssl, unsigned long code);

}  // namespace kestrel::httpclient
