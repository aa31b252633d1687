#include "tools/receiver/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <memory>

#include "tools/common/cli.h"

namespace kestrel::tools {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;

// PEM files of a few certificates; anything larger is not one.
constexpr std::size_t kMaxPemBytes = 1 << 20;
// Sessions are cached under this context; OpenSSL refuses to resume a
// session with a verified client certificate without one.
constexpr std::string_view kSessionIdContext = "kestrel-receiver";

// OpenSSL's reason alone, without the library's name that Asio appends.
std::string reason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* text = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return text;
  }
  return ec.message();
}

kestrel::Error fileError(std::string_view what, const std::string& path, const error_code& ec) {
  return kestrel::Error::New(fmt::format("found no usable {} in {} ({})", what, path, reason(ec)));
}

bool isKeyMismatch(const error_code& ec) {
  const auto code = static_cast<unsigned long>(ec.value());
  return ec.category() == asio::error::get_ssl_category() && ERR_GET_LIB(code) == ERR_LIB_X509 &&
         ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
}

kestrel::Error mismatch(const TlsFiles& files) {
  return kestrel::Error::New(
      fmt::format("the private key in {} does not match the certificate in {}", files.key, files.cert));
}

// The key, the certificate and its chain; the key must be the certificate's.
kestrel::Result<void> useCertificate(ssl::context& ctx, const TlsFiles& files) {
  auto cert = ReadInput(files.cert, kMaxPemBytes);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadInput(files.key, kMaxPemBytes);
  if (!key) return std::unexpected(key.error());
  error_code ec;
  ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return std::unexpected(fileError("PEM certificate", files.cert, ec));
  ctx.use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  if (isKeyMismatch(ec)) return std::unexpected(mismatch(files));
  if (ec) return std::unexpected(fileError("PEM private key", files.key, ec));
  // Whether loading the key checks the pair differs between OpenSSL
  // versions; this check does not.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    ERR_clear_error();
    return std::unexpected(mismatch(files));
  }
  return {};
}

// Asks every client for a certificate signed by a CA of `path`, and names
// those CAs in the request so that a client with several can choose.
kestrel::Result<void> requireClientCertificate(ssl::context& ctx, const std::string& path) {
  auto cas = ReadInput(path, kMaxPemBytes);
  if (!cas) return std::unexpected(cas.error());
  error_code ec;
  ctx.add_certificate_authority(asio::buffer(*cas), ec);
  if (ec) return std::unexpected(fileError("PEM CA certificate", path, ec));
  SSL_CTX_set_client_CA_list(ctx.native_handle(), SSL_load_client_CA_file(path.c_str()));
  ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  return {};
}

std::string subjectName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (cn >= 0) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn)));
    if (n >= 0) {
      std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
      return name;
    }
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(out.get(), subject, 0, XN_FLAG_ONELINE);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

kestrel::Result<ssl::context> MakeServerContext(const TlsFiles& files) {
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // A key under a pass phrase fails to load rather than prompting: nobody
  // is there to type it.
  ctx.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
  if (auto used = useCertificate(ctx, files); !used) return std::unexpected(used.error());
  if (!files.clientCa.empty()) {
    if (auto required = requireClientCertificate(ctx, files.clientCa); !required) {
      return std::unexpected(required.error());
    }
  }
  SSL_CTX_set_session_id_context(ctx.native_handle(), reinterpret_cast<const unsigned char*>(kSessionIdContext.data()),
                                 static_cast<unsigned>(kSessionIdContext.size()));
  SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_SERVER);
  return ctx;
}

std::string DescribeSession(const SSL* ssl) {
  std::string line = fmt::format("{} {} {}", SSL_get_version(ssl), SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)),
                                 SSL_session_reused(ssl) ? "resumed" : "new");
  if (X509* cert = SSL_get0_peer_certificate(ssl)) line += fmt::format(" client {:?}", subjectName(cert));
  return line;
}

std::string HandshakeFailure(const error_code& ec, const SSL* ssl) {
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof || ec == asio::error::connection_reset) {
    return "the peer closed the connection during the handshake";
  }
  std::string text = reason(ec);
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    text += fmt::format(" ({})", X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
  }
  return text;
}

}  // namespace kestrel::tools
