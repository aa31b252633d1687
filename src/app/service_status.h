// ServiceStatus: the line that `systemctl status` shows for the running
// service ("Status: ..."), kept up to date through systemd's notify socket
// (app/systemd.h). The parts of the service report what they find from their
// own threads — the sender the receiver's state, the health server that it
// stopped serving — and the line is made of the road's state and, while it
// does not serve, the health server's:
//
//   Forwarding NVR frames to http://kavo:xxxxx@10.0.0.1/status
//   Receiver failing since 2024-11-08T12:53:40+01:00: connect: Connection refused
//   Forwarding NVR frames to http://...; health server not serving: listen tcp :8080: bind: Address in use
//   out_endpoint: unsupported protocol scheme "https": no document can be sent
//   Stopping
//
// Nothing is sent before Ready, which sends READY=1 with the line as it
// stands then; after it a notification goes out only when the line changes,
// so a receiver that stays down costs one datagram, not one per document.
// After Stopping nothing changes the line any more. Every call is
// thread-safe and never waits on systemd (a non-blocking send under a lock
// held for nothing else).
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "errors/error.h"
#include "service/status/sender.h"

namespace kestrel::app {

class ServiceStatus {
 public:
  // `endpoint`: where documents go, as log lines show it (password masked);
  // `endpointProblem`: why no document can be sent there, when none can
  // (then the line says that, whatever the sender reports).
  explicit ServiceStatus(std::string endpoint, std::string endpointProblem = {});
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // READY=1 with the line; from now on changes are sent.
  void Ready();
  // The sender's news of the receiver (a status::ReceiverWatcher).
  void ReceiverChanged(const status::ReceiverState& receiver);
  // The health server ended serving for another reason than its shutdown.
  void HealthServerStopped(const Error& err);
  // STOPPING=1 with "Stopping"; the line stays so.
  void Stopping();

  // The line as it stands.
  std::string Line() const;

 private:
  std::string lineLocked() const;
  // Sends the line when it changed since the last one sent.
  void updateLocked();

  const std::string endpoint_;
  const std::string endpointProblem_;
  mutable std::mutex mu_;
  status::ReceiverState receiver_;  // guarded by mu_
  Error healthError_;               // guarded by mu_; set once the health server stopped serving
  bool ready_ = false;              // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
  std::string sent_;                // guarded by mu_; the last line sent
};

// A time in the log's layout with whole seconds, in the local zone:
// 2024-11-08T12:53:40+01:00.
std::string FormatLocalTime(std::chrono::system_clock::time_point time);

}  // namespace kestrel::app
