// Tests of the test helpers that other suites lean on for TLS: the
// certificates TestPki makes, and HttpReceiver over TLS, seen from an Asio
// TLS client on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/http_receiver.h"
#include "support/test_pki.h"

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Gives back one reference. SSL_get1_session raises the count, so a Session outlives the
// connection it came from and must be released this way.
struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// One TLS connection to a receiver on 127.0.0.1, trusting `caFile`. Every
// operation runs to its end or to a 10 s deadline.
class TlsClient {
 public:
  explicit TlsClient(const std::string& caFile) : context_(ssl::context::tls_client) {
    context_.load_verify_file(caFile);
    context_.set_verify_mode(ssl::verify_peer);
  }

  // Call this before Connect: an SSL object takes its certificate and key from the context when it
  // is created, so a later call would not reach the stream already made.
  void UseCertificate(const std::string& certFile, const std::string& keyFile) {
    context_.use_certificate_chain_file(certFile);
    context_.use_private_key_file(keyFile, ssl::context::pem);
  }

  // Connects and shakes hands, checking the certificate for `name` (an IP
  // address or a DNS name) and offering `resume` when given.
  beast::error_code Connect(std::uint16_t port, const std::string& name = "127.0.0.1",
                            SSL_SESSION* resume = nullptr) {
    stream_.emplace(ioc_, context_);
    X509_VERIFY_PARAM* param = SSL_get0_param(stream_->native_handle());
    in6_addr ignored;
    const bool isIp =
        ::inet_pton(AF_INET, name.c_str(), &ignored) == 1 || ::inet_pton(AF_INET6, name.c_str(), &ignored) == 1;
    EXPECT_EQ(isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0),
              1);
    if (resume != nullptr) {
      EXPECT_EQ(SSL_set_session(stream_->native_handle(), resume), 1);
    }
    const tcp::endpoint receiver(asio::ip::make_address("127.0.0.1"), port);
    beast::error_code ec = run([&](auto done) { beast::get_lowest_layer(*stream_).async_connect(receiver, done); });
    if (ec) return ec;
    return run([&](auto done) { stream_->async_handshake(ssl::stream_base::client, done); });
  }

  // PUTs `body` to /status and reads the answer into `response`.
  beast::error_code Put(const std::string& body, bhttp::response<bhttp::string_body>& response) {
    bhttp::request<bhttp::string_body> request(bhttp::verb::put, "/status", 11);
    request.set(bhttp::field::host, "127.0.0.1");
    request.set(bhttp::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    beast::error_code ec = run([&](auto done) { bhttp::async_write(*stream_, request, done); });
    if (ec) return ec;
    return Read(response);
  }

  // Also called with no request sent, to see how the receiver ended the connection: a close before
  // the first byte of an answer gives end_of_stream.
  beast::error_code Read(bhttp::response<bhttp::string_body>& response) {
    response = {};
    // A read may take in more bytes than one message has; what is left over stays in `buffer_` for
    // the next Read.
    return run([&](auto done) { bhttp::async_read(*stream_, buffer_, response, done); });
  }

  SSL* Native() { return stream_->native_handle(); }
  // Under TLS 1.3 the tickets arrive after the handshake and are taken in during reads, so a
  // session saved before the first answer may not be resumable.
  Session SavedSession() { return Session(SSL_get1_session(Native())); }

 private:
  // Turns an asynchronous operation into a blocking one. `start` launches it with a completion
  // handler that stores the error code and drops further arguments such as a byte count; the loop
  // then runs until it has no work left.
  template <typename Start>
  beast::error_code run(Start start) {
    beast::error_code result = asio::error::timed_out;
    // Applies to operations started afterwards, so it comes before `start`. Set anew each time, it
    // gives connect, handshake, write and read 10 s each.
    beast::get_lowest_layer(*stream_).expires_after(10s);
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // A loop that ran out of work counts as stopped, and without the restart the next run() would
    // return at once.
    ioc_.restart();
    ioc_.run();
    return result;
  }

  asio::io_context ioc_;
  ssl::context context_;
  // Empty until Connect, so that UseCertificate can still change the context; Native, Put and Read
  // need a Connect first.
  std::optional<ssl::stream<beast::tcp_stream>> stream_;
  beast::flat_buffer buffer_;
};

TlsOptions ServeWith(const std::string& cert, const std::string& key) { return {.certFile = cert, .keyFile = key}; }

// Each row serves one leaf and connects under one name. The client trusts CaCert() alone, so the
// expected verdict isolates one property of the leaf: its names, its dates or its signer.
TEST(TestPkiTest, LeavesVerifyOnlyForWhatTheyAreMadeFor) {
  TestPki pki;
  struct Case {
    std::string cert, key, name;
    long verifyResult;
  };
  const Case cases[] = {
      {pki.ServerCert(), pki.ServerKey(), "127.0.0.1", X509_V_OK},
      {pki.ServerCert(), pki.ServerKey(), "::1", X509_V_OK},
      {pki.ServerCert(), pki.ServerKey(), "localhost", X509_V_OK},
      {pki.OtherNameCert(), pki.OtherNameKey(), "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {pki.OtherNameCert(), pki.OtherNameKey(), "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {pki.OtherNameCert(), pki.OtherNameKey(), "other.example", X509_V_OK},
      {pki.ExpiredCert(), pki.ExpiredKey(), "127.0.0.1", X509_V_ERR_CERT_HAS_EXPIRED},
      {pki.UnknownCaServerCert(), pki.UnknownCaServerKey(), "127.0.0.1",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " for " + c.name);
    HttpReceiver receiver(ServeWith(c.cert, c.key));
    TlsClient client(pki.CaCert());
    const beast::error_code ec = client.Connect(receiver.Port(), c.name);
    // The stream survives a failed handshake, so the verdict can still be read from it. OpenSSL
    // also reports X509_V_OK when no certificate was judged at all, hence the second check on the
    // outcome of Connect.
    EXPECT_EQ(SSL_get_verify_result(client.Native()), c.verifyResult);
    EXPECT_EQ(!ec, c.verifyResult == X509_V_OK) << ec.message();
  }

  struct stat key {};
  ASSERT_EQ(::stat(pki.ClientKey().c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
}

TEST(TestPkiTest, DirectoryGoesWithThePki) {
  std::string dir;
  {
    TestPki pki;
    dir = pki.Dir();
    struct stat info {};
    // Without proof that a file existed here, the failing stat below would also hold for a
    // directory that was never filled. This certificate belongs to the last pair WriteAll makes.
    ASSERT_EQ(::stat(pki.ExpiredClientCert().c_str(), &info), 0);
  }
  struct stat info {};
  EXPECT_NE(::stat(dir.c_str(), &info), 0);
}

class TlsReceiverTest : public ::testing::Test {
 protected:
  TestPki pki_;
};

TEST_F(TlsReceiverTest, KeepsBodiesOfOneConnectionAfterOneHandshake) {
  HttpReceiver receiver(ServeWith(pki_.ServerCert(), pki_.ServerKey()));
  EXPECT_EQ(receiver.Url(), "https://127.0.0.1:" + std::to_string(receiver.Port()) + "/status");
  TlsClient client(pki_.CaCert());
  ASSERT_FALSE(client.Connect(receiver.Port()));
  // The second body holds a NUL and a blank line, and needs its length spelled out (12 characters
  // and the literal's closing NUL make 13) or it would end after `nul`. The third is 6 + 70000
  // bytes, more than four TLS records of at most 16384 bytes can carry.
  const std::string bodies[] = {R"({"train":"2401","speed":81.5})", std::string("nul\0byte\r\n\r\n", 13),
                                "\xc3\xa9t\xc3\xa9 " + std::string(70000, 'x')};
  for (const auto& body : bodies) {
    bhttp::response<bhttp::string_body> response;
    ASSERT_FALSE(client.Put(body, response));
    EXPECT_EQ(response.result_int(), 204u);
  }

  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "PUT");
    EXPECT_EQ(requests[i].body, bodies[i]) << "request " << i;
  }
  EXPECT_EQ(receiver.Connections(), 1u);
  EXPECT_EQ(receiver.Handshakes(), 1u);
  EXPECT_EQ(receiver.ResumedHandshakes(), 0u);
  EXPECT_EQ(receiver.LastVersion(), "TLSv1.3");
  EXPECT_EQ(receiver.LastClientSubject(), "");
}

// SetCloseEvery(2) ends the first connection after its second answer, with a
// close_notify and no word in the answer; the next connection resumes, with
// client certificates too.
TEST_F(TlsReceiverTest, ClosesEveryNthAnswerAndResumesTheSession) {
  // A maxVersion of 0 sets no cap, and TLS 1.3 is agreed; TLS1_2_VERSION holds the connection to
  // the older protocol, which resumes sessions in another way.
  const struct {
    int maxVersion;
    const char* version;
    bool clientCert;
  } cases[] = {
      {0, "TLSv1.3", false},
      {TLS1_2_VERSION, "TLSv1.2", false},
      {0, "TLSv1.3", true},
      {TLS1_2_VERSION, "TLSv1.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.clientCert ? " with a client certificate" : ""));
    TlsOptions options = ServeWith(pki_.ServerCert(), pki_.ServerKey());
    options.maxVersion = c.maxVersion;
    if (c.clientCert) options.clientCaFile = pki_.ClientCa();
    HttpReceiver receiver(options);
    receiver.SetCloseEvery(2);
    // Each client has its own context, so nothing carries over from the first to the second but
    // the session passed by hand. The certificate goes in before Connect.
    const auto client = [&] {
      auto made = std::make_unique<TlsClient>(pki_.CaCert());
      if (c.clientCert) made->UseCertificate(pki_.ClientCert(), pki_.ClientKey());
      return made;
    };
    auto first = client();
    ASSERT_FALSE(first->Connect(receiver.Port()));
    bhttp::response<bhttp::string_body> response;
    ASSERT_FALSE(first->Put("{}", response));
    ASSERT_FALSE(first->Put("{}", response));
    EXPECT_TRUE(response.keep_alive());
    EXPECT_EQ(first->Read(response), beast::error_code(bhttp::error::end_of_stream));
    // Saved after the close_notify was read and while `first` is still alive; by now the reads
    // have taken in the TLS 1.3 tickets.
    Session session = first->SavedSession();
    ASSERT_NE(session, nullptr);

    auto second = client();
    ASSERT_FALSE(second->Connect(receiver.Port(), "127.0.0.1", session.get()));
    ASSERT_FALSE(second->Put("{}", response));
    EXPECT_EQ(SSL_session_reused(second->Native()), 1);
    EXPECT_EQ(receiver.Connections(), 2u);
    EXPECT_EQ(receiver.Handshakes(), 2u);
    EXPECT_EQ(receiver.ResumedHandshakes(), 1u);
    EXPECT_EQ(receiver.LastVersion(), c.version);
    // A resumed handshake carries no client certificate, so the subject has to come from the
    // session.
    EXPECT_EQ(receiver.LastClientSubject(), c.clientCert ? "train 2401" : "");
  }
}

TEST_F(TlsReceiverTest, AsksForClientCertificatesOfItsClientCa) {
  struct Case {
    const char* what;
    std::string cert, key;
    std::string failure;  // empty: the handshake completes
  };
  const Case cases[] = {
      {"no certificate", "", "", "peer did not return a certificate"},
      {"expired", pki_.ExpiredClientCert(), pki_.ExpiredClientKey(), "certificate verify failed"},
      {"a server's", pki_.ServerCert(), pki_.ServerKey(), "certificate verify failed"},
      {"valid", pki_.ClientCert(), pki_.ClientKey(), ""},
      {"expiring soon", pki_.ClientCertExpiringSoon(), pki_.ClientKeyExpiringSoon(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsOptions options = ServeWith(pki_.ServerCert(), pki_.ServerKey());
    options.clientCaFile = pki_.ClientCa();
    HttpReceiver receiver(options);
    TlsClient client(pki_.CaCert());
    if (!c.cert.empty()) client.UseCertificate(c.cert, c.key);
    // Under TLS 1.3 the client is done before the receiver has judged its
    // certificate: a refusal shows on the first exchange.
    const beast::error_code connected = client.Connect(receiver.Port());
    bhttp::response<bhttp::string_body> response;
    const beast::error_code put = connected ? connected : client.Put("{}", response);
    // The client can be finished before the receiver has counted. The wait also has to end on a
    // refusal, since the refused rows expect Handshakes() to be 0.
    ASSERT_TRUE(receiver.WaitForHandshakes(1, 10s));
    if (c.failure.empty()) {
      EXPECT_FALSE(put) << put.message();
      EXPECT_EQ(receiver.Handshakes(), 1u);
      EXPECT_EQ(receiver.FailedHandshakes(), 0u);
      EXPECT_EQ(receiver.LastClientSubject(), "train 2401");
    } else {
      EXPECT_TRUE(put);
      EXPECT_EQ(receiver.Handshakes(), 0u);
      EXPECT_EQ(receiver.FailedHandshakes(), 1u);
      EXPECT_EQ(receiver.LastHandshakeError(), c.failure);
      EXPECT_EQ(receiver.RequestCount(), 0u);
    }
  }
}

// What a client reads when the receiver misbehaves over TLS: a close is a
// clean one (close_notify, an end of stream), a reset is bare.
TEST_F(TlsReceiverTest, MisbehavesAsOverPlainTcp) {
  // An empty error code means that the read succeeds. Only kCloseAfterAnswer answers in full
  // first, so only that row uses `secondRead`.
  const struct {
    const char* name;
    Reply::Action action;
    beast::error_code firstRead;
    beast::error_code secondRead;  // after an answer
  } cases[] = {
      {"kCloseWithoutAnswer", Reply::Action::kCloseWithoutAnswer, bhttp::error::end_of_stream, {}},
      {"kReset", Reply::Action::kReset, asio::error::connection_reset, {}},
      {"kCloseMidResponse", Reply::Action::kCloseMidResponse, bhttp::error::partial_message, {}},
      {"kCloseAfterAnswer", Reply::Action::kCloseAfterAnswer, {}, bhttp::error::end_of_stream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReceiver receiver(ServeWith(pki_.ServerCert(), pki_.ServerKey()));
    receiver.SetReply(Reply::Misbehave(c.action));
    TlsClient client(pki_.CaCert());
    ASSERT_FALSE(client.Connect(receiver.Port()));
    bhttp::response<bhttp::string_body> response;
    EXPECT_EQ(client.Put("{}", response), c.firstRead);
    if (!c.firstRead) {
      EXPECT_EQ(response.result_int(), 204u);
      EXPECT_TRUE(response.keep_alive());
      EXPECT_EQ(client.Read(response), c.secondRead);
    }
  }
}

}  // namespace
}  // namespace kestrel::testing
