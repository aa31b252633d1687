// The start-up of the running service when the system refuses a thread: each
// part that cannot start ends the process with status 1 and a fatal line
// that names it, never an abort.
#include "app/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "async/worker.h"
#include "logging/logging.h"

namespace kestrel::app {
namespace {

// Loopback only: the health server and both feeds on ports of the system's
// choice, no chain-monitoring spool files, standard output at info level.
service::Config LoopbackConfig() {
  service::Config cfg;
  cfg.Service.Port = 0;
  cfg.Logging.StdoutLevel = "info";
  cfg.ChainMonitoring.emplace();
  cfg.ChainMonitoring->Service = "kestrel";
  cfg.ChainMonitoring->IsDisabled = true;
  cfg.Timeout = 3600;
  cfg.Endpoint = "http://127.0.0.1:9/status";
  return cfg;
}

TEST(RuntimeStartTest, ARefusedThreadEndsTheStartWithAFatalLineNamingIt) {
  // The threads Start asks for, in its order: the road, the health server
  // and the keep-alive run on the entry's thread, and the chain-monitoring
  // worker is off here (a refused one is a warning: no spool files).
  const char* const parts[] = {
      "Cannot start logging",
  };
  int refused = 0;
  for (const char* part : parts) {
    ++refused;
    SCOPED_TRACE(part);
    EXPECT_EXIT(
        {
          // Standard output is the death test's standard error, where the
          // fatal line is looked for.
          logging::ResetForTesting({.stdoutFd = 2, .stderrFd = 2, .clock = {}, .utcOffset = {}});
          ::setenv("NOTIFY_SOCKET", "@kestrel-runtime-test-nobody", 1);
          ::setenv("WATCHDOG_USEC", "60000000", 1);
          int starts = 0;
          async::RefuseThreadStartsForTesting([&] { return ++starts == refused; });
          Runtime runtime;
          runtime.Start(LoopbackConfig(), Identity{.rollingStockNumber = "2401", .trainType = "ZURID4"});
          std::_Exit(0);  // started in full: not what this case is about
        },
        ::testing::ExitedWithCode(1),
        std::string("level=fatal msg=\"") + part + "\" error=\"[^\"]*cannot start thread: Resource temporarily unavailable\"");
  }
}

}  // namespace
}  // namespace kestrel::app
