// kestrel-receiver's https side: the server context made from the
// operator's PEM files, and the words it prints about each handshake.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "errors/error.h"

namespace kestrel::tools {

struct TlsFiles {
  std::string cert;      // the certificate, possibly followed by its chain
  std::string key;       // the certificate's private key
  std::string clientCa;  // empty: no client certificate asked for
};

// A server context for TLS 1.2 and above with the certificate and key of
// `files`; with files.clientCa, a client must show a certificate signed by a
// CA in that file. The server keeps a session cache, so a client can resume.
// An error names the file that cannot be used and why.
kestrel::Result<boost::asio::ssl::context> MakeServerContext(const TlsFiles& files);

// "<version> <cipher> <new|resumed>", then ` client "<name>"` when the peer
// showed a certificate: its subject's common name, else the whole subject.
std::string DescribeSession(const SSL* ssl);

// Why a handshake on `ssl` failed: OpenSSL's reason text where the failure
// is OpenSSL's (with the verification's own reason for a refused
// certificate), the error's message otherwise.
std::string HandshakeFailure(const boost::system::error_code& ec, const SSL* ssl);

}  // namespace kestrel::tools
