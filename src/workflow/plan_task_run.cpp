/*
 * Records how the run of one plan task ended, completed or failed. Both outcomes first go through
 * one shared helper that writes the task store, the plan store and tasks.json; the plan's
 * dependency graph, shared by all plans' tasks under one mutex, is changed after that. Completion
 * sends its event before it touches the graph and returns the dependents that may start now,
 * leaving their launch to the caller. Failure marks the graph first, sends its event last and
 * returns nothing.
 */
#include "workflow/plan_task_run.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/logging.h"
#include "workflow/orchestrator.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace asio = boost::asio;

namespace {

// The run's records: its task and its execution in the task store, the
// plan task in the plan store, and the plan folder's tasks.json.
asio::awaitable<void> write_run_status(WorkflowOrchestrator& self, const PlanTaskRun& run,
                                       model::TaskStatus task_status,
                                       model::ExecutionStatus run_status,
                                       model::PlanTaskStatus plan_task_status,
                                       const char* mirror_text) {
  // A run with an empty execution id has nothing to mark in the task store; its plan task and
  // tasks.json are still written. The results of the store updates are dropped, so an error from
  // one does not keep the later records from being written.
  if (!run.workflow_execution_id.empty()) {
    auto marking =
        self.task_store->update_task_status(run.workflow_execution_id, run.task_id, task_status);
    (void)co_await std::move(marking);
    auto settling = self.task_store->update_execution_status(run.workflow_execution_id, run_status);
    (void)co_await std::move(settling);
  }
  auto recording = self.plan_store->update_plan_task_status(run.plan_execution_id, run.task_id,
                                                            plan_task_status);
  (void)co_await std::move(recording);
  // The plan is read for the path of its folder; when the store no longer has it, the mirror is
  // skipped without an error.
  auto getting = self.plan_store->get_plan(run.plan_execution_id);
  if (std::optional<model::PlanExecution> plan = co_await std::move(getting)) {
    auto persisting = persist_task_status(plan->plan_path, run.task_id, mirror_text);
    co_await std::move(persisting);
  }
}

}  // namespace

// Step "merge" with detail "conflict" gives "merge: conflict"; without a step the detail stands
// alone, with no leading colon.
std::string RunFailure::text() const { return step.empty() ? detail : step + ": " + detail; }

// Gives 0 when there is no usage map or the run has no execution. Execution "42" of task "t1" is
// looked up as "workflow-42-t1-coordinator".
std::uint32_t coordinator_turns_of(const WorkflowOrchestrator& self, const PlanTaskRun& run) {
  if (!self.acp_state.usage_map || run.workflow_execution_id.empty()) return 0;
  return self.acp_state.usage_map->turns_for("workflow-" + run.workflow_execution_id + "-" +
                                             run.task_id + "-coordinator");
}

// An error here means that the plan has no graph. The records were written and the event sent
// before that test, so the task still counts as completed.
asio::awaitable<Result<std::vector<std::string>>> record_run_completed(
    WorkflowOrchestrator& self, const PlanTaskRun& run, std::uint32_t coordinator_turns) {
  auto writing =
      write_run_status(self, run, model::TaskStatus::Completed, model::ExecutionStatus::Completed,
                       model::PlanTaskStatus::Completed, "completed");
  co_await std::move(writing);
  self.event_router->emit(WorkflowEvent{WorkflowEvent::PlanTaskCompleted{
      run.plan_execution_id, run.task_id, run.workflow_execution_id, coordinator_turns}});

  // The node is marked and its dependents tested in one hold of the graph
  // mutex: of two tasks completing at once, only the later finds a common
  // dependent ready.
  std::vector<std::string> unblocked;
  auto guard = co_await self.plan_graphs->mutex.lock();
  auto it = self.plan_graphs->graphs.find(run.plan_execution_id);
  if (it == self.plan_graphs->graphs.end()) co_return Err("Plan dependency graph not found");
  DependencyGraph& graph = it->second;
  if (graph.nodes().contains(run.task_id)) {
    // Marked before the dependents are tested, as they would otherwise still find this task
    // unfinished.
    graph.update_status(run.task_id, model::TaskStatus::Completed);
  }
  for (std::string& dependent : graph.get_dependents(run.task_id)) {
    if (graph.are_dependencies_satisfied(dependent)) unblocked.push_back(std::move(dependent));
  }
  co_return unblocked;
}

// The cause goes to the log and the event; the stores and tasks.json get just the failed status. A
// missing graph is passed over here, where completion returns an error, so the event still goes
// out.
asio::awaitable<void> record_run_failed(WorkflowOrchestrator& self, const PlanTaskRun& run,
                                        const RunFailure& cause, std::uint32_t coordinator_turns) {
  const std::string error = cause.text();
  log::warn("[Plan Execution] Task {} of plan {} failed: {}", run.task_id, run.plan_execution_id,
            error);
  auto writing =
      write_run_status(self, run, model::TaskStatus::Failed, model::ExecutionStatus::Failed,
                       model::PlanTaskStatus::Failed, "failed");
  co_await std::move(writing);
  {
    // The inner scope gives the graph mutex back before the event is emitted.
    auto guard = co_await self.plan_graphs->mutex.lock();
    auto it = self.plan_graphs->graphs.find(run.plan_execution_id);
    if (it != self.plan_graphs->graphs.end() && it->second.nodes().contains(run.task_id)) {
      it->second.update_status(run.task_id, model::TaskStatus::Failed);
    }
  }
  self.event_router->emit(WorkflowEvent{WorkflowEvent::PlanTaskFailed{
      run.plan_execution_id, run.task_id, run.workflow_execution_id, error, coordinator_turns}});
}

}  // namespace velkor::workflow
