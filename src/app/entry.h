// The entry of kestrel: identity, train-type gate, configuration, then the
// running service until SIGINT or SIGTERM.
#pragma once

namespace kestrel::app {

// Runs the service and returns the process's exit status (0 after an orderly
// shutdown or on a train type that is not served). A fatal start-up error
// ends the process with status 1 and a bad command line with status 2,
// without returning.
int Run();

}  // namespace kestrel::app
