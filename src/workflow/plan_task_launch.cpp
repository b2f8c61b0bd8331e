// Launching one task of a running plan: its worktree and branch (the plan's
// directory when that is no repository; in a repository a task whose
// worktree cannot be made fails), a workflow execution holding just
// this task, the link between the two, the tasks.json mirror and the start
// of the execution.
//
// Up to `kLaunchesAtOnce` launches of one plan run side by side, each
// holding the plan's lifecycle lock shared from its status check to the
// start of the execution, so a stop or pause that takes the same lock
// exclusive finds each task either launched or not yet begun. Two launches
// of one task are kept apart by a lock of that task, held as long, so only
// one gets past the check that it is still waiting or ready; two tasks whose
// worktrees fall on one folder are kept apart by the claim of that folder.
//
// A worktree is never taken from a task that still works in it (another
// task whose name comes out the same); the earlier work a relaunched task
// left at its worktree's place or on its branch is put under a backup ref
// before the creation replaces them, and TaskWorkKept says where; a folder
// there that git cannot save is moved aside, and TaskFolderMovedAside says
// where to.
#include <atomic>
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
#include "git/work_door.h"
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

// How many launches of one plan run at once. git lets distinct worktrees
// and branches of one repository be added side by side; more at once than
// this only queue on the disk and make a stop wait for more of them.
constexpr unsigned kLaunchesAtOnce = 8;

// The claims of worktree folders, process-wide: the test that nobody else
// works in a folder and the record of its new owner happen under its claim.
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

// One of the `kLaunchesAtOnce` launch slots of the plan, held. The launches
// waiting for a slot queue on the plan's launch queue; the first of them
// takes a free slot, or waits for the slot its turn names.
asio::awaitable<std::unique_ptr<acp::KeyRwLock>> take_launch_slot(
    const acp::KeyRwLocks& locks, const std::string& plan_execution_id) {
  static std::atomic<unsigned> turns{0};
  acp::KeyRwLock queue(locks, "launch queue " + plan_execution_id);
  co_await queue.acquire();
  auto slot_of = [&](unsigned k) {
    return std::make_unique<acp::KeyRwLock>(
        locks, "launch slot " + plan_execution_id + "\n" + std::to_string(k));
  };
  for (unsigned k = 0; k < kLaunchesAtOnce; ++k) {
    auto slot = slot_of(k);
    if (slot->try_acquire()) co_return slot;
  }
  auto slot = slot_of(turns.fetch_add(1, std::memory_order_relaxed) % kLaunchesAtOnce);
  co_await slot->acquire();
  co_return slot;
}

// The plan and its task when the task may start now; nothing when the
// launch is refused (the plan is not Running, the task no longer waiting or
// ready), which the caller reports as success with an empty id.
asio::awaitable<Result<std::optional<std::pair<model::PlanExecution, model::PlanTask>>>>
launchable_task(WorkflowOrchestrator& self, const std::string& plan_execution_id,
                const std::string& task_id) {
  using Launchable = std::optional<std::pair<model::PlanExecution, model::PlanTask>>;
  auto getting = self.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  if (!plan) co_return Err("Plan execution not found");
  if (plan->status != model::ExecutionStatus::Running) {
    log::info("[Plan Execution] spawn_task_workflow: plan {} is {}, refusing to start task {}",
              plan_execution_id, name_of(plan->status), task_id);
    co_return Launchable{};
  }
  auto found = plan->tasks.find(task_id);
  if (found == plan->tasks.end()) co_return Err("Plan task not found");
  if (found->second.status != model::PlanTaskStatus::Waiting &&
      found->second.status != model::PlanTaskStatus::Ready) {
    log::info(
        "[Plan Execution] spawn_task_workflow: task {} of plan {} is {}, not starting it again",
        task_id, plan_execution_id, name_of(found->second.status));
    co_return Launchable{};
  }
  model::PlanTask task = found->second;
  co_return Launchable{std::in_place, std::move(*plan), std::move(task)};
}

// A creation can fail after git made the worktree (a post-checkout hook
// that fails): what it made goes again, through the door, so that neither
// the folder nor the branch is left behind unowned. When that fails too,
// the plan task records the worktree, so that the plan's clean-up finds it.
asio::awaitable<void> undo_failed_worktree(WorkflowOrchestrator& self,
                                           const std::string& plan_execution_id,
                                           const model::PlanExecution& plan,
                                           const std::string& task_id, const fs::path& place) {
  auto confirming = git::confirm_own_worktree(place);
  if (!co_await std::move(confirming)) co_return;
  auto removing = git::remove_worktree(plan.cwd, task_id, place);
  if (VoidResult removed = co_await std::move(removing); removed) {
    log::info("[Worktree] Removed the worktree {} that the failed creation for task {} left",
              path_text(place), task_id);
    co_return;
  }
  log::warn(
      "[Worktree] The worktree {} that the failed creation for task {} left stays for the "
      "plan's clean-up",
      path_text(place), task_id);
  auto recording = self.plan_store->set_task_worktree(plan_execution_id, task_id, place.string());
  (void)co_await std::move(recording);
}

// Gives the task its worktree and branch in the plan's repository, recorded
// on the plan task and in tasks.json and announced. Fails when another task
// still works at that place, or when git cannot make it: in the main
// checkout the task's agents would commit on whatever branch the user has
// checked out there.
asio::awaitable<VoidResult> make_task_worktree(WorkflowOrchestrator& self,
                                               const std::string& plan_execution_id,
                                               const model::PlanExecution& plan,
                                               const std::string& task_id) {
  // The place is tested and the new owner recorded under its folder's
  // claim, so two launches cannot both take it; launches into other
  // folders go on meanwhile.
  const fs::path place = fs::path(plan.cwd) / "worktrees" /
                         git::sanitize_component(plan.plan_title) /
                         git::WorktreeManager::sanitize_name(task_id);
  acp::KeyLock claim(worktree_claim_locks(), merge_lock_key(place));
  co_await claim.acquire();
  auto asking = live_worktree_owner(self, place, plan_execution_id, task_id);
  std::optional<std::pair<std::string, std::string>> owner = co_await std::move(asking);
  if (owner) {
    std::string refusal = "The worktree " + path_text(place) + " is in use by task " +
                          owner->second + " of plan execution " + owner->first + "; task " +
                          task_id + " cannot start there";
    log::warn("[Worktree] {}", refusal);
    co_return Err(std::move(refusal));
  }

  git::WorktreeManagerOptions worktree_options;
  worktree_options.cancel = self.plan_cancels->token(plan_execution_id);
  // Another process's creation in this repository may hold the lock for as
  // long as the user's hooks run: the page is told what the task waits for.
  worktree_options.lock.on_wait = [router = self.event_router, plan_execution_id, task_id](
                                      const fs::path& lock, pid_t holder) {
    router->emit(WorkflowEvent{WorkflowEvent::TaskWaitingForRepoLock{
        plan_execution_id, task_id, path_text(lock), static_cast<std::int64_t>(holder)}});
  };
  auto creating = git::create_task_worktree_keeping_work(plan.cwd, task_id, plan.plan_title,
                                                         plan.plan_branch, worktree_options);
  git::TaskWorktreeCreation creation = co_await std::move(creating);
  for (const git::KeptWork& kept : creation.kept) {
    log::warn("[Worktree] The earlier work of task {} on {} is kept as {}", task_id, kept.branch,
              kept.backup_ref);
    self.event_router->emit(WorkflowEvent{
        WorkflowEvent::TaskWorkKept{plan_execution_id, task_id, kept.branch, kept.backup_ref}});
  }
  if (creation.moved_aside) {
    log::warn(
        "[Worktree] The folder {} of task {} was no worktree git could save; it is moved "
        "aside to {}",
        path_text(place), task_id, path_text(*creation.moved_aside));
    self.event_router->emit(WorkflowEvent{WorkflowEvent::TaskFolderMovedAside{
        plan_execution_id, task_id, path_text(place), path_text(*creation.moved_aside)}});
  }
  const Result<std::string>& worktree = creation.path;
  if (!worktree) {
    log::warn("[Worktree] Could not create worktree for task {}: {}", task_id, worktree.error());
    std::string error =
        "Could not create the worktree of task " + task_id + ": " + worktree.error();
    auto undoing = undo_failed_worktree(self, plan_execution_id, plan, task_id, place);
    co_await std::move(undoing);
    co_return Err(std::move(error));
  }
  auto recording = self.plan_store->set_task_worktree(plan_execution_id, task_id, *worktree);
  (void)co_await std::move(recording);
  std::string branch = git::task_branch_of_worktree(*worktree);
  auto persisting = persist_task_worktree(plan.plan_path, task_id, *worktree, branch);
  co_await std::move(persisting);
  self.event_router->emit(WorkflowEvent{
      WorkflowEvent::WorktreeCreated{plan_execution_id, task_id, std::move(branch), *worktree}});
  co_return VoidResult{};
}

// Creates the task's run (a workflow execution of this one task), links it
// to the plan task, marks the plan task Running, mirrors both into
// tasks.json and announces PlanTaskStarted. The run's id.
asio::awaitable<Result<std::string>> link_task_run(WorkflowOrchestrator& self,
                                                   const std::string& plan_execution_id,
                                                   const model::PlanExecution& plan,
                                                   const model::PlanTask& task) {
  const std::string& task_id = task.task_id;
  auto creating = self.create_execution(workflow_plan_of(plan, task));
  Result<std::string> execution_id = co_await std::move(creating);
  if (!execution_id) co_return Err(execution_id.error());

  auto linking = self.plan_store->set_workflow_for_task(plan_execution_id, task_id, *execution_id);
  if (VoidResult linked = co_await std::move(linking); !linked) co_return Err(linked.error());
  auto running = self.plan_store->update_plan_task_status(plan_execution_id, task_id,
                                                          model::PlanTaskStatus::Running);
  if (VoidResult marked = co_await std::move(running); !marked) co_return Err(marked.error());

  auto persisting = persist_task_run_started(plan.plan_path, task_id, *execution_id);
  co_await std::move(persisting);
  self.event_router->emit(
      WorkflowEvent{WorkflowEvent::PlanTaskStarted{plan_execution_id, task_id, *execution_id}});
  co_return execution_id;
}

}  // namespace

asio::awaitable<Result<std::string>> WorkflowOrchestrator::spawn_task_workflow(
    std::string plan_execution_id, std::string task_id) {
  // A launch takes one of its plan's launch slots first, so that a stop
  // waits for the few launches under way, not for every launch queued
  // behind them.
  auto taking = take_launch_slot(plan_lifecycle_locks, plan_execution_id);
  std::unique_ptr<acp::KeyRwLock> slot = co_await std::move(taking);
  // A task being finished goes first: its merge does not share the cores
  // with more worktrees and agents starting.
  auto finishing = finishing_gate->wait_until_clear(plan_execution_id);
  co_await std::move(finishing);
  acp::KeyRwLock launch_of_task(plan_lifecycle_locks,
                                "launch of task " + plan_execution_id + "\n" + task_id);
  co_await launch_of_task.acquire();
  acp::KeyRwLock lifecycle(plan_lifecycle_locks, plan_execution_id);
  co_await lifecycle.acquire_shared();

  auto checking = launchable_task(*this, plan_execution_id, task_id);
  auto launchable = co_await std::move(checking);
  if (!launchable) co_return Err(launchable.error());
  if (!*launchable) co_return std::string();
  const auto& [plan, task] = **launchable;

  // A plan whose start found a repository has its plan branch recorded.
  bool in_repository = plan.plan_branch.has_value();
  if (!in_repository) {
    auto probing = git::is_git_repo(plan.cwd);
    in_repository = co_await std::move(probing);
  }
  if (in_repository) {
    auto making = make_task_worktree(*this, plan_execution_id, plan, task_id);
    if (VoidResult made = co_await std::move(making); !made) co_return Err(made.error());
  }

  auto linking = link_task_run(*this, plan_execution_id, plan, task);
  Result<std::string> execution_id = co_await std::move(linking);
  if (!execution_id) co_return Err(execution_id.error());

  auto starting = start_execution(*execution_id);
  if (VoidResult started = co_await std::move(starting); !started) co_return Err(started.error());

  log::info("[Plan Execution] Spawned workflow {} for plan {} task {}", *execution_id,
            plan_execution_id, task_id);
  co_return *execution_id;
}

}  // namespace velkor::workflow
