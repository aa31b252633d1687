// Taking over SIGINT and SIGTERM for an orderly shutdown.
//
// Until Subscribe() the two signals keep their default action and end the
// process. Subscribe() blocks them on the calling thread, so they stay
// pending until Wait() takes the first one; a later one has no effect.
// Every other thread must already have them blocked (async::StartWorker does
// so), or the default action could still end the process through it.
#pragma once

namespace kestrel::app {

class ShutdownSignals {
 public:
  // Call once, on the thread that will Wait().
  void Subscribe();
  // Blocks until SIGINT or SIGTERM arrives; returns its number.
  int Wait();
};

}  // namespace kestrel::app
