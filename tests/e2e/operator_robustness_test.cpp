// What an operator's tools may do to the running binary without taking it
// down: stray signals from log-rotation or monitoring scripts, and a
// configuration path that names something other than a small regular file.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "e2e/kestrel_run.h"
#include "e2e/process.h"

namespace kestrel::e2e {
namespace {

using ::testing::HasSubstr;

TEST(StraySignalTest, HangupAndUserSignalsAreLoggedAndIgnored) {
  KestrelRun k;
  ASSERT_TRUE(k.Start());
  // The server binds on its own thread, possibly after the start-up line.
  ASSERT_TRUE(Eventually([&] { return k.Http("GET", "/readyz").status == 200; })) << k.Proc().Output();
  for (const auto& [sig, line] : std::vector<std::pair<int, std::string>>{
           {SIGHUP, "Ignoring signal SIGHUP"}, {SIGUSR1, "Ignoring signal SIGUSR1"}, {SIGUSR2, "Ignoring signal SIGUSR2"}}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(k.Proc().Signal(sig));
    // Waiting for each line before the next signal also keeps two signals
    // from merging while pending.
    ASSERT_TRUE(k.Proc().WaitForOutput(line, kWait)) << k.Proc().Output();
    EXPECT_EQ(k.Http("GET", "/readyz").status, 200) << k.Proc().Output();
  }

  const auto status = k.Stop();
  ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM; output:\n" << k.Proc().Output();
  EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
  EXPECT_EQ(status->code, 0) << k.Proc().Output();

  const auto lines = k.StdoutLines();
  for (const char* name : {"SIGHUP", "SIGUSR1", "SIGUSR2"}) {
    const std::string message = fmt::format("level=info msg=\"Ignoring signal {}\"", name);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(message) != std::string::npos; }),
              1)
        << k.Proc().Output();
  }
  const std::string out = k.Proc().Stdout();
  EXPECT_THAT(out, HasSubstr("msg=\"http server shutdown complete\""));
  EXPECT_THAT(out, HasSubstr("msg=\"Shutting down\""));
}

// A configuration path that is not a small regular file ends the start-up
// with the loader's error instead of blocking or reading without end.
TEST(ConfigPathTest, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  const std::string fifo = dir.Path() + "/fifo.yml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Valid YAML just over the limit, so only the size can refuse it.
  const std::string big = dir.WriteFile("big.yml", "service:\n  port: 8080\n" + std::string(1 << 20, '\n'));

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {dir.Path(), "not a regular file"},
      {big, "larger than 1 MiB"},
  };
  auto env = SanitizerEnvironment();
  env["KAVO_RSU_NR"] = "2401";
  env["KAVO_RSU_TSB_TYPE"] = "zurid4";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = Process::Start({.program = KESTREL_BINARY, .args = {"-config", c.path}, .env = env,
                             .workingDirectory = dir.Path()});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    const auto status = (*p)->Wait(kWait);
    ASSERT_TRUE(status.has_value()) << "still running; output:\n" << (*p)->Output();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_THAT((*p)->Output(), HasSubstr("Cannot load configuration"));
    EXPECT_THAT((*p)->Output(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace kestrel::e2e
