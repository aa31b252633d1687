// Collects every entry the process-wide logger takes, at every level, while
// it lives; puts the logger back in its pre-set-up state on both ends.
// Create it before any listener of the test and let it outlive them: the
// logger must not be reset while another thread logs.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/layout.h"
#include "logging/logging.h"

namespace kestrel::udp {

struct LoggedLine {
  logging::Level level;
  std::string message;
  std::string error;  // empty: no "error" field
  friend bool operator==(const LoggedLine&, const LoggedLine&) = default;
};

class LogCapture {
 public:
  LogCapture() {
    logging::ResetForTesting();
    logging::SetLowestLevel("trace", {});
    logging::AddHook(logging::LevelsUpTo(logging::Level::kTrace), hook_);
  }
  ~LogCapture() { logging::ResetForTesting(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> Lines() const {
    std::lock_guard lock(hook_->mu);
    return hook_->lines;
  }
  // How many entries equal `line`.
  std::size_t Count(const LoggedLine& line) const {
    const auto lines = Lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

 private:
  struct Hook final : logging::Hook {
    kestrel::Error Fire(const logging::Record& r) override {
      std::lock_guard lock(mu);
      lines.push_back({r.level, std::string(r.message), r.error != nullptr ? r.error->Text() : std::string()});
      return {};
    }
    mutable std::mutex mu;
    std::vector<LoggedLine> lines;  // guarded by mu
  };
  std::shared_ptr<Hook> hook_ = std::make_shared<Hook>();
};

}  // namespace kestrel::udp
