#include "app/service_status.h"

#include <fmt/format.h>

#include <ctime>

#include "app/systemd.h"
#include "logging/layout.h"

namespace kestrel::app {

ServiceStatus::ServiceStatus(std::string endpoint, std::string endpointProblem)
    : endpoint_(std::move(endpoint)), endpointProblem_(std::move(endpointProblem)) {}

void ServiceStatus::Ready() {
  std::lock_guard hold(mu_);
  if (ready_ || stopping_) return;
  ready_ = true;
  sent_ = lineLocked();
  NotifyReady(sent_);
}

void ServiceStatus::ReceiverChanged(const status::ReceiverState& receiver) {
  std::lock_guard hold(mu_);
  receiver_ = receiver;
  updateLocked();
}

void ServiceStatus::HealthServerStopped(const Error& err) {
  std::lock_guard hold(mu_);
  healthError_ = err ? err : Error::New("stopped");
  updateLocked();
}

void ServiceStatus::Stopping() {
  std::lock_guard hold(mu_);
  if (stopping_) return;
  stopping_ = true;
  sent_ = lineLocked();
  NotifyStopping(sent_);
}

std::string ServiceStatus::Line() const {
  std::lock_guard hold(mu_);
  return lineLocked();
}

std::string ServiceStatus::lineLocked() const {
  if (stopping_) return "Stopping";
  std::string line = !endpointProblem_.empty() ? endpointProblem_
                     : receiver_.reachable    ? fmt::format("Forwarding NVR frames to {}", endpoint_)
                                         : fmt::format("Receiver failing since {}: {}", FormatLocalTime(receiver_.since),
                                                       receiver_.error.Text());
  if (healthError_) line += fmt::format("; health server not serving: {}", healthError_.Text());
  return StatusLine(line);
}

void ServiceStatus::updateLocked() {
  if (!ready_ || stopping_) return;
  std::string line = lineLocked();
  if (line == sent_) return;
  sent_ = std::move(line);
  NotifyStatus(sent_);
}

std::string FormatLocalTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  const long offset = localtime_r(&seconds, &local) != nullptr ? local.tm_gmtoff : 0;
  std::string out;
  logging::AppendTimestamp(out, time, offset, logging::TimestampPrecision::kSeconds);
  return out;
}

}  // namespace kestrel::app
