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
asio::awaitable<void> record_merge_failure(WorkflowOrchestrator& self, const PlanExecution& plan,
                                           const std::string& task_id,
                                           const std::string& worktree) {
  auto recording =
      self.plan_store->update_plan_task_status(plan.id, task_id, PlanTaskStatus::Failed);
  (void)co_await std::move(recording);
  auto persisting = persist_task_status(plan.plan_path, task_id, "failed");
  co_await std::move(persisting);
  log::warn("[Worktree] Keeping worktree {} for manual inspection after merge failure", worktree);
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
  std::optional<PlanExecution> plan = co_await std::move(getting);
  const PlanTask* task = nullptr;
  if (plan) {
    auto found = plan->tasks.find(T);
    if (found != plan->tasks.end()) task = &found->second;
  }

  if (plan && task && !task->worktree_path) {
    // The task ran in the plan's checkout: its work is there already.
    auto recording = plan_store->update_plan_task_status(P, T, PlanTaskStatus::Completed);
    (void)co_await std::move(recording);
    auto persisting = persist_task_status(plan->plan_path, T, "completed");
    co_await std::move(persisting);
  } else if (plan && task) {
    const std::string worktree = *task->worktree_path;
    auto committing = commit_worktree_changes(worktree, T);
    Result<bool> committed = co_await std::move(committing);
    if (!committed) {
      // Merging now would leave the uncommitted work behind, and removing
      // the worktree after the merge would lose it: the task fails instead.
      log::warn("[Worktree] Auto-commit failed for task {}: {}", T, committed.error());
      auto recording = record_merge_failure(*this, *plan, T, worktree);
      co_await std::move(recording);
      failed = true;
    } else {
      event_router->emit(WorkflowEvent{WorkflowEvent::TaskMerging{P, T}});

      acp::KeyLock merge_lock(merge_locks, merge_lock_key(plan->cwd));
      co_await merge_lock.acquire();
      bool merged = false;
      auto merging = merge_worktree(plan->plan_branch, plan->cwd, worktree);
      MergeResult result = co_await std::move(merging);
      if (result.is_merged()) {
        event_router->emit(WorkflowEvent{WorkflowEvent::WorktreeMerged{P, T, false, {}}});
        merged = true;
      } else if (const MergeResult::Conflicts* conflicts = result.as_conflicts()) {
        std::vector<std::string> files = conflicts->paths;
        auto resolving = resolve_merge_conflicts(P, T, workflow_execution_id, plan->cwd,
                                                 plan->plan_branch, worktree, std::move(files));
        merged = co_await std::move(resolving);
      } else {
        log::warn("[Worktree] Merge error for task {}: {}", T, result.as_failed()->message);
      }

      if (merged) {
        auto recording = plan_store->update_plan_task_status(P, T, PlanTaskStatus::Completed);
        (void)co_await std::move(recording);
        auto persisting = persist_task_status(plan->plan_path, T, "completed");
        co_await std::move(persisting);
        auto removing = remove_worktree(plan->cwd, T, worktree);
        (void)co_await std::move(removing);
      } else {
        auto recording = record_merge_failure(*this, *plan, T, worktree);
        co_await std::move(recording);
        failed = true;
      }
    }
  }

  // The task's one-task workflow execution ends with it, before the task's
  // end is announced, so that every view read after the event is true.
  {
    auto settling = task_store->update_execution_status(
        workflow_execution_id, failed ? ExecutionStatus::Failed : ExecutionStatus::Completed);
    (void)co_await std::move(settling);
  }

  std::uint32_t coordinator_turns = 0;
  if (acp_state.usage_map) {
    coordinator_turns = acp_state.usage_map->turns_for("workflow-" + workflow_execution_id + "-" +
                                                       T + "-coordinator");
  }

  if (failed) {
    {
      auto guard = co_await plan_graphs->mutex.lock();
      auto it = plan_graphs->graphs.find(P);
      if (it != plan_graphs->graphs.end() && it->second.nodes().contains(T)) {
        it->second.update_status(T, TaskStatus::Failed);
      }
    }
    event_router->emit(WorkflowEvent{WorkflowEvent::PlanTaskFailed{
        P, T, workflow_execution_id, kMergeFailedError, coordinator_turns}});
    auto releasing = mark.release();
    co_await std::move(releasing);
    co_return VoidResult{};
  }

  event_router->emit(WorkflowEvent{
      WorkflowEvent::PlanTaskCompleted{P, T, workflow_execution_id, coordinator_turns}});

  std::vector<std::string> unblocked;
  {
    auto guard = co_await plan_graphs->mutex.lock();
    auto it = plan_graphs->graphs.find(P);
    if (it == plan_graphs->graphs.end()) co_return Err("Plan dependency graph not found");
    DependencyGraph& graph = it->second;
    if (graph.nodes().contains(T)) graph.update_status(T, TaskStatus::Completed);
    for (std::string& dependent : graph.get_dependents(T)) {
      if (graph.are_dependencies_satisfied(dependent)) unblocked.push_back(std::move(dependent));
    }
  }

  if (!unblocked.empty()) {
    auto refreshing = plan_store->get_plan(P);
    std::optional<PlanExecution> now = co_await std::move(refreshing);
    if (now && now->status == ExecutionStatus::Running) {
      event_router->emit(WorkflowEvent{WorkflowEvent::PlanTasksUnblocked{P, unblocked}});
      auto executor = co_await asio::this_coro::executor;
      for (std::string& id : unblocked) spawn_plan_task_launch(executor, P, std::move(id));
    } else {
      log::info("[Plan Execution] Plan {} is no longer Running — skipping {} unblocked task(s)", P,
                unblocked.size());
    }
  }

  auto releasing = mark.release();
  co_await std::move(releasing);
  co_return VoidResult{};
}

}  // namespace velkor::workflow
