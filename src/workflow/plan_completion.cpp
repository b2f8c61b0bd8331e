// The completion of a plan task whose workflow succeeded: what the agents
// left uncommitted in the task's worktree is committed, the task branch is
// merged into the plan's checkout under the repository's merge lock (an
// agent helps with conflicts, conflict_resolution.cpp), the task is recorded
// Completed or Failed in the plan store, tasks.json and the plan's graph,
// the tasks it unblocks are launched while the plan is Running, and the
// plan ends once none of its tasks can run any more.
//
// A completion marks its task as under way for its whole run, so a stop or
// pause of the plan leaves the task to it, and a second completion of the
// same task does nothing. A worktree is removed only once its branch is
// merged; a failed task's worktree stays with its work for the user.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "acp/key_lock.h"
#include "git/worktree_manager.h"
#include "git/worktree_merge.h"
#include "util/logging.h"
#include "workflow/orchestrator.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace asio = boost::asio;

namespace {

constexpr const char* kMergeFailedError = "Merge conflict could not be resolved";

// The task failed to reach the plan branch: Failed in the store and in
// tasks.json; its worktree stays, with everything in it.
asio::awaitable<void> record_merge_failure(WorkflowOrchestrator& self,
                                           const model::PlanExecution& plan,
                                           const std::string& task_id,
                                           const std::string& worktree) {
  auto recording =
      self.plan_store->update_plan_task_status(plan.id, task_id, model::PlanTaskStatus::Failed);
  (void)co_await std::move(recording);
  auto persisting = persist_task_status(plan.plan_path, task_id, "failed");
  co_await std::move(persisting);
  log::warn("[Worktree] Keeping worktree {} for manual inspection after merge failure", worktree);
}

// The task's work is on the plan branch: Completed in the store and in
// tasks.json.
asio::awaitable<void> record_task_success(WorkflowOrchestrator& self,
                                          const std::string& plan_execution_id,
                                          const model::PlanExecution& plan,
                                          const std::string& task_id) {
  auto recording = self.plan_store->update_plan_task_status(plan_execution_id, task_id,
                                                            model::PlanTaskStatus::Completed);
  (void)co_await std::move(recording);
  auto persisting = persist_task_status(plan.plan_path, task_id, "completed");
  co_await std::move(persisting);
}

// Merges the task's worktree into the plan's checkout (the caller holds the
// repository's merge lock), with the resolver agent's help on conflicts.
// True when the task's work is merged.
asio::awaitable<bool> merge_task_worktree(WorkflowOrchestrator& self,
                                          const std::string& plan_execution_id,
                                          const model::PlanExecution& plan,
                                          const std::string& task_id,
                                          const std::string& workflow_execution_id,
                                          const std::string& worktree) {
  auto merging = git::merge_worktree(plan.plan_branch, plan.cwd, worktree,
                                     self.plan_cancels->token(plan_execution_id));
  git::MergeResult result = co_await std::move(merging);
  if (result.is_merged()) {
    self.event_router->emit(
        WorkflowEvent{WorkflowEvent::WorktreeMerged{plan_execution_id, task_id, false, {}}});
    co_return true;
  }
  if (const git::MergeResult::Conflicts* conflicts = result.as_conflicts()) {
    std::vector<std::string> files = conflicts->paths;
    auto resolving =
        self.resolve_merge_conflicts(plan_execution_id, task_id, workflow_execution_id, plan.cwd,
                                     plan.plan_branch, worktree, std::move(files));
    co_return co_await std::move(resolving);
  }
  log::warn("[Worktree] Merge error for task {}: {}", task_id, result.as_failed()->message);
  co_return false;
}

// Brings the work of the task `task` of `plan` onto the plan branch and
// records the outcome: a task without a worktree ran in the plan's checkout;
// a worktree's leftovers are committed, then, under the repository's merge
// lock, its branch is merged and the worktree removed. True when the task
// failed.
asio::awaitable<bool> bring_task_work_to_plan(WorkflowOrchestrator& self,
                                              const std::string& plan_execution_id,
                                              const model::PlanExecution& plan,
                                              const model::PlanTask& task,
                                              const std::string& task_id,
                                              const std::string& workflow_execution_id) {
  if (!task.worktree_path) {
    // The task ran in the plan's checkout: its work is there already.
    auto recording = record_task_success(self, plan_execution_id, plan, task_id);
    co_await std::move(recording);
    co_return false;
  }
  const std::string worktree = *task.worktree_path;
  auto committing =
      git::commit_worktree_changes(worktree, task_id, self.plan_cancels->token(plan_execution_id));
  Result<bool> committed = co_await std::move(committing);
  if (!committed) {
    // Merging now would leave the uncommitted work behind, and removing
    // the worktree after the merge would lose it: the task fails instead.
    log::warn("[Worktree] Auto-commit failed for task {}: {}", task_id, committed.error());
    auto recording = record_merge_failure(self, plan, task_id, worktree);
    co_await std::move(recording);
    co_return true;
  }
  self.event_router->emit(WorkflowEvent{WorkflowEvent::TaskMerging{plan_execution_id, task_id}});

  acp::KeyLock merge_lock(self.merge_locks, merge_lock_key(plan.cwd));
  co_await merge_lock.acquire();
  auto merging =
      merge_task_worktree(self, plan_execution_id, plan, task_id, workflow_execution_id, worktree);
  if (!co_await std::move(merging)) {
    auto recording = record_merge_failure(self, plan, task_id, worktree);
    co_await std::move(recording);
    co_return true;
  }
  auto recording = record_task_success(self, plan_execution_id, plan, task_id);
  co_await std::move(recording);
  auto removing = git::remove_worktree(plan.cwd, task_id, worktree);
  (void)co_await std::move(removing);
  co_return false;
}

// The failed task is Failed in the plan's graph too, and its failure is
// announced.
asio::awaitable<void> announce_task_failure(WorkflowOrchestrator& self,
                                            const std::string& plan_execution_id,
                                            const std::string& task_id,
                                            const std::string& workflow_execution_id,
                                            std::uint32_t coordinator_turns) {
  {
    auto guard = co_await self.plan_graphs->mutex.lock();
    auto it = self.plan_graphs->graphs.find(plan_execution_id);
    if (it != self.plan_graphs->graphs.end() && it->second.nodes().contains(task_id)) {
      it->second.update_status(task_id, model::TaskStatus::Failed);
    }
  }
  self.event_router->emit(WorkflowEvent{WorkflowEvent::PlanTaskFailed{
      plan_execution_id, task_id, workflow_execution_id, kMergeFailedError, coordinator_turns}});
}

// Marks the task Completed in the plan's graph; the tasks whose
// dependencies are all met now.
asio::awaitable<Result<std::vector<std::string>>> complete_in_graph(
    WorkflowOrchestrator& self, const std::string& plan_execution_id, const std::string& task_id) {
  std::vector<std::string> unblocked;
  auto guard = co_await self.plan_graphs->mutex.lock();
  auto it = self.plan_graphs->graphs.find(plan_execution_id);
  if (it == self.plan_graphs->graphs.end()) co_return Err("Plan dependency graph not found");
  DependencyGraph& graph = it->second;
  if (graph.nodes().contains(task_id)) graph.update_status(task_id, model::TaskStatus::Completed);
  for (std::string& dependent : graph.get_dependents(task_id)) {
    if (graph.are_dependencies_satisfied(dependent)) unblocked.push_back(std::move(dependent));
  }
  co_return unblocked;
}

// Launches the unblocked tasks while the plan is Running.
asio::awaitable<void> launch_unblocked(WorkflowOrchestrator& self,
                                       const std::string& plan_execution_id,
                                       std::vector<std::string> unblocked) {
  auto refreshing = self.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> now = co_await std::move(refreshing);
  if (now && now->status == model::ExecutionStatus::Running) {
    self.event_router->emit(
        WorkflowEvent{WorkflowEvent::PlanTasksUnblocked{plan_execution_id, unblocked}});
    auto executor = co_await asio::this_coro::executor;
    for (std::string& id : unblocked) {
      self.spawn_plan_task_launch(executor, plan_execution_id, std::move(id));
    }
  } else {
    log::info("[Plan Execution] Plan {} is no longer Running — skipping {} unblocked task(s)",
              plan_execution_id, unblocked.size());
  }
}

}  // namespace

asio::awaitable<VoidResult> WorkflowOrchestrator::on_task_workflow_completed(
    std::string plan_execution_id, std::string plan_task_id, std::string workflow_execution_id) {
  // Background work holds the orchestrator for as long as it runs.
  auto self = shared_from_this();
  const std::string& P = plan_execution_id;
  const std::string& T = plan_task_id;

  {
    acp::KeyLock lifecycle(plan_lifecycle_locks, P);
    co_await lifecycle.acquire();
    if (!mark_task_completing(P, T)) {
      log::info("[Plan Execution] Task {} of plan {} is being completed already; nothing to do", T,
                P);
      co_return VoidResult{};
    }
  }
  auto executor = co_await asio::this_coro::executor;
  CompletingMark mark(self, executor, P, T);

  bool failed = false;
  auto getting = plan_store->get_plan(P);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  if (plan) {
    if (auto found = plan->tasks.find(T); found != plan->tasks.end()) {
      auto bringing =
          bring_task_work_to_plan(*this, P, *plan, found->second, T, workflow_execution_id);
      failed = co_await std::move(bringing);
    }
  }

  // The task's one-task workflow execution ends with it, before the task's
  // end is announced, so that every view read after the event is true.
  {
    auto settling = task_store->update_execution_status(
        workflow_execution_id,
        failed ? model::ExecutionStatus::Failed : model::ExecutionStatus::Completed);
    (void)co_await std::move(settling);
  }

  std::uint32_t coordinator_turns = 0;
  if (acp_state.usage_map) {
    coordinator_turns = acp_state.usage_map->turns_for("workflow-" + workflow_execution_id + "-" +
                                                       T + "-coordinator");
  }

  if (failed) {
    auto announcing = announce_task_failure(*this, P, T, workflow_execution_id, coordinator_turns);
    co_await std::move(announcing);
    auto releasing = mark.release();
    co_await std::move(releasing);
    co_return VoidResult{};
  }

  event_router->emit(WorkflowEvent{
      WorkflowEvent::PlanTaskCompleted{P, T, workflow_execution_id, coordinator_turns}});

  auto completing = complete_in_graph(*this, P, T);
  Result<std::vector<std::string>> unblocked = co_await std::move(completing);
  if (!unblocked) co_return Err(unblocked.error());
  if (!unblocked->empty()) {
    auto launching = launch_unblocked(*this, P, std::move(*unblocked));
    co_await std::move(launching);
  }

  auto releasing = mark.release();
  co_await std::move(releasing);
  co_return VoidResult{};
}

}  // namespace velkor::workflow
