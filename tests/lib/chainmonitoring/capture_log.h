// Captures what the chain-monitoring library logs, for the duration of a test.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "chainmonitoring/log.h"

namespace kestrel::chainmonitoring {

class CaptureLog final : public LogSink {
 public:
  struct Entry {
    logging::Level Level;
    std::string Message;
    std::string Error;  // the text of the logged error; empty for none
  };

  CaptureLog() : previous_(SetLogSinkForTesting(this)) {}
  ~CaptureLog() override { SetLogSinkForTesting(previous_); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  bool Enabled(logging::Level) const override { return true; }
  void Write(logging::Level level, std::string_view message, const kestrel::Error& error) override {
    std::lock_guard hold(mu_);
    entries_.push_back(Entry{level, std::string(message), error.Text()});
  }

  std::vector<Entry> Entries() const {
    std::lock_guard hold(mu_);
    return entries_;
  }
  // The entries with exactly this message.
  std::vector<Entry> With(std::string_view message) const {
    std::vector<Entry> found;
    for (const Entry& e : Entries()) {
      if (e.Message == message) found.push_back(e);
    }
    return found;
  }
  // The messages logged at `level`, in order.
  std::vector<std::string> At(logging::Level level) const {
    std::vector<std::string> found;
    for (const Entry& e : Entries()) {
      if (e.Level == level) found.push_back(e.Message);
    }
    return found;
  }
  void Clear() {
    std::lock_guard hold(mu_);
    entries_.clear();
  }

 private:
  LogSink* previous_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace kestrel::chainmonitoring
