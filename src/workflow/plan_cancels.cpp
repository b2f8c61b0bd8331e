#include "workflow/plan_cancels.h"

namespace velkor::workflow {

CancelToken PlanCancels::token(const std::string& plan_execution_id) {
  std::lock_guard lock(mutex_);
  return sources_[plan_execution_id].token();
}

void PlanCancels::cancel(const std::string& plan_execution_id) {
  CancelSource source;
  {
    std::lock_guard lock(mutex_);
    source = sources_[plan_execution_id];
  }
  // Outside the lock: the callbacks only hand work on, but need not wait.
  source.cancel();
}

}  // namespace velkor::workflow
