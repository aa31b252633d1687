// TestPki: certificates and keys for TLS tests, made fresh at construction
// (EC P-256 keys, SHA-256 signatures; a few milliseconds in all) and written
// as PEM files into a temporary directory that the destructor removes.
// Nothing is checked in, so nothing expires in the repository.
//
//   testing::TestPki pki;
//   testing::HttpReceiver receiver({.certFile = pki.ServerCert(), .keyFile = pki.ServerKey()});
//   ...trust pki.CaCert() and PUT to receiver.Url()...
//
// Two authorities sign what a client is meant to trust or to be refused by:
//   CaCert()     "kestrel test CA": the server certificates, but for
//                UnknownCaServerCert(), which a CA the client does not know
//                signed;
//   ClientCa()   "kestrel test client CA": the client certificates, which a
//                receiver asks for when given this file.
// Validity is relative to the moment of construction: authorities from an
// hour ago for a day, leaves from an hour ago for a day unless said.
// Key files are written with mode 0600. Throws std::runtime_error when
// OpenSSL or the file system refuses.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestrel::testing {

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The directory holding every file below.
  const std::string& Dir() const noexcept { return dir_; }

  std::string CaCert() const { return Path("ca.pem"); }
  // For 127.0.0.1, ::1 and localhost.
  std::string ServerCert() const { return Path("server.pem"); }
  std::string ServerKey() const { return Path("server.key"); }
  // For other.example only: a name mismatch at 127.0.0.1.
  std::string OtherNameCert() const { return Path("other-name.pem"); }
  std::string OtherNameKey() const { return Path("other-name.key"); }
  // For 127.0.0.1 and localhost, from two days ago until a day ago.
  std::string ExpiredCert() const { return Path("expired.pem"); }
  std::string ExpiredKey() const { return Path("expired.key"); }
  // For 127.0.0.1 and localhost, signed by a CA that CaCert() is not.
  std::string UnknownCaServerCert() const { return Path("unknown-ca-server.pem"); }
  std::string UnknownCaServerKey() const { return Path("unknown-ca-server.key"); }

  std::string ClientCa() const { return Path("client-ca.pem"); }
  // Common name "train 2401", extended key usage clientAuth.
  std::string ClientCert() const { return Path("client.pem"); }
  std::string ClientKey() const { return Path("client.key"); }
  // As ClientCert(), valid until ten days from now.
  std::string ClientCertExpiringSoon() const { return Path("client-expiring-soon.pem"); }
  std::string ClientKeyExpiringSoon() const { return Path("client-expiring-soon.key"); }
  // As ClientCert(), from two days ago until a day ago.
  std::string ExpiredClientCert() const { return Path("client-expired.pem"); }
  std::string ExpiredClientKey() const { return Path("client-expired.key"); }

  // Writes `content` to `dir`/`name` with `mode` (whatever the umask) and
  // returns the path. Throws std::runtime_error when it cannot.
  static std::string WriteFile(const std::string& dir, const std::string& name, std::string_view content,
                               mode_t mode = 0644);

 private:
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::string dir_;
};

}  // namespace kestrel::testing
