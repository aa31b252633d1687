// kestrel: watches the train's CCTV recorder and reports its status.
#include <signal.h>

#include "app/commands.h"
#include "app/entry.h"
#include "app/signals.h"
#include "config/flag.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask.
  kestrel::app::IgnoreStraySignals();
  // A peer that closes its end must give an error value, not end the process.
  signal(SIGPIPE, SIG_IGN);
  kestrel::config::SetCommandLine(argc, argv);
  // -version, -check-config and -h answer before the identity is read.
  if (auto status = kestrel::app::RunOperatorCommand(argc, argv)) return *status;
  return kestrel::app::Run();
}
