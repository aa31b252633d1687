/*
 * Each flag sits behind its own shared mutex: readers may overlap, a writer excludes them.
 */
#include "health/condition.h"

#include <mutex>

namespace kestrel::health {

void ReadinessCondition::SetConditionState(bool state) {
  std::unique_lock lock(lock_);
  isReady_ = state;
}

bool ReadinessCondition::GetConditionState() const {
  std::shared_lock lock(lock_);
  return isReady_;
}

void ReadinessConditions::Set(const std::string& name, std::shared_ptr<const ReadinessCondition> condition) {
  conditions_[name] = std::move(condition);
}

bool ReadinessConditions::AllReady() const {
  for (const auto& [name, condition] : conditions_) {
    // A null entry is skipped, so it doesn't hold readiness back; the first unready condition
    // settles the answer.
    if (condition && !condition->GetConditionState()) return false;
  }
  return true;
}

}  // namespace kestrel::health
