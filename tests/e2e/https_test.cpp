// The built kestrel with an https receiver: its TLS files checked before a
// start goes on, the warnings a start logs, mutual TLS on the road, and no
// password sent in the clear without a warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/kestrel_run.h"
#include "support/http_receiver.h"
#include "support/test_pki.h"

namespace kestrel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A healthy recorder's frame: any 32 bytes make a document.
const std::vector<std::uint8_t> kHttpsDiagFrame(32, 0);

std::size_t LineWith(const std::vector<std::string>& lines, std::string_view text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

TEST(HttpsTest, DeliversOverMutualTlsAfterWarningOfTheFiles) {
  testing::TestPki pki;
  // The key as an operator might have left it: readable by every user.
  const std::string key = pki.Dir() + "/readable.key";
  ASSERT_EQ(::link(pki.ClientKeyExpiringSoon().c_str(), key.c_str()), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  testing::HttpReceiver receiver(
      {.certFile = pki.ServerCert(), .keyFile = pki.ServerKey(), .clientCaFile = pki.ClientCa()});
  KestrelRun k({.receiver = false,
                .env = {{"KESTREL__OUT_ENDPOINT", receiver.Url()},
                        {"KESTREL__OUT_TLS__CA_FILE", pki.CaCert()},
                        {"KESTREL__OUT_TLS__CERT_FILE", pki.ClientCertExpiringSoon()},
                        {"KESTREL__OUT_TLS__KEY_FILE", key}}});
  ASSERT_TRUE(k.Start());
  k.SendDiag(kHttpsDiagFrame);
  ASSERT_TRUE(receiver.WaitForRequests(1, kWait));
  EXPECT_EQ(receiver.LastClientSubject(), "train 2401");
  EXPECT_EQ(receiver.Handshakes(), 1u);
  ASSERT_TRUE(k.Stop());

  const auto lines = k.StdoutLines();
  const std::size_t started = LineWith(lines, "Started kestrel(");
  ASSERT_LT(started, lines.size());
  EXPECT_LT(LineWith(lines, "level=warning msg=\"out_tls.cert_file: " + pki.ClientCertExpiringSoon() +
                                ": the certificate expires on "),
            started);
  EXPECT_LT(LineWith(lines, "level=warning msg=\"out_tls.key_file: " + key + ": other users can read it (mode 0644)"),
            started);
  EXPECT_EQ(LineWith(lines, "level=error"), lines.size());
  EXPECT_THAT(k.Proc().Output(), Not(HasSubstr("PRIVATE KEY")));
}

TEST(HttpsTest, AStartStopsOnTlsFilesItCannotUse) {
  testing::TestPki pki;
  struct Case {
    const char* label;
    std::map<std::string, std::string> tls;
    std::string error;
  };
  const Case cases[] = {
      {"missing CA file", {{"KESTREL__OUT_TLS__CA_FILE", pki.Dir() + "/none.pem"}},
       "out_tls.ca_file: " + pki.Dir() + "/none.pem: No such file or directory"},
      {"a key of another certificate",
       {{"KESTREL__OUT_TLS__CERT_FILE", pki.ClientCert()}, {"KESTREL__OUT_TLS__KEY_FILE", pki.ServerKey()}},
       "out_tls.key_file: " + pki.ServerKey() + ": the key does not match the certificate of cert_file"},
      {"an expired client certificate",
       {{"KESTREL__OUT_TLS__CERT_FILE", pki.ExpiredClientCert()}, {"KESTREL__OUT_TLS__KEY_FILE", pki.ExpiredClientKey()}},
       "out_tls.cert_file: " + pki.ExpiredClientCert() + ": the certificate expired on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto env = c.tls;
    env["KESTREL__OUT_ENDPOINT"] = "https://127.0.0.1:9/status";
    KestrelRun k({.receiver = false, .env = env});
    ASSERT_TRUE(k.Launch());
    const auto status = k.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    const std::string out = k.Proc().Output();
    EXPECT_THAT(out, HasSubstr("level=fatal msg=\"Cannot set up TLS for out_endpoint\" error=\"" + c.error));
    EXPECT_THAT(out, Not(HasSubstr("Started kestrel(")));
    EXPECT_THAT(out, Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST(HttpsTest, APasswordOverHttpToAnotherComputerIsAWarning) {
  struct Case {
    std::string endpoint;
    bool warned;
  };
  const Case cases[] = {
      {"http://kavo:s3cret-pw@10.255.255.1:8090/status", true},
      {"http://kavo:s3cret-pw@receiver.train/status", true},
      {"http://kavo:s3cret-pw@127.0.0.1:8090/status", false},
      {"http://kavo:s3cret-pw@localhost:8090/status", false},
      {"http://10.255.255.1:8090/status", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    KestrelRun k({.receiver = false, .env = {{"KESTREL__OUT_ENDPOINT", c.endpoint}}});
    ASSERT_TRUE(k.Start());
    ASSERT_TRUE(k.Stop());
    const std::string out = k.Proc().Output();
    EXPECT_EQ(out.find("is sent in the clear; use https") != std::string::npos, c.warned) << out;
    EXPECT_THAT(out, Not(HasSubstr("s3cret-pw")));
  }
}

}  // namespace
}  // namespace kestrel::e2e
