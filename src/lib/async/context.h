// Cancellation contexts for workers.
//
// A CancelContext owns a std::stop_source. A root context is cancelled only by
// its owner; a child context is also cancelled when its parent is, and can be
// cancelled on its own without touching the parent. Workers watch Token() and
// leave at their next loop boundary once it is cancelled. Thread-safe.
#pragma once

#include <optional>
#include <stop_token>

namespace kestrel::async {

class CancelContext {
 public:
  // A root context.
  CancelContext() = default;
  // A child context, cancelled when `parent` is.
  explicit CancelContext(std::stop_token parent) {
    link_.emplace(std::move(parent), Canceller{source_});
  }
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  std::stop_token Token() const noexcept { return source_.get_token(); }
  void Cancel() noexcept { source_.request_stop(); }
  bool Cancelled() const noexcept { return source_.stop_requested(); }

 private:
  struct Canceller {
    std::stop_source source;
    void operator()() noexcept { source.request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<Canceller>> link_;
};

}  // namespace kestrel::async
