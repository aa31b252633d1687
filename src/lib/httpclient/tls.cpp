/*
 * Builds one OpenSSL client context from the configured files, then readies single connections
 * with it. Loading stops at the first setting that fails and returns a text naming it; doubts that
 * do not prevent use are collected as warnings. Each connection must pass through Prepare before
 * its handshake, which sets the name to check and ties the connection to its client's TlsSessions.
 * From then on OpenSSL hands new sessions to storeSession, which keeps the latest for the next
 * Prepare to offer.
 */
#include "httpclient/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "lazyssl/lazyssl.h"

namespace kestrel::httpclient {
namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL's reason for the last failure on this thread, and the queue emptied.
std::string lastReason(std::string_view fallback) {
  // ERR_get_error takes the oldest entry of the queue, so the callers empty it before they begin:
  // a leftover from earlier work would be reported as their reason.
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ::ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt::format("OpenSSL error {:#x}", code);
}

// Whether `path` can be opened for reading: OpenSSL's own text for a missing
// file ("system lib") says less than errno does.
Error readable(std::string_view setting, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(fmt::format("{}: {}", setting, path));
  ::close(fd);
  return {};
}

std::string utcDate(const ASN1_TIME* time) {
  std::tm tm{};
  if (::ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Where a connection's new sessions go: its TlsSessions, set by Prepare.
int sessionsIndex() {
  // Registered once per process; storing and looking up must use the same index.
  static const int index = ::SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int storeSession(SSL* connection, SSL_SESSION* session) {
  // The slot holds the address of last_, not a session, so the callback can replace what the
  // client keeps. A TlsSessions must therefore stay in place while its connection can still
  // receive sessions.
  auto* last = static_cast<void**>(::SSL_get_ex_data(connection, sessionsIndex()));
  if (last == nullptr) return 0;
  // One connection can deliver several sessions, as TLS 1.3 servers often send more than one
  // ticket. Each one releases its predecessor, so a single reference is held.
  if (*last != nullptr) ::SSL_SESSION_free(static_cast<SSL_SESSION*>(*last));
  *last = session;
  return 1;  // the session is ours now
}

bool isAddress(const std::string& name) {
  // Sixteen bytes fit an IPv6 address; an IPv4 one fills only the first four.
  unsigned char address[16];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// A passphrase is never asked for: a service has no one to ask, and OpenSSL
// would read it from the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

TlsSessions::~TlsSessions() {
  if (last_ != nullptr) ::SSL_SESSION_free(static_cast<SSL_SESSION*>(last_));
}

TlsContext::~TlsContext() = default;

Error TlsContext::Prepare(void* handle, const std::string& host, bool hostIsAddress, TlsSessions& sessions) const {
  auto* connection = static_cast<SSL*>(handle);
  const std::string& name = options_.serverName.empty() ? host : options_.serverName;
  const bool address = options_.serverName.empty() ? hostIsAddress : isAddress(name);
  ::ERR_clear_error();
  // SNI carries host names only, never an address.
  if (!address && ::SSL_set_tlsext_host_name(connection, name.c_str()) != 1) {
    return Error::New(fmt::format("server name {:?}: {}", name, lastReason("cannot be sent")));
  }
  if (!options_.insecureSkipVerify) {
    X509_VERIFY_PARAM* param = ::SSL_get0_param(connection);
    // Chain verification alone would accept a certificate the same CA issued for another host;
    // this binds it to the expected name.
    const int set = address ? ::X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                            : ::X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (set != 1) return Error::New(fmt::format("server name {:?}: {}", name, lastReason("cannot be checked")));
    ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  ::SSL_set_ex_data(connection, sessionsIndex(), &sessions.last_);
  // SSL_set_session takes a reference of its own, so storeSession may free last_ while this
  // connection still uses the session.
  if (sessions.last_ != nullptr) ::SSL_set_session(connection, static_cast<SSL_SESSION*>(sessions.last_));
  return {};
}

bool TlsContext::Idle(void* handle) noexcept {
  auto* connection = static_cast<SSL*>(handle);
  // The two counts cover different stages: SSL_pending sees decrypted bytes, the read BIO holds
  // records not yet processed. Either one alone could miss input.
  return ::SSL_pending(connection) == 0 && ::BIO_ctrl_pending(::SSL_get_rbio(connection)) == 0;
}

// Only flags change here, nothing is sent. Combining with the present flags keeps a close_notify
// already received on record.
void TlsContext::MarkShutDown(void* handle) noexcept {
  auto* connection = static_cast<SSL*>(handle);
  ::SSL_set_shutdown(connection, ::SSL_get_shutdown(connection) | SSL_SENT_SHUTDOWN);
}

bool TlsContext::Resumed(void* handle) noexcept { return ::SSL_session_reused(static_cast<SSL*>(handle)) == 1; }

Result<std::shared_ptr<TlsContext>> TlsContext::Load(const TlsOptions& options) {
  // Held in a variable so that the pages are released after load has finished, whether it
  // succeeded or failed.
  auto loaded = load(options);
  // Most of what loading went through is never used again.
  lazyssl::ReleaseCodePages();
  return loaded;
}

Result<std::shared_ptr<TlsContext>> TlsContext::load(const TlsOptions& options) {
  // Must precede every OpenSSL call, and constructing the ssl::context below is already one.
  if (std::string err = lazyssl::Load(); !err.empty()) return std::unexpected(Error::New(err));
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<TlsContext> tls(new TlsContext);
  tls->options_ = options;
  tls->native_ = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = tls->native_->native_handle();
  ::ERR_clear_error();
  ::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  ::SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  // Sessions are kept by each client for its next connection (TlsSessions),
  // not in the context's cache.
  ::SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  ::SSL_CTX_sess_set_new_cb(ctx, storeSession);

  // A configured file replaces the system's store rather than adding to it. It is loaded even with
  // insecureSkipVerify, so a bad path fails there too.
  if (!options.caFile.empty()) {
    if (Error err = readable("ca_file", options.caFile)) return std::unexpected(err);
    if (::SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) != 1) {
      return std::unexpected(Error::New(
          fmt::format("ca_file: {}: {}", options.caFile, lastReason("holds no certificate"))));
    }
  } else if (::SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return std::unexpected(Error::New(fmt::format("the system's CA store: {}", lastReason("cannot be read"))));
  }
  ::SSL_CTX_set_verify(ctx, options.insecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

  // True when exactly one of the two is set; both or neither passes.
  if (options.certFile.empty() != options.keyFile.empty()) {
    return std::unexpected(Error::New(options.certFile.empty() ? "key_file: set without cert_file"
                                                               : "cert_file: set without key_file"));
  }
  if (options.certFile.empty()) return tls;

  if (Error err = readable("cert_file", options.certFile)) return std::unexpected(err);
  if (::SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1) {
    return std::unexpected(Error::New(
        fmt::format("cert_file: {}: {}", options.certFile, lastReason("holds no certificate"))));
  }
  // Borrowed from the context, as is notAfter below: neither may be freed here.
  X509* leaf = ::SSL_CTX_get0_certificate(ctx);
  const ASN1_TIME* notAfter = leaf != nullptr ? ::X509_get0_notAfter(leaf) : nullptr;
  // The comparison gives 0 for a date it cannot interpret, so such a certificate is refused as
  // well as an expired one.
  if (notAfter != nullptr && ::X509_cmp_current_time(notAfter) <= 0) {
    return std::unexpected(Error::New(
        fmt::format("cert_file: {}: the certificate expired on {}", options.certFile, utcDate(notAfter))));
  }
  int days = 0;
  int seconds = 0;
  // A null start means now. 29 days and 86399 seconds is under the 720 hours and warns; exactly 30
  // days does not. The text counts whole days, so 1 day and 23 hours reads "in 1 day".
  if (notAfter != nullptr && ::ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) == 1 &&
      std::chrono::days(days) + std::chrono::seconds(seconds) < kExpiryWarning) {
    tls->warnings_.push_back(fmt::format("cert_file: {}: the certificate expires on {}, {}", options.certFile,
                                         utcDate(notAfter),
                                         days == 0 ? std::string("within a day")
                                                   : fmt::format("in {} day{}", days, days == 1 ? "" : "s")));
  }

  if (Error err = readable("key_file", options.keyFile)) return std::unexpected(err);
  // Prepared early because a mismatch can surface at two places: while the key is loaded, since
  // OpenSSL compares it with the certificate already there, or in the separate check after it.
  const std::string mismatch =
      fmt::format("key_file: {}: the key does not match the certificate of cert_file", options.keyFile);
  if (::SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    const std::string reason = lastReason("holds no key, or an encrypted one");
    if (reason == "key values mismatch") return std::unexpected(Error::New(mismatch));
    return std::unexpected(Error::New(fmt::format("key_file: {}: {}", options.keyFile, reason)));
  }
  if (::SSL_CTX_check_private_key(ctx) != 1) {
    ::ERR_clear_error();
    return std::unexpected(Error::New(mismatch));
  }
  struct stat st{};
  // Only the read bit for others counts: 0644 warns, 0640 does not. The mask drops the file type,
  // so 0100644 is shown as 0644. A failing stat merely omits the warning.
  if (::stat(options.keyFile.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
    tls->warnings_.push_back(fmt::format(
        "key_file: {}: other users can read it (mode {:04o}): make it 0640 root:kestrel or 0600 kestrel",
        options.keyFile, st.st_mode & 07777));
  }
  return tls;
}

std::string TlsFailure(void* handle, unsigned long code) {
  auto* connection = static_cast<SSL*>(handle);
  // The code says only that verification failed; the cause, such as an expired certificate, is
  // kept on the connection. Without a connection or a recorded cause, the code's own text is used.
  if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && connection != nullptr) {
    const long verify = ::SSL_get_verify_result(connection);
    if (verify != X509_V_OK) {
      return fmt::format("certificate verify failed: {}", ::X509_verify_cert_error_string(verify));
    }
  }
  const char* reason = ::ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt::format("OpenSSL error {:#x}", code);
}

}  // namespace kestrel::httpclient
