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
#include <string>
#include <utility>
#include <vector>

#include "acp/key_lock.h"
#include "util/logging.h"
#include "workflow/orchestrator.h"
#include "workflow/repo_queries.h"
#include "workflow/tasks_json.h"
#include "workflow/worktree_manager.h"
#include "workflow/worktree_paths.h"

namespace velkor::workflow {

namespace asio = boost::asio;

namespace {

// The workflow that runs one plan task: the task alone, its coordinator
// first, then its own agents as the plan lists them.
Plan workflow_plan_of(const PlanExecution& plan, const PlanTask& task) {
  TaskDefinition definition;
  definition.id = task.task_id;
  definition.title = task.title;
  definition.description = task.description;
  definition.agents.push_back(AgentType::custom("Coordinator"));
  definition.agents.insert(definition.agents.end(), task.agents.begin(), task.agents.end());
  Plan out;
  out.title = plan.plan_title + " :: " + task.title;
  out.description = task.description;
  out.tasks.push_back(std::move(definition));
  return out;
}

}  // namespace

asio::awaitable<Result<std::string>> WorkflowOrchestrator::spawn_task_workflow(
    std::string plan_execution_id, std::string task_id) {
  acp::KeyLock lifecycle(plan_lifecycle_locks, plan_execution_id);
  co_await lifecycle.acquire();

  auto getting = plan_store->get_plan(plan_execution_id);
  std::optional<PlanExecution> plan = co_await std::move(getting);
  if (!plan) co_return Err("Plan execution not found");
  if (plan->status != ExecutionStatus::Running) {
    log::info("[Plan Execution] spawn_task_workflow: plan {} is {}, refusing to start task {}",
              plan_execution_id, name_of(plan->status), task_id);
    co_return std::string();
  }
  auto found = plan->tasks.find(task_id);
  if (found == plan->tasks.end()) co_return Err("Plan task not found");
  const PlanTask& task = found->second;
  if (task.status != PlanTaskStatus::Waiting && task.status != PlanTaskStatus::Ready) {
    log::info(
        "[Plan Execution] spawn_task_workflow: task {} of plan {} is {}, not starting it again",
        task_id, plan_execution_id, name_of(task.status));
    co_return std::string();
  }

  Plan workflow = workflow_plan_of(*plan, task);

  auto checking = is_git_repo(plan->cwd);
  if (co_await std::move(checking)) {
    auto creating = create_worktree(plan->cwd, task_id, plan->plan_title, plan->plan_branch);
    Result<std::string> worktree = co_await std::move(creating);
    if (worktree) {
      auto recording = plan_store->set_task_worktree(plan_execution_id, task_id, *worktree);
      (void)co_await std::move(recording);
      std::string branch = task_branch_of_worktree(*worktree);
      auto persisting = persist_task_worktree(plan->plan_path, task_id, *worktree, branch);
      co_await std::move(persisting);
      event_router->emit(WorkflowEvent{WorkflowEvent::WorktreeCreated{
          plan_execution_id, task_id, std::move(branch), *worktree}});
    } else {
      // In the main checkout the task's agents would commit on whatever
      // branch the user has checked out there: the task fails instead.
      log::warn("[Worktree] Could not create worktree for task {}: {}", task_id,
                worktree.error());
      co_return Err("Could not create the worktree of task " + task_id + ": " + worktree.error());
    }
  }

  auto creating_execution = create_execution(std::move(workflow));
  Result<std::string> execution_id = co_await std::move(creating_execution);
  if (!execution_id) co_return Err(execution_id.error());

  auto linking = plan_store->set_workflow_for_task(plan_execution_id, task_id, *execution_id);
  if (VoidResult linked = co_await std::move(linking); !linked) co_return Err(linked.error());
  auto running =
      plan_store->update_plan_task_status(plan_execution_id, task_id, PlanTaskStatus::Running);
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
