// The stop of a plan reaching its git runs: each plan execution has one
// cancel source, taken by the git steps of its task launches and merges
// (worktree creation, auto-commit, merge, with the hooks they run) and
// triggered by the plan's stop or pause. A plan execution is started once
// (a resume registers a new one), so a triggered source stays triggered:
// a launch that takes the handle after the stop finds it triggered and
// starts no git at all.
//
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "util/cancel.h"

namespace velkor::workflow {

class PlanCancels {
 public:
  // The handle of the plan execution `plan_execution_id`'s git runs.
  CancelToken token(const std::string& plan_execution_id);
  // Ends every git run of the plan execution under way and every later one.
  void cancel(const std::string& plan_execution_id);

 private:
  std::mutex mutex_;
  std::map<std::string, CancelSource> sources_;
};

}  // namespace velkor::workflow
