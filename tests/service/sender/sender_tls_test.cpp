// The sender over https: the same documents and rules as over http, the
// receiver verified, the session kept and resumed, every TLS failure a send
// failure that names its reason.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "chainmonitoring/chainmonitoring.h"
#include "httpclient/tls.h"
#include "logging/logging.h"
#include "service/status/json.h"
#include "service/status/sender.h"
#include "support/http_receiver.h"
#include "support/test_pki.h"

namespace kestrel::status {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpReceiver;
using testing::Reply;
using testing::TestPki;
using logging::Level;

// Keeps the error records a test provokes, each as one "message | reason" string, so that a single
// substring match can cover both halves. The mutex guards the list in Fire and in Errors, and
// Errors returns a copy, so a record logged later cannot change a list that a test is already
// looking at.
class TlsErrorHook final : public logging::Hook {
 public:
  kestrel::Error Fire(const logging::Record& r) override {
    // A larger level value is a less severe one, so this keeps kError and whatever ranks above it
    // in severity.
    if (r.level > Level::kError) return {};
    std::lock_guard hold(mu_);
    // A record without an error still ends in " | ", with nothing after it.
    errors_.push_back(std::string(r.message) + " | " + (r.error ? r.error->Text() : ""));
    return {};
  }
  std::vector<std::string> Errors() const {
    std::lock_guard hold(mu_);
    return errors_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> errors_;
};

// The number becomes the rolling stock number and the time is fixed, so different numbers give
// different bodies, while building the same number twice gives the same bytes to compare with.
DeviceStatus TlsDoc(int n) { return NewDeviceStatus(std::to_string(n), "2024-03-05T07:08:09.045Z", false, {}); }

// A sender with its TLS context on a loop that the test's thread runs.
class TlsSender {
 public:
  // A failed load marks the test as failed but does not stop it: sender_ stays empty, Send then
  // returns at once and ErrorCounter gives -1, a value no real count has.
  TlsSender(const std::string& endpoint, const httpclient::TlsOptions& options) {
    auto tls = httpclient::TlsContext::Load(options);
    EXPECT_TRUE(tls) << tls.error().Text();
    if (tls) sender_.emplace(loop_, endpoint, ReceiverWatcher{}, *tls);
  }
  // Sends `doc` and runs the loop until its exchange is over.
  void Send(const DeviceStatus& doc) {
    if (!sender_) return;
    bool done = false;
    sender_->Send(doc, [&done] { done = true; });
    // Well above the one second an exchange may take, so only a send whose callback never comes
    // runs into it, and the assertion below then reports that instead of a hang.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < giveUp) {
      // An io_context that ran out of work is stopped, and run_one_for would return immediately
      // without running anything until it is restarted. This matters from the second Send on the
      // same loop.
      if (loop_.stopped()) loop_.restart();
      // Waits at most 5 ms for a handler, so the give-up time is looked at again even when nothing
      // happens.
      loop_.run_one_for(5ms);
    }
    ASSERT_TRUE(done);
  }
  int ErrorCounter() const { return sender_ ? sender_->ErrorCounter() : -1; }

 private:
  // Declared before sender_, so it is built first and destroyed last: the sender is constructed on
  // this loop and must not outlive it.
  boost::asio::io_context loop_{1};
  std::optional<StatusSender> sender_;
};

// Gives each test its own certificates and its own error list. Logging and chain monitoring are
// process-wide state, so both are reset before and after every test.
class SenderTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened before the logging reset, which is handed the descriptor for both output streams. Log
    // lines vanish there, and the tests read errors through the hook instead.
    devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logging::ResetForTesting({.stdoutFd = devNull_, .stderrFd = devNull_, .clock = {}, .utcOffset = {}});
    logging::SetLowestLevel("error", {});
    logging::AddHook(logging::LevelsUpTo(Level::kError), log_);
    chainmonitoring::ResetForTesting();
  }
  void TearDown() override {
    // Logging lets go of the descriptor before it is closed; the other order would leave it
    // writing to a closed number.
    logging::ResetForTesting();
    chainmonitoring::ResetForTesting();
    ::close(devNull_);
  }
  httpclient::TlsOptions Trusting() const { return {.caFile = pki_.CaCert()}; }
  // Bodies in the order the receiver lists its requests. Comparing the whole vector therefore
  // catches a lost, doubled or reordered document as well as a changed byte.
  static std::vector<std::string> Bodies(const HttpReceiver& receiver) {
    std::vector<std::string> out;
    for (const auto& r : receiver.Requests()) out.push_back(r.body);
    return out;
  }

  TestPki pki_;
  int devNull_ = -1;
  std::shared_ptr<TlsErrorHook> log_ = std::make_shared<TlsErrorHook>();
};

// Twenty sends in a row must share one connection: a sender that reconnected for each document
// would show 20 handshakes here instead of 1.
TEST_F(SenderTlsTest, DocumentsArriveByteForByteOverOneHandshake) {
  HttpReceiver receiver({.certFile = pki_.ServerCert(), .keyFile = pki_.ServerKey()});
  TlsSender sender(receiver.Url(), Trusting());
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    sender.Send(TlsDoc(i));
    expected.push_back(ToJson(TlsDoc(i)));
  }
  EXPECT_EQ(Bodies(receiver), expected);
  EXPECT_EQ(receiver.Handshakes(), 1u);
  EXPECT_EQ(receiver.Connections(), 1u);
  EXPECT_EQ(receiver.LastVersion(), "TLSv1.3");
  ASSERT_EQ(receiver.Requests().size(), 20u);
  EXPECT_EQ(receiver.Requests()[0].Header("content-type"), "application/json");
  EXPECT_THAT(log_->Errors(), ::testing::IsEmpty());
}

// The receiver closes after every tenth request, so 100 documents need 100 / 10 = 10 connections.
// The first has no session to offer and the other 9 must resume. Both protocol versions are tried
// because TLS 1.3 delivers its tickets after the handshake, while in TLS 1.2 the session is
// complete once the handshake ends.
TEST_F(SenderTlsTest, ANewConnectionResumesTheSession) {
  struct Case {
    const char* label;
    int maxVersion;
  };
  for (const Case& c : {Case{"TLS 1.3, tickets", 0}, Case{"TLS 1.2", 0x0303}}) {
    SCOPED_TRACE(c.label);
    HttpReceiver receiver({.certFile = pki_.ServerCert(), .keyFile = pki_.ServerKey(), .maxVersion = c.maxVersion});
    receiver.SetCloseEvery(10);
    TlsSender sender(receiver.Url(), Trusting());
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) {
      sender.Send(TlsDoc(i));
      expected.push_back(ToJson(TlsDoc(i)));
    }
    // Every document once, though the receiver closed after every tenth.
    EXPECT_EQ(Bodies(receiver), expected);
    EXPECT_EQ(receiver.Connections(), 10u);
    EXPECT_EQ(receiver.Handshakes(), 10u);
    EXPECT_EQ(receiver.ResumedHandshakes(), 9u) << "only the first handshake is a full one";
    EXPECT_THAT(log_->Errors(), ::testing::IsEmpty());
  }
}

// Each case breaks one part of verification and expects the document to stay unsent, with the
// exact reason in the log.
TEST_F(SenderTlsTest, AReceiverThatCannotBeVerifiedGetsNothing) {
  struct Case {
    const char* label;
    std::string cert, key;
    httpclient::TlsOptions options;
    std::string host;   // in the URL
    std::string error;  // of every failed send
  };
  // The kind of name decides the text: a URL with an address fails as an IP address mismatch, one
  // with a name as a hostname mismatch. A serverName takes the place of the URL's host in the
  // check, so that case reports a hostname although its URL holds an address.
  const Case cases[] = {
      {"expired", pki_.ExpiredCert(), pki_.ExpiredKey(), Trusting(), "127.0.0.1",
       "certificate verify failed: certificate has expired"},
      {"another CA", pki_.UnknownCaServerCert(), pki_.UnknownCaServerKey(), Trusting(), "127.0.0.1",
       "certificate verify failed: unable to get local issuer certificate"},
      {"another name, by address", pki_.OtherNameCert(), pki_.OtherNameKey(), Trusting(), "127.0.0.1",
       "certificate verify failed: IP address mismatch"},
      {"another name, by name", pki_.OtherNameCert(), pki_.OtherNameKey(), Trusting(), "localhost",
       "certificate verify failed: hostname mismatch"},
      {"server_name not in the certificate", pki_.ServerCert(), pki_.ServerKey(),
       {.caFile = pki_.CaCert(), .serverName = "other.example"}, "127.0.0.1",
       "certificate verify failed: hostname mismatch"},
      {"the system's store does not know the private CA", pki_.ServerCert(), pki_.ServerKey(), {}, "127.0.0.1",
       "certificate verify failed: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpReceiver receiver({.certFile = c.cert, .keyFile = c.key});
    // Put together by hand because the case chooses the host, while the port is the one this
    // receiver listens on.
    const std::string url = "https://" + c.host + ":" + std::to_string(receiver.Port()) + "/status";
    TlsSender sender(url, c.options);
    // The hook collects across all cases of the loop, so each one checks for exactly one more
    // error than before; the counter of its new sender starts afresh and must read 1.
    const std::size_t before = log_->Errors().size();
    sender.Send(TlsDoc(1));
    EXPECT_EQ(receiver.RequestCount(), 0u);
    const auto errors = log_->Errors();
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_THAT(errors.back(), HasSubstr("Failed to send content to " + url + " | TLS handshake with "));
    EXPECT_THAT(errors.back(), HasSubstr(": " + c.error));
    EXPECT_EQ(sender.ErrorCounter(), 1);
  }
}

// The certificate does not match the URL in either half. The first sender still verifies it,
// against the CA and the name given in serverName; the second has neither a CA file nor a name and
// gets through only because verification is off.
TEST_F(SenderTlsTest, ServerNameAndInsecureSkipVerifyReachAReceiverTheUrlDoesNotName) {
  HttpReceiver receiver({.certFile = pki_.OtherNameCert(), .keyFile = pki_.OtherNameKey()});
  TlsSender named(receiver.Url(), {.caFile = pki_.CaCert(), .serverName = "other.example"});
  named.Send(TlsDoc(1));
  TlsSender unchecked(receiver.Url(), {.insecureSkipVerify = true});
  unchecked.Send(TlsDoc(2));
  EXPECT_THAT(Bodies(receiver), ElementsAre(ToJson(TlsDoc(1)), ToJson(TlsDoc(2))));
  EXPECT_THAT(log_->Errors(), ::testing::IsEmpty());
}

// Naming a client CA makes the receiver demand a certificate. The sender without one logs a single
// error and delivers nothing; the sender with one delivers its document, and the error count stays
// at 1.
TEST_F(SenderTlsTest, MutualTlsSendsTheClientCertificateAndFailsWithoutOne) {
  HttpReceiver receiver(
      {.certFile = pki_.ServerCert(), .keyFile = pki_.ServerKey(), .clientCaFile = pki_.ClientCa()});
  TlsSender without(receiver.Url(), Trusting());
  without.Send(TlsDoc(1));
  ASSERT_EQ(log_->Errors().size(), 1u);
  // TLS 1.3 ends the client's handshake before the receiver has looked at
  // its certificate: the refusal arrives in place of the answer.
  EXPECT_THAT(log_->Errors()[0], HasSubstr("certificate required"));
  EXPECT_EQ(receiver.RequestCount(), 0u);

  TlsSender with(receiver.Url(), {.caFile = pki_.CaCert(), .certFile = pki_.ClientCert(), .keyFile = pki_.ClientKey()});
  with.Send(TlsDoc(2));
  EXPECT_THAT(Bodies(receiver), ElementsAre(ToJson(TlsDoc(2))));
  EXPECT_EQ(receiver.LastClientSubject(), "train 2401");
  EXPECT_EQ(log_->Errors().size(), 1u);
}

// A peer that takes the connection and never answers the handshake is held
// to the exchange's one second, like any other step.
TEST_F(SenderTlsTest, AHandshakeWithoutAnAnswerEndsAtTheDeadline) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so bind lets the system choose a free one, and getsockname below reads it
  // back for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // connections complete in the backlog, never accepted
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/status";

  TlsSender sender(url, Trusting());
  const auto start = std::chrono::steady_clock::now();
  sender.Send(TlsDoc(1));
  // The lower bound proves that the sender waited instead of failing at once, as it would on a
  // refused connection; 100 ms are left as slack below the 1000 ms deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  ASSERT_EQ(log_->Errors().size(), 1u);
  EXPECT_THAT(log_->Errors()[0], HasSubstr("TLS handshake with 127.0.0.1:"));
  EXPECT_THAT(log_->Errors()[0], HasSubstr(": timed out after 1000 ms"));
  ::close(listener);
}

TEST_F(SenderTlsTest, AReusedConnectionResetBeforeTheAnswerIsSentOnceMore) {
  HttpReceiver receiver({.certFile = pki_.ServerCert(), .keyFile = pki_.ServerKey()});
  // Document 1 takes the first answer. Document 2 meets the reset on the same connection and, sent
  // again on a second one, takes the next 204. Document 3 is closed unanswered and logs the one
  // error. Document 4 finds the queue empty and gets the receiver's default reply on a third
  // connection.
  receiver.QueueReply(Reply::Answer(204));
  receiver.QueueReply(Reply::Misbehave(Reply::Action::kReset));
  receiver.QueueReply(Reply::Answer(204));
  receiver.QueueReply(Reply::Misbehave(Reply::Action::kCloseWithoutAnswer));
  TlsSender sender(receiver.Url(), Trusting());
  for (int i = 1; i <= 4; ++i) sender.Send(TlsDoc(i));
  // The reset request never reached the receiver and went out once more;
  // the one closed unanswered may have been read: a failure, not resent.
  EXPECT_THAT(Bodies(receiver), ElementsAre(ToJson(TlsDoc(1)), ToJson(TlsDoc(2)), ToJson(TlsDoc(3)), ToJson(TlsDoc(4))));
  ASSERT_EQ(log_->Errors().size(), 1u);
  EXPECT_THAT(log_->Errors()[0], HasSubstr("Failed to send content to " + receiver.Url()));
  // Three connections: the first handshake a full one, the two after it resumed.
  EXPECT_EQ(receiver.Handshakes(), 3u);
  EXPECT_EQ(receiver.ResumedHandshakes(), 2u);
}

// Loading must find bad files by itself, before any connection is made. An error names the option
// at fault first, and a certificate that is merely close to expiry gives a context with a warning.
TEST(TlsContextTest, FilesAreCheckedWhenLoaded) {
  TestPki pki;
  const std::string notPem = TestPki::WriteFile(pki.Dir(), "not.pem", "hello\n");
  struct Case {
    const char* label;
    httpclient::TlsOptions options;
    // Only a prefix, because the rest can be a system or library message or a date that changes
    // with each run.
    std::string error;  // a prefix of the error, or empty for a context
    std::string warning;
  };
  const Case cases[] = {
      {"system store", {}, "", ""},
      {"missing CA file", {.caFile = pki.Dir() + "/none.pem"}, "ca_file: " + pki.Dir() + "/none.pem: No such file", ""},
      {"CA file without certificates", {.caFile = notPem}, "ca_file: " + notPem + ": ", ""},
      {"certificate without key", {.caFile = pki.CaCert(), .certFile = pki.ClientCert()}, "cert_file: set without key_file", ""},
      {"key without certificate", {.keyFile = pki.ClientKey()}, "key_file: set without cert_file", ""},
      {"key of another certificate",
       {.certFile = pki.ClientCert(), .keyFile = pki.ServerKey()},
       "key_file: " + pki.ServerKey() + ": the key does not match the certificate of cert_file", ""},
      {"expired client certificate",
       {.certFile = pki.ExpiredClientCert(), .keyFile = pki.ExpiredClientKey()},
       "cert_file: " + pki.ExpiredClientCert() + ": the certificate expired on ", ""},
      {"client certificate expiring in ten days",
       {.certFile = pki.ClientCertExpiringSoon(), .keyFile = pki.ClientKeyExpiringSoon()}, "",
       "cert_file: " + pki.ClientCertExpiringSoon() + ": the certificate expires on "},
      // The test's certificates are good for a day: within the warning's 30 days.
      {"good pair, good for a day", {.certFile = pki.ClientCert(), .keyFile = pki.ClientKey()}, "",
       "cert_file: " + pki.ClientCert() + ": the certificate expires on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto tls = httpclient::TlsContext::Load(c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(tls);
      EXPECT_THAT(tls.error().Text(), ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(tls) << tls.error().Text();
    if (c.warning.empty()) {
      EXPECT_THAT((*tls)->Warnings(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT((*tls)->Warnings(), ElementsAre(::testing::StartsWith(c.warning)));
      // Some time has passed since the certificates were made, so ten days may already read as 9
      // and one day as "within a day".
      EXPECT_THAT((*tls)->Warnings()[0], ::testing::ContainsRegex(" UTC, (in (1|9|10) days?|within a day)$"));
    }
  }

  // A key others can read is a warning, never a copy of the key.
  const std::string readable = TestPki::WriteFile(pki.Dir(), "readable.key", "", 0644);
  // link fails if the name already exists, so the file just written only provides the path and is
  // removed first.
  ASSERT_EQ(::unlink(readable.c_str()), 0);
  ASSERT_EQ(::link(pki.ClientKey().c_str(), readable.c_str()), 0);
  // A hard link shares its mode with the original, so this opens up pki.ClientKey() as well. It
  // has to come after the table, whose good pair expects the expiry warning and no other.
  ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
  auto tls = httpclient::TlsContext::Load({.certFile = pki.ClientCert(), .keyFile = readable});
  ASSERT_TRUE(tls) << tls.error().Text();
  // Contains, not ElementsAre, since the one-day certificate adds its expiry warning to the list.
  EXPECT_THAT((*tls)->Warnings(),
              ::testing::Contains("key_file: " + readable + ": other users can read it (mode 0644): make it 0640 "
                                  "root:kestrel or 0600 kestrel"));
  // The header of a PEM key holds this word, so finding it would mean that key text had leaked
  // into a warning.
  for (const std::string& warning : (*tls)->Warnings()) EXPECT_THAT(warning, ::testing::Not(HasSubstr("PRIVATE")));
}

}  // namespace
}  // namespace kestrel::status
