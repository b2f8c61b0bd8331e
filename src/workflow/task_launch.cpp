// The life of one task of a workflow execution (launch_task) and the work
// after its coordinator loop succeeded (complete_task). Both run in
// background tasks of their own that keep the orchestrator alive; nothing
// here holds a lock across an await of another component.
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "git/worktree_manager.h"
#include "model/timestamp.h"
#include "util/logging.h"
#include "workflow/agent_turn.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_guards.h"
#include "workflow/plan_task_run.h"
#include "workflow/task_routing.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace asio = boost::asio;

namespace {

std::string coordinator_key(const std::string& execution_id, const std::string& task_id) {
  return "workflow-" + execution_id + "-" + task_id + "-coordinator";
}

std::string agent_key(const std::string& execution_id, const std::string& task_id,
                      const model::AgentType& agent_type) {
  return "workflow-" + execution_id + "-" + task_id + "-" + agent_type_to_slug(agent_type);
}

asio::awaitable<void> run_completion(std::shared_ptr<WorkflowOrchestrator> orchestrator,
                                     std::string execution_id, std::string task_id) {
  try {
    auto completing = orchestrator->complete_task(execution_id, task_id);
    co_await std::move(completing);
  } catch (const std::exception& e) {
    log::error("[Workflow] Completion of task {} in execution {} ended with an internal error: {}",
               task_id, execution_id, e.what());
  }
}

// What is left of a failed plan task's worktree goes, its work stays: the
// uncommitted changes are committed on the task branch, then the worktree
// directory and its registration are removed and the branch is kept for
// the user to look at or retry from; each backup the removal saves is
// announced as any save is. When the commit fails, the worktree is left
// as it is; the owner check runs right before the removal.
asio::awaitable<void> put_away_failed_worktree(WorkflowOrchestrator& self,
                                               const model::PlanExecution& plan,
                                               const PlanTaskRun& run, std::string worktree) {
  const std::string& task_id = run.task_id;
  auto committing = git::commit_worktree_changes(worktree, task_id);
  Result<bool> committed = co_await std::move(committing);
  if (!committed) {
    // Removing it now would lose that work: the worktree stays as it is.
    log::warn(
        "[Workflow] Could not commit the leftover changes of failed task {} in {}: {}; the "
        "worktree is kept",
        task_id, worktree, committed.error());
    co_return;
  }
  if (*committed) {
    log::info("[Workflow] Committed the leftover changes of failed task {} on its branch", task_id);
  }
  auto removing = git::remove_worktree_keep_branch(
      plan.cwd, task_id, worktree, {}, owner_drop_check(self.plan_store, plan),
      announce_kept(self.event_router, run.plan_execution_id, task_id));
  Result<git::PutAwayWorktree> removed = co_await std::move(removing);
  if (!removed) {
    log::warn(
        "[Workflow] Could not remove the worktree of failed task {}: {}; the worktree is kept",
        task_id, removed.error());
    co_return;
  }
  // The work may lie elsewhere than on the task branch (a detached HEAD, a
  // branch of the agent's own): the door says where it kept that.
  if (removed->kept.empty()) {
    log::info("[Workflow] Removed the worktree of failed task {}; its work is kept on branch {}",
              task_id, removed->branch);
  } else {
    log::warn(
        "[Workflow] Removed the worktree of failed task {}; its work is kept on branch {} and {}",
        task_id, removed->branch, removed->kept.describe());
  }
}

// Every session of the task ends once its loop has, whatever the outcome:
// the coordinator's first, then each agent's in the task's order.
asio::awaitable<void> close_launched_task_sessions(WorkflowOrchestrator& self,
                                                   const std::string& execution_id,
                                                   const std::string& task_id) {
  auto cleaning =
      cleanup_acp_session(self.acp_state, self.event_sink, coordinator_key(execution_id, task_id));
  co_await std::move(cleaning);
  auto fetching = self.task_store->get_task(execution_id, task_id);
  std::optional<model::TaskExecution> task = co_await std::move(fetching);
  if (task) {
    for (const model::AgentExecution& agent : task->agent_executions) {
      if (is_coordinator(agent.agent_type)) continue;
      auto ending = cleanup_acp_session(self.acp_state, self.event_sink,
                                        agent_key(execution_id, task_id, agent.agent_type));
      co_await std::move(ending);
    }
  }
}

asio::awaitable<void> save_launched_task_usage(WorkflowOrchestrator& self,
                                               const std::string& execution_id,
                                               const std::string& task_id) {
  auto collecting = self.collect_task_usage(execution_id, task_id);
  std::map<std::string, model::UsageSnapshot> usage = co_await std::move(collecting);
  if (!usage.empty()) {
    auto persisting = self.persist_task_usage(execution_id, std::move(usage));
    co_await std::move(persisting);
  }
}

// A plan task owns this run: its failure is recorded where the plan task's
// run ends, once its worktree is put away.
asio::awaitable<void> end_failed_plan_task_run(WorkflowOrchestrator& self, const PlanTaskRun& run,
                                               const std::string& error) {
  auto executor = co_await asio::this_coro::executor;
  auto mark =
      CompletingMark::take(self.shared_from_this(), executor, run.plan_execution_id, run.task_id);
  auto getting = self.plan_store->get_plan(run.plan_execution_id);
  if (std::optional<model::PlanExecution> plan = co_await std::move(getting)) {
    auto it = plan->tasks.find(run.task_id);
    if (it != plan->tasks.end() && it->second.worktree_path) {
      auto putting_away = put_away_failed_worktree(self, *plan, run, *it->second.worktree_path);
      co_await std::move(putting_away);
    }
  }
  const RunFailure failure{"", error};  // named first: the call keeps a reference
  auto recording = record_run_failed(self, run, failure, 0);
  co_await std::move(recording);

  auto releasing = mark.release();
  co_await std::move(releasing);
}

}  // namespace

asio::awaitable<VoidResult> WorkflowOrchestrator::launch_task(std::string execution_id,
                                                              std::string task_id) {
  event_router->emit(WorkflowEvent::TaskStarted{execution_id, task_id});
  auto marking = task_store->update_task_status(execution_id, task_id, model::TaskStatus::Running);
  if (VoidResult marked = co_await std::move(marking); !marked) co_return Err(marked.error());

  auto looping = run_coordinator_loop(execution_id, task_id);
  CoordinatorLoopResult outcome = co_await std::move(looping);
  auto ending = close_launched_task_sessions(*this, execution_id, task_id);
  co_await std::move(ending);
  auto saving_usage = save_launched_task_usage(*this, execution_id, task_id);
  co_await std::move(saving_usage);

  if (outcome) {
    auto executor = co_await asio::this_coro::executor;
    complete_task_sync(executor, execution_id, task_id);
    co_return VoidResult{};
  }
  const std::string error = outcome.error().message;
  // A stop or pause ends a loop either by shutting its sessions down under
  // a turn or by the execution's stop flag, which the loop checks before
  // each turn; either way the stop or pause owns every status. It raises
  // the flag before it shuts a session down, so a session that ended under
  // a turn without the flag is an agent that died on its own: the task
  // fails.
  if (outcome.error().kind == CoordinatorLoopError::Kind::stopped ||
      is_execution_cancelled(execution_id)) {
    log::info("[Workflow] Task {} ended via intentional session disconnect (Stop/Pause): {}",
              task_id, error);
    co_return VoidResult{};
  }

  log::error("[Workflow] Task {} failed in execution {}: {}", task_id, execution_id, error);
  auto looking = plan_store->lookup_workflow_owner(execution_id);
  auto owner = co_await std::move(looking);
  if (!owner) {
    auto failing = task_store->update_task_status(execution_id, task_id, model::TaskStatus::Failed);
    (void)co_await std::move(failing);
    event_router->emit(WorkflowEvent::TaskFailed{execution_id, task_id, error});
    co_return Err(error);
  }
  event_router->emit(WorkflowEvent::TaskFailed{execution_id, task_id, error});
  const PlanTaskRun run{owner->first, owner->second, execution_id};
  auto ending_run = end_failed_plan_task_run(*this, run, error);
  co_await std::move(ending_run);
  co_return Err(error);
}

void WorkflowOrchestrator::complete_task_sync(asio::any_io_executor executor,
                                              std::string execution_id, std::string task_id) {
  asio::co_spawn(std::move(executor),
                 run_completion(shared_from_this(), std::move(execution_id), std::move(task_id)),
                 asio::detached);
}

asio::awaitable<void> WorkflowOrchestrator::complete_task(std::string execution_id,
                                                          std::string task_id) {
  auto looking = plan_store->lookup_workflow_owner(execution_id);
  auto owner = co_await std::move(looking);
  if (owner) {
    auto handing_over = complete_plan_task_run(execution_id, task_id, *owner);
    co_await std::move(handing_over);
    co_return;
  }
  auto completing =
      task_store->update_task_status(execution_id, task_id, model::TaskStatus::Completed);
  (void)co_await std::move(completing);

  auto fetching = task_store->get_task(execution_id, task_id);
  std::optional<model::TaskExecution> task = co_await std::move(fetching);
  if (task) {
    event_router->emit(WorkflowEvent::TaskCompleted{execution_id, task_id, task->elapsed_secs});

    // The task's node is marked and each dependent is tested and claimed in
    // one hold of the graph mutex: of two dependencies completing at once,
    // only one finds the dependent ready and unclaimed.
    std::vector<std::string> to_launch;
    {
      auto guard = co_await workflow_graphs->mutex.lock();
      auto it = workflow_graphs->graphs.find(execution_id);
      if (it != workflow_graphs->graphs.end()) {
        DependencyGraph& graph = it->second;
        graph.update_status(task_id, model::TaskStatus::Completed);
        for (const std::string& dependent : graph.get_dependents(task_id)) {
          auto node = graph.nodes().find(dependent);
          if (node == graph.nodes().end()) continue;
          const model::TaskStatus status = node->second.status;
          if (status != model::TaskStatus::Created && status != model::TaskStatus::Ready) continue;
          if (!graph.are_dependencies_satisfied(dependent)) continue;
          graph.update_status(dependent, model::TaskStatus::Running);
          to_launch.push_back(dependent);
        }
      }
    }
    auto executor = co_await asio::this_coro::executor;
    for (std::string& dependent : to_launch) {
      spawn_launch(executor, execution_id, std::move(dependent));
    }
  }
}

// The run of a plan task is a workflow execution of that one task: it has no
// dependents, and it is Completed only once its work is on the plan branch,
// which the plan's completion checks and records.
asio::awaitable<void> WorkflowOrchestrator::complete_plan_task_run(
    std::string execution_id, std::string task_id, std::pair<std::string, std::string> owner) {
  auto fetching = task_store->get_task(execution_id, task_id);
  if (std::optional<model::TaskExecution> task = co_await std::move(fetching)) {
    const std::uint64_t elapsed =
        task->started_at ? model::elapsed_whole_secs(*task->started_at, now_utc()) : 0;
    event_router->emit(WorkflowEvent::TaskCompleted{execution_id, task_id, elapsed});
  }
  auto handing_over = on_task_workflow_completed(owner.first, owner.second, execution_id);
  (void)co_await std::move(handing_over);
}

asio::awaitable<std::map<std::string, model::UsageSnapshot>>
WorkflowOrchestrator::collect_task_usage(std::string execution_id, std::string task_id) {
  std::map<std::string, model::UsageSnapshot> usage;
  // Only the desktop records usage.
  const std::shared_ptr<model::WorkflowUsageMap> usage_map = acp_state.usage_map;
  if (!usage_map) co_return usage;

  if (auto snapshot = usage_map->snapshots.get(coordinator_key(execution_id, task_id))) {
    usage.insert_or_assign("coordinator", std::move(*snapshot));
  }
  auto fetching = task_store->get_task(execution_id, task_id);
  std::optional<model::TaskExecution> task = co_await std::move(fetching);
  if (!task) co_return usage;
  for (const model::AgentExecution& agent : task->agent_executions) {
    if (is_coordinator(agent.agent_type)) continue;
    if (auto snapshot =
            usage_map->snapshots.get(agent_key(execution_id, task_id, agent.agent_type))) {
      usage.insert_or_assign(agent_type_to_slug(agent.agent_type), std::move(*snapshot));
    }
  }
  co_return usage;
}

asio::awaitable<void> WorkflowOrchestrator::persist_task_usage(
    std::string execution_id, std::map<std::string, model::UsageSnapshot> usage) {
  auto looking = plan_store->lookup_workflow_owner(execution_id);
  auto owner = co_await std::move(looking);
  if (!owner) co_return;
  const std::string plan_task_id = owner->second;
  auto getting = plan_store->get_plan(owner->first);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  if (!plan) co_return;
  std::optional<std::filesystem::path> file = tasks_json_path(plan->plan_path);
  if (!file) co_return;
  const std::string shown = file->string();

  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, snapshot] : usage) object[key] = snapshot;
  TasksJsonChange change = [&](nlohmann::json& root) -> VoidResult {
    // Every task of that id, in every phase, gets its own copy.
    const std::size_t matched =
        for_each_task(root, plan_task_id, [&](nlohmann::json& task) { task["usage"] = object; });
    if (matched == 0) return Err("not found");
    return {};
  };
  auto editing = edit_tasks_json(*file, std::move(change));
  auto edited = co_await std::move(editing);
  if (edited) {
    log::info("[Usage] Persisted agent usage for task {} in {}", plan_task_id, shown);
    co_return;
  }
  switch (edited.error().kind) {
    case TasksJsonFailure::read:
      log::warn("[Usage] Could not read {}: {}", shown, edited.error().message);
      break;
    case TasksJsonFailure::parse:
      log::warn("[Usage] Could not parse {}: {}", shown, edited.error().message);
      break;
    case TasksJsonFailure::change:
      log::warn("[Usage] Task {} not found in {}", plan_task_id, shown);
      break;
    case TasksJsonFailure::write:
      log::warn("[Usage] Could not write {}: {}", shown, edited.error().message);
      break;
  }
}

}  // namespace velkor::workflow
