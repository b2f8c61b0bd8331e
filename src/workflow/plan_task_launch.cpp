// Launching one task of a running plan: its worktree and branch (the plan's
// directory when that is no repository; in a repository a task whose
// worktree cannot be made fails), a workflow execution holding just
// this task, the link between the two, the tasks.json mirror and the start
// of the execution.
//
// A launch holds the plan's lifecycle lock from its status check to the
// start of the execution, so a stop or pause that takes the same lock finds
// each task either launched or not yet begun, and two launches of one task
// cannot both get past the check that it is still waiting or ready.
//
// A worktree is never taken from a task that still works in it (another
// task whose name comes out the same); the earlier work a relaunched task
// left at its worktree's place or on its branch is put under a backup ref
// before the creation replaces them, and TaskWorkKept says where; a folder
// there that git cannot save is moved aside, and TaskFolderMovedAside says
// where to.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "acp/key_lock.h"
#include "git/repo_queries.h"
#include "git/worktree_manager.h"
#include "git/worktree_paths.h"
#include "util/logging.h"
#include "util/os_error.h"
#include "util/path_components.h"
#include "workflow/orchestrator.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The workflow that runs one plan task: the task alone, its coordinator
// first, then its own agents as the plan lists them.
model::Plan workflow_plan_of(const model::PlanExecution& plan, const model::PlanTask& task) {
  model::TaskDefinition definition{.id = task.task_id,
                                   .agents = {model::AgentType::custom("Coordinator")}};
  definition.agents.insert(definition.agents.end(), task.agents.begin(), task.agents.end());
  model::take_task_brief(task, definition);
  return model::Plan{.title = plan.plan_title + " :: " + task.title,
                     .description = task.description,
                     .tasks = {std::move(definition)}};
}

// Launches over one repository take a worktree one at a time (see
// `spawn_task_workflow`), process-wide.
acp::KeyLocks& worktree_claim_locks() {
  static acp::KeyLocks locks =
      acp::make_shared_locked<std::map<std::string, std::shared_ptr<AsyncMutex>>>();
  return locks;
}

// The plan task, other than `task_id` of `plan_execution_id`, that still
// works in the worktree `place`: one whose end is being recorded, or an
// unfinished task of a running plan that has the worktree recorded (a
// launch records it before the task counts as running). Its plan
// execution id and task id.
asio::awaitable<std::optional<std::pair<std::string, std::string>>> live_worktree_owner(
    WorkflowOrchestrator& self, const fs::path& place, const std::string& plan_execution_id,
    const std::string& task_id) {
  const fs::path key = resolved_as_far_as_exists(place);
  auto listing = self.plan_store->get_all_plans();
  std::vector<model::PlanExecution> plans = co_await std::move(listing);
  for (const model::PlanExecution& other : plans) {
    for (const auto& [other_task_id, other_task] : other.tasks) {
      if (!other_task.worktree_path) continue;
      if (other.id == plan_execution_id && other_task_id == task_id) continue;
      if (resolved_as_far_as_exists(*other_task.worktree_path) != key) continue;
      const bool unfinished = other_task.status != model::PlanTaskStatus::Completed &&
                              other_task.status != model::PlanTaskStatus::Failed;
      if (self.is_task_completing(other.id, other_task_id) ||
          (other.status == model::ExecutionStatus::Running && unfinished)) {
        co_return std::make_pair(other.id, other_task_id);
      }
    }
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<std::string>> WorkflowOrchestrator::spawn_task_workflow(
    std::string plan_execution_id, std::string task_id) {
  acp::KeyLock lifecycle(plan_lifecycle_locks, plan_execution_id);
  co_await lifecycle.acquire();

  auto getting = plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  if (!plan) co_return Err("Plan execution not found");
  if (plan->status != model::ExecutionStatus::Running) {
    log::info("[Plan Execution] spawn_task_workflow: plan {} is {}, refusing to start task {}",
              plan_execution_id, name_of(plan->status), task_id);
    co_return std::string();
  }
  auto found = plan->tasks.find(task_id);
  if (found == plan->tasks.end()) co_return Err("Plan task not found");
  const model::PlanTask& task = found->second;
  if (task.status != model::PlanTaskStatus::Waiting &&
      task.status != model::PlanTaskStatus::Ready) {
    log::info(
        "[Plan Execution] spawn_task_workflow: task {} of plan {} is {}, not starting it again",
        task_id, plan_execution_id, name_of(task.status));
    co_return std::string();
  }

  model::Plan workflow = workflow_plan_of(*plan, task);

  auto checking = git::is_git_repo(plan->cwd);
  if (co_await std::move(checking)) {
    // The place is tested and the new owner recorded under one lock, so
    // two launches cannot both take it.
    acp::KeyLock claim(worktree_claim_locks(), merge_lock_key(plan->cwd));
    co_await claim.acquire();
    const fs::path place = fs::path(plan->cwd) / "worktrees" /
                           git::sanitize_component(plan->plan_title) /
                           git::WorktreeManager::sanitize_name(task_id);
    auto asking = live_worktree_owner(*this, place, plan_execution_id, task_id);
    std::optional<std::pair<std::string, std::string>> owner = co_await std::move(asking);
    if (owner) {
      std::string refusal = "The worktree " + path_text(place) + " is in use by task " +
                            owner->second + " of plan execution " + owner->first + "; task " +
                            task_id + " cannot start there";
      log::warn("[Worktree] {}", refusal);
      co_return Err(std::move(refusal));
    }

    git::WorktreeManagerOptions worktree_options;
    worktree_options.cancel = plan_cancels->token(plan_execution_id);
    auto creating = git::create_task_worktree_keeping_work(plan->cwd, task_id, plan->plan_title,
                                                           plan->plan_branch, worktree_options);
    git::TaskWorktreeCreation creation = co_await std::move(creating);
    for (const git::KeptWork& kept : creation.kept) {
      log::warn("[Worktree] The earlier work of task {} on {} is kept as {}", task_id, kept.branch,
                kept.backup_ref);
      event_router->emit(WorkflowEvent{
          WorkflowEvent::TaskWorkKept{plan_execution_id, task_id, kept.branch, kept.backup_ref}});
    }
    if (creation.moved_aside) {
      log::warn(
          "[Worktree] The folder {} of task {} was no worktree git could save; it is moved "
          "aside to {}",
          path_text(place), task_id, path_text(*creation.moved_aside));
      event_router->emit(WorkflowEvent{WorkflowEvent::TaskFolderMovedAside{
          plan_execution_id, task_id, path_text(place), path_text(*creation.moved_aside)}});
    }
    Result<std::string>& worktree = creation.path;
    if (worktree) {
      auto recording = plan_store->set_task_worktree(plan_execution_id, task_id, *worktree);
      (void)co_await std::move(recording);
      std::string branch = git::task_branch_of_worktree(*worktree);
      auto persisting = persist_task_worktree(plan->plan_path, task_id, *worktree, branch);
      co_await std::move(persisting);
      event_router->emit(WorkflowEvent{WorkflowEvent::WorktreeCreated{
          plan_execution_id, task_id, std::move(branch), *worktree}});
    } else {
      // In the main checkout the task's agents would commit on whatever
      // branch the user has checked out there: the task fails instead.
      log::warn("[Worktree] Could not create worktree for task {}: {}", task_id, worktree.error());
      co_return Err("Could not create the worktree of task " + task_id + ": " + worktree.error());
    }
  }

  auto creating_execution = create_execution(std::move(workflow));
  Result<std::string> execution_id = co_await std::move(creating_execution);
  if (!execution_id) co_return Err(execution_id.error());

  auto linking = plan_store->set_workflow_for_task(plan_execution_id, task_id, *execution_id);
  if (VoidResult linked = co_await std::move(linking); !linked) co_return Err(linked.error());
  auto running = plan_store->update_plan_task_status(plan_execution_id, task_id,
                                                     model::PlanTaskStatus::Running);
  if (VoidResult marked = co_await std::move(running); !marked) co_return Err(marked.error());

  auto persisting_status = persist_task_status(plan->plan_path, task_id, "running");
  co_await std::move(persisting_status);
  auto persisting_id = persist_task_workflow_id(plan->plan_path, task_id, *execution_id);
  co_await std::move(persisting_id);
  event_router->emit(
      WorkflowEvent{WorkflowEvent::PlanTaskStarted{plan_execution_id, task_id, *execution_id}});

  auto starting = start_execution(*execution_id);
  if (VoidResult started = co_await std::move(starting); !started) co_return Err(started.error());

  log::info("[Plan Execution] Spawned workflow {} for plan {} task {}", *execution_id,
            plan_execution_id, task_id);
  co_return *execution_id;
}

}  // namespace velkor::workflow
