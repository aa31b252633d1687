// Readiness conditions: named flags whose conjunction is the service's
// readiness.
//
// The owner creates a condition through Router::NewReadinessCondition and
// switches it with SetConditionState from any thread; request handlers read
// it concurrently. The set of conditions itself is fixed before serving.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace kestrel::health {

class ReadinessCondition {
 public:
  // A condition that is not ready.
  explicit ReadinessCondition(std::string name) : name_(std::move(name)) {}
  ReadinessCondition(const ReadinessCondition&) = delete;
  ReadinessCondition& operator=(const ReadinessCondition&) = delete;

  const std::string& GetName() const { return name_; }
  // Thread-safe.
  void SetConditionState(bool state);
  // Thread-safe.
  bool GetConditionState() const;

 private:
  const std::string name_;
  mutable std::shared_mutex lock_;
  bool isReady_ = false;  // guarded by lock_
};

// Conditions by name, iterated in ascending byte order of the names. Not
// synchronised: filled before serving, only read afterwards.
class ReadinessConditions {
 public:
  using Map = std::map<std::string, std::shared_ptr<const ReadinessCondition>>;

  // Stores `condition` under `name`, replacing an earlier one.
  void Set(const std::string& name, std::shared_ptr<const ReadinessCondition> condition);
  // True when every present condition is ready; an empty set is ready.
  bool AllReady() const;

  Map::const_iterator begin() const { return conditions_.begin(); }
  Map::const_iterator end() const { return conditions_.end(); }

 private:
  Map conditions_;
};

}  // namespace kestrel::health
