/*
 * Builds three small certificate hierarchies in memory with OpenSSL and writes them as PEM files
 * into a fresh temporary directory. The constructor makes the directory and hands it to WriteAll,
 * where a single Issuer makes each authority before its leaves, because a leaf needs its signer's
 * certificate and key. Failed OpenSSL calls go through Check to Fail, which throws, and owning
 * pointers free what was made so far. The directory is removed by the destructor, or by the
 * constructor itself when filling it fails.
 */
#include "test_pki.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kestrel::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

// Throws with OpenSSL's reason for the failure, when it left one.
[[noreturn]] void Fail(const std::string& what) {
  std::string text = "test PKI: " + what;
  // Takes the earliest error in OpenSSL's queue, the one nearest the cause; 0 means the queue is
  // empty. The rest is cleared below so that a later failure does not report it.
  if (const unsigned long error = ERR_get_error(); error != 0) {
    const char* reason = ERR_reason_error_string(error);
    text += ": ";
    text += reason != nullptr ? reason : "unknown OpenSSL error";
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

// For calls that return a pointer, null on failure; handing it back lets a call be checked in
// place. Ownership is unchanged: NewKey wraps the result, while X509_time_adj returns a field of
// the certificate.
template <typename T>
T* Check(T* made, const char* what) {
  if (made == nullptr) Fail(what);
  return made;
}

// For calls that return an int: 0 and negative values mean failure. X509_sign returns the
// signature's size, so a comparison with 1 would not do.
void Check(int result, const char* what) {
  if (result <= 0) Fail(what);
}

Key NewKey() { return Key(Check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "EC key generation")); }

// Seconds relative to the PKI's moment of construction.
struct Validity {
  long from;
  long until;
};

// Who signs: an authority's certificate and key.
struct Signer {
  X509* cert;
  EVP_PKEY* key;
};

using Extensions = std::initializer_list<std::pair<int, const char*>>;

// An initializer_list only refers to its elements: these live as long as the constant, those in
// braces at a call until the call ends, so Make must not keep the list.
const Extensions kAuthority = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
};
constexpr const char* kLoopbackNames = "IP:127.0.0.1,IP:::1,DNS:localhost";

// Certificates numbered from a random start: no two share a serial number,
// not even across instances.
class Issuer {
 public:
  explicit Issuer(std::time_t now) : now_(now) {
    Check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial_), sizeof serial_), "serial number");
    // The mask clears the top two bits and the added 1 rules out zero, so the start lies between 1
    // and 2^62.
    serial_ = (serial_ & 0x3fffffffffffffff) + 1;  // positive, with room to count
  }

  // A certificate for `key`, self-signed when `signer` is empty.
  Cert Make(const std::string& commonName, EVP_PKEY* key, std::optional<Signer> signer, Validity validity,
            Extensions extensions) {
    Cert cert(Check(X509_new(), "X509_new"));
    X509* x = cert.get();
    Check(X509_set_version(x, X509_VERSION_3), "version");
    Check(ASN1_INTEGER_set_int64(X509_get_serialNumber(x), serial_++), "serial number");
    Check(X509_time_adj(X509_getm_notBefore(x), validity.from, &now_), "notBefore");
    Check(X509_time_adj(X509_getm_notAfter(x), validity.until, &now_), "notAfter");
    X509_NAME* subject = X509_get_subject_name(x);
    Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0),
          "subject");
    // The name is copied, so a self-signed certificate needs its subject filled in first.
    Check(X509_set_issuer_name(x, signer ? X509_get_subject_name(signer->cert) : subject), "issuer");
    Check(X509_set_pubkey(x, key), "public key");
    // Comes after the public key is set, from which the `hash` identifier is computed, and before
    // the signature, which covers the extensions.
    addExtensions(x, signer ? signer->cert : x, extensions);
    Check(X509_sign(x, signer ? signer->key : key, EVP_sha256()), "signature");
    return cert;
  }

 private:
  static void addExtensions(X509* cert, X509* issuer, Extensions extensions) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* extension = Check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), OBJ_nid2sn(nid));
      const int added = X509_add_ext(cert, extension, -1);
      // X509_add_ext stores a copy, so this one is freed in either case, and before Check can
      // throw.
      X509_EXTENSION_free(extension);
      Check(added, OBJ_nid2sn(nid));
    }
  }

  std::time_t now_;
  std::int64_t serial_ = 0;
};

template <typename Write>
std::string Pem(Write write, const char* what) {
  Bio bio(Check(BIO_new(BIO_s_mem()), "BIO_new"));
  Check(write(bio.get()), what);
  char* data = nullptr;
  // `data` points into the BIO's own memory and has no closing NUL: it is copied by size while
  // `bio` lives.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string CertPem(X509* cert) {
  return Pem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); }, "certificate PEM");
}

std::string KeyPem(EVP_PKEY* key) {
  return Pem([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); },
             "key PEM");
}

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrel-pki-XXXXXX";
  // mkdtemp replaces the six X in place, so `path` names the real directory afterwards.
  if (::mkdtemp(path.data()) == nullptr) {
    throw std::runtime_error("test PKI: mkdtemp " + path + ": " + std::strerror(errno));
  }
  return path;
}

// Everything the PKI holds, written into `dir`.
void WriteAll(const std::string& dir) {
  Issuer issuer(std::time(nullptr));
  const Validity day{-kHour, kDay};
  const Validity expired{-2 * kDay, -kDay};
  // Authorities pass a null key, so their private keys stay in memory; leaves get a .pem and a
  // .key.
  const auto write = [&dir](const std::string& name, X509* cert, EVP_PKEY* key) {
    TestPki::WriteFile(dir, name + ".pem", CertPem(cert));
    if (key != nullptr) TestPki::WriteFile(dir, name + ".key", KeyPem(key), 0600);
  };
  // `keyid:always` copies the signer's key identifier and fails when there is none, so kAuthority
  // has to include one.
  const auto serverLeaf = [&](const Signer& ca, const char* names, Validity validity, const std::string& name) {
    Key key = NewKey();
    Cert cert = issuer.Make("kestrel test receiver", key.get(), ca, validity,
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, names},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
    write(name, cert.get(), key.get());
  };
  const auto clientLeaf = [&](const Signer& ca, Validity validity, const std::string& name) {
    Key key = NewKey();
    Cert cert = issuer.Make("train 2401", key.get(), ca, validity,
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "clientAuth"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
    write(name, cert.get(), key.get());
  };

  Key caKey = NewKey();
  Cert ca = issuer.Make("kestrel test CA", caKey.get(), std::nullopt, day, kAuthority);
  write("ca", ca.get(), nullptr);
  // Holds raw pointers: `ca` and `caKey` must outlive the signing of the leaves.
  const Signer bySigner{ca.get(), caKey.get()};
  serverLeaf(bySigner, kLoopbackNames, day, "server");
  serverLeaf(bySigner, "DNS:other.example", day, "other-name");
  serverLeaf(bySigner, kLoopbackNames, expired, "expired");

  Key unknownKey = NewKey();
  Cert unknown = issuer.Make("kestrel unknown CA", unknownKey.get(), std::nullopt, day, kAuthority);
  write("unknown-ca", unknown.get(), nullptr);
  serverLeaf({unknown.get(), unknownKey.get()}, kLoopbackNames, day, "unknown-ca-server");

  Key clientCaKey = NewKey();
  Cert clientCa = issuer.Make("kestrel test client CA", clientCaKey.get(), std::nullopt, day, kAuthority);
  write("client-ca", clientCa.get(), nullptr);
  const Signer byClientCa{clientCa.get(), clientCaKey.get()};
  clientLeaf(byClientCa, day, "client");
  // Lasts longer than its authority, which ends after a day; the chain verifies only while both
  // are valid.
  clientLeaf(byClientCa, {-kHour, 10 * kDay}, "client-expiring-soon");
  clientLeaf(byClientCa, expired, "client-expired");
}

}  // namespace

TestPki::TestPki() : dir_(MakeTempDir()) {
  // A constructor that throws gets no destructor call, so a half-filled directory has to be
  // removed here.
  try {
    WriteAll(dir_);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TestPki::WriteFile(const std::string& dir, const std::string& name, std::string_view content,
                               mode_t mode) {
  const std::string path = dir + "/" + name;
  const auto fail = [&path](const char* what) {
    throw std::runtime_error("test PKI: " + std::string(what) + " " + path + ": " + std::strerror(errno));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open");
  // The umask takes bits from `mode` at creation, and a file that was there
  // keeps its own mode: set it outright.
  bool ok = ::fchmod(fd, mode) == 0;
  // A write may take only part: of 100 bytes with 60 taken, the next starts at 60. EINTR is
  // retried, and a write of 0 ends the loop instead of spinning.
  for (std::size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close may overwrite errno, and the message must name the first failure. A failed close is
  // reported only if all went well before.
  const int savedErrno = errno;
  if (::close(fd) != 0 && ok) fail("close");
  errno = savedErrno;
  if (!ok) fail("write");
  return path;
}

}  // namespace kestrel::testing
