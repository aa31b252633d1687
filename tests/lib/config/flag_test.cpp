/*
 * Runs the command-line parser over argument lists and checks the outcome: either a configuration
 * path with no output, or no path with an exit status and a text to print. The expected texts fix
 * the wording of errors and of the usage help.
 */
#include "config/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrel::config {
namespace {

using ::testing::HasSubstr;

TEST(ConfigFlagTest, Table) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    std::optional<std::string> wantPath;
    int wantStatus;              // when no path
    const char* wantInOutput;    // when no path
  };
  const std::string def = "/etc/kavo/kestrel.yml";
  // One or two dashes are equal, and the last -config wins. The flag takes the next argument
  // whatever it looks like, so "-config -h" yields the path "-h". Parsing stops at "--", "-" or
  // the first plain word, so a later "-bogus" goes unnoticed. Shortened names are refused. Help
  // exits with 0, errors with 2.
  const Case cases[] = {
      {{}, def, 0, ""},
      {{"-config", "/a.yml"}, "/a.yml", 0, ""},
      {{"--config", "/a.yml"}, "/a.yml", 0, ""},
      {{"-config=/a.yml"}, "/a.yml", 0, ""},
      {{"--config=/a.yml"}, "/a.yml", 0, ""},
      {{"-config="}, "", 0, ""},
      {{"-config", "/a.yml", "-config", "/b.yml"}, "/b.yml", 0, ""},
      {{"-config", "-h"}, "-h", 0, ""},
      {{"-config", "/a.yml", "extra", "-bogus"}, "/a.yml", 0, ""},
      {{"extra", "-config", "/a.yml"}, def, 0, ""},
      {{"--", "-bogus"}, def, 0, ""},
      {{"-", "-bogus"}, def, 0, ""},
      {{"-bogus"}, std::nullopt, 2, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, std::nullopt, 2, "flag provided but not defined: -bogus"},
      {{"-x"}, std::nullopt, 2, "flag provided but not defined: -x"},
      {{"-con", "/a.yml"}, std::nullopt, 2, "flag provided but not defined: -con"},
      {{"-c", "/a.yml"}, std::nullopt, 2, "flag provided but not defined: -c"},
      {{"-config"}, std::nullopt, 2, "flag needs an argument: -config"},
      {{"--config"}, std::nullopt, 2, "flag needs an argument: -config"},
      {{"-config", "/a.yml", "-bogus"}, std::nullopt, 2, "-bogus"},
      {{"-help=1"}, std::nullopt, 2, "-help=1"},
      {{"-h"}, std::nullopt, 0, "Usage of kestrel-bin:"},
      {{"-help"}, std::nullopt, 0, "Usage of kestrel-bin:"},
      {{"--help"}, std::nullopt, 0, "Usage of kestrel-bin:"},
      {{"--h"}, std::nullopt, 0, "Usage of kestrel-bin:"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"kestrel-bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The service name sets the default path, while the first argument is the program name shown
    // in the usage heading.
    const FlagParseResult got = ParseConfigFlag("kestrel", args);
    EXPECT_EQ(got.path, c.wantPath);
    if (c.wantPath) {
      EXPECT_EQ(got.output, "");
      // With a path there is no exit to make, so the status is not checked.
      continue;
    }
    EXPECT_EQ(got.exitStatus, c.wantStatus);
    EXPECT_THAT(got.output, HasSubstr(c.wantInOutput));
    // Every refusal and every help request shows the usage text.
    EXPECT_THAT(got.output, HasSubstr("-config string"));
    EXPECT_THAT(got.output, HasSubstr("path to the configuration file"));
    EXPECT_THAT(got.output, HasSubstr("(default \"/etc/kavo/kestrel.yml\")"));
  }
}

TEST(ConfigFlagTest, DefaultFollowsTheServiceName) {
  EXPECT_EQ(ParseConfigFlag("other", {"prog"}).path, "/etc/kavo/other.yml");
  // A list without even a program name still gives the default.
  EXPECT_EQ(ParseConfigFlag("other", {}).path, "/etc/kavo/other.yml");
}

}  // namespace
}  // namespace kestrel::config
