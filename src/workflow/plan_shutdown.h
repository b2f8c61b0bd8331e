// Stopping and pausing a plan execution, and what they report.
//
// `WorkflowOrchestrator::shutdown_plan_sessions` (plan_shutdown.cpp) is the
// one operation behind both: it marks the plan, ends the agent sessions of
// its unfinished tasks, puts their worktrees back to their last commit,
// writes the tasks' new status into the plan store and tasks.json, sweeps
// twice more for sessions that came up late, and answers a StopPlanSummary.
// Stop and pause differ only in the three status values they write.
//
// The summary's JSON form is what the page receives (keys in declared order)
// and what the daemon sends back to a remote window; `read_stop_plan_summary`
// reads the daemon's value (keys in any order, unknown keys skipped, the two
// branches optional).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::workflow {

struct StopPlanSummary {
  std::string plan_execution_id;
  std::string plan_title;
  std::string plan_path;
  std::optional<std::string> plan_branch;
  std::optional<std::string> base_branch;
  std::string cwd;
  // The unfinished tasks the stop or pause ended, in the order it visited them.
  std::vector<std::string> stopped_tasks;
  // The recorded worktree of every task of the plan, whatever its status.
  std::vector<std::string> worktree_paths;

  bool operator==(const StopPlanSummary&) const = default;
};

// {"planExecutionId", "planTitle", "planPath", "planBranch", "baseBranch",
// "cwd", "stoppedTasks", "worktreePaths"}, in that order; an absent branch
// is null.
nlohmann::ordered_json stop_plan_summary_json(const StopPlanSummary& summary);

// The reader's messages ("missing field `cwd`", "duplicate field `…`", the
// type errors) are the errors.
Result<StopPlanSummary> read_stop_plan_summary(JsonValue value);

}  // namespace velkor::workflow
