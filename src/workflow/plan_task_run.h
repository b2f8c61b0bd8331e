// The end of a plan task's run, recorded in one place.
//
// A plan task runs as a workflow execution that holds just that task; the
// plan task owns that run. What the run's end is recorded in (the plan
// task, the run's execution and task records, the plan's tasks.json, the
// plan's dependency graph) is written only here: `record_run_completed`
// once the task's work is checked to be on the plan branch, and
// `record_run_failed` with the cause of the failure. Callers hold the task's
// completing mark (CompletingMark) around the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::workflow {

class WorkflowOrchestrator;

// A plan task and the workflow execution that runs it (empty when no run
// was started for it).
struct PlanTaskRun {
  std::string plan_execution_id;
  std::string task_id;
  std::string workflow_execution_id;
};

// Why a run failed: the step that failed ("" when the detail says it all,
// as an agent's error does) and the words of whoever refused (git's
// standard error, the agent's error).
struct RunFailure {
  std::string step;
  std::string detail;

  // "<step>: <detail>", or the detail alone without a step.
  std::string text() const;
};

// The run ended with its work on the plan branch: the task, its run and the
// plan task are Completed, "completed" goes into tasks.json, the task's node
// in the plan's graph is Completed and PlanTaskCompleted is announced. The
// ids of the plan tasks whose dependencies are all completed now; the error
// "Plan dependency graph not found" when the plan has no graph.
boost::asio::awaitable<Result<std::vector<std::string>>> record_run_completed(
    WorkflowOrchestrator& self, const PlanTaskRun& run, std::uint32_t coordinator_turns);

// The run failed: the task, its run and the plan task are Failed, "failed"
// goes into tasks.json, the task's node in the plan's graph is Failed and
// PlanTaskFailed carries `cause`'s text.
boost::asio::awaitable<void> record_run_failed(WorkflowOrchestrator& self, const PlanTaskRun& run,
                                               const RunFailure& cause,
                                               std::uint32_t coordinator_turns);

// The coordinator turns the desktop counted for the run's task; 0 in the
// daemon.
std::uint32_t coordinator_turns_of(const WorkflowOrchestrator& self, const PlanTaskRun& run);

}  // namespace velkor::workflow
