// The clean-up of what a plan execution left behind: the worktree and task
// branch of every task that has one recorded, the plan branch, and the plan
// folder's tasks.json. It works from the plan's record and leaves that
// record as it is. It holds the plan folder's lock for its whole run, so a
// start, resume or rerun of the folder waits for it. It is refused while
// this execution, or any other over the same plan folder or plan branch, is
// running, and once an execution over them whose start came later has taken
// them over (it then owns them, and with them the worktrees the earlier
// executions over its folder left); that owner check runs again right
// before each removal. While another process runs the plan folder, the
// clean-up is refused before it looks at anything. Every removal is tried;
// what is already gone counts as removed; the worktree and plan-branch
// failures come back together as one error.
//
// Worktree paths are confined by `remove_worktree` itself; tasks.json is
// deleted only when it is a regular file reached beneath its project, never
// through a link; one that could not be deleted is one of the failures.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "acp/key_lock.h"
#include "git/plan_branch.h"
#include "git/worktree_manager.h"
#include "util/blocking.h"
#include "util/logging.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_execution_store.h"
#include "workflow/plan_guards.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Deletes the plan folder's tasks.json, beneath its project, when it is a
// regular file; a missing file is skipped silently. Anything else there (a
// link, a folder) or on the way (a linked plan folder) is left as it is and
// is the clean-up's failure: it did not delete the file.
asio::awaitable<VoidResult> delete_tasks_json(std::string plan_path) {
  std::optional<fs::path> file = tasks_json_path(plan_path);
  if (!file) co_return VoidResult{};
  auto removing =
      run_blocking([path = *file] { return remove_project_file(tasks_json_project_file(path)); });
  ProjectFileResult<void> removed = co_await std::move(removing);
  if (removed) {
    log::info("[cleanup_plan_artifacts] Deleted {}", file->string());
    co_return VoidResult{};
  }
  if (removed.error().missing()) co_return VoidResult{};
  log::warn("[cleanup_plan_artifacts] failed to delete {}: {}", file->string(),
            removed.error().reason);
  co_return Err("could not delete " + file->string() + ": " + removed.error().reason);
}

// The (task id, worktree) pairs the clean-up of `plan` removes: those its
// tasks record, then those that executions started earlier over the same
// plan folder recorded and `plan` took over with the folder (a task that did not
// run again in it), each path once.
asio::awaitable<std::vector<std::pair<std::string, std::string>>> owned_worktrees(
    PlanExecutionStore& store, const model::PlanExecution& plan) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  auto add = [&](const model::PlanExecution& from) {
    for (const auto& [task_id, task] : from.tasks) {
      if (task.worktree_path && seen.insert(*task.worktree_path).second) {
        out.emplace_back(task_id, *task.worktree_path);
      }
    }
  };
  add(plan);
  const PlanFootprint mine = plan_footprint(plan);
  auto listing = store.get_started_plans();
  std::vector<model::PlanExecution> plans = co_await std::move(listing);
  for (const model::PlanExecution& other : plans) {
    if (other.id == plan.id) break;
    const PlanFootprint theirs = plan_footprint(other);
    if (!mine.folder_key.empty() && theirs.folder_key == mine.folder_key &&
        theirs.repo_key == mine.repo_key) {
      add(other);
    }
  }
  co_return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

asio::awaitable<VoidResult> WorkflowOrchestrator::cleanup_plan_artifacts_action(
    std::string plan_execution_id) {
  auto keying = plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> first_look = co_await std::move(keying);
  if (!first_look) co_return Err("Plan not found");
  // Another process that runs this folder works in these worktrees.
  Result<PlanFolderHold> hold = hold_folder_of(*first_look);
  if (!hold) co_return Err(hold.error());
  acp::KeyLock folder(plan_folder_locks(), plan_footprint(*first_look).folder_key);
  co_await folder.acquire();

  auto getting = plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  if (!plan) co_return Err("Plan not found");
  if (plan->plan_path.find('\0') != std::string::npos) {
    co_return Err("plan path contains a NUL byte");
  }
  if (plan->cwd.find('\0') != std::string::npos) {
    co_return Err("working directory contains a NUL byte");
  }

  // A running execution over the same folder or plan branch (this one, or
  // a resume or rerun of it) works in these worktrees and on this branch.
  if (plan->status == model::ExecutionStatus::Running) co_return Err(still_running_error(plan->id));
  auto finding = find_running_over(*plan_store, plan_footprint(*plan), plan->id);
  if (std::optional<model::PlanExecution> other = co_await std::move(finding)) {
    co_return Err(still_running_error(other->id));
  }

  // A newer execution over the same folder, plan branch or worktrees (a
  // resume that completed or paused) owns them now: they hold its work.
  auto owning = find_newer_owner(*plan_store, *plan);
  if (std::optional<model::PlanExecution> owner = co_await std::move(owning)) {
    const std::string refusal = no_longer_owner_text(*plan, *owner);
    log::warn("[cleanup_plan_artifacts] {}; removing nothing", refusal);
    co_return Err(refusal + ": clean that one up instead");
  }

  auto gathering = owned_worktrees(*plan_store, *plan);
  const std::vector<std::pair<std::string, std::string>> worktrees = co_await std::move(gathering);
  std::vector<std::string> failures;
  // Right before each drop: a start over the same plan branch or worktree
  // folder from another plan folder may have been accepted meanwhile.
  const git::DropCheck owner = owner_drop_check(plan_store, *plan);
  for (const auto& [task_id, worktree_path] : worktrees) {
    auto removing = git::remove_worktree(plan->cwd, task_id, worktree_path, {}, owner,
                                         announce_kept(event_router, plan->id, task_id));
    VoidResult removed = co_await std::move(removing);
    if (!removed) {
      log::warn("[cleanup_plan_artifacts] task {} worktree {} cleanup failed: {}", task_id,
                worktree_path, removed.error());
      failures.push_back(task_id + ": " + removed.error());
    }
  }

  if (plan->plan_branch) {
    auto cleaning = git::cleanup_plan_branch(plan->cwd, *plan->plan_branch, plan->base_branch,
                                             owner, announce_kept(event_router, plan->id, ""));
    VoidResult cleaned = co_await std::move(cleaning);
    if (!cleaned) {
      log::warn("[cleanup_plan_artifacts] plan branch cleanup failed: {}", cleaned.error());
      failures.push_back("plan branch '" + *plan->plan_branch + "': " + cleaned.error());
    }
  }

  auto checking = owner();
  if (VoidResult still = co_await std::move(checking); !still) {
    log::warn("[cleanup_plan_artifacts] Not deleting tasks.json: {}", still.error());
    failures.push_back("tasks.json: " + still.error());
  } else {
    auto deleting = delete_tasks_json(plan->plan_path);
    if (VoidResult deleted = co_await std::move(deleting); !deleted) {
      failures.push_back("tasks.json: " + deleted.error());
    }
  }

  if (!failures.empty()) {
    co_return Err("Cleanup partial: " + std::to_string(failures.size()) + " task(s) failed — " +
                  joined(failures, "; "));
  }
  co_return VoidResult{};
}

}  // namespace velkor::workflow
