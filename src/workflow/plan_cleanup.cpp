// The clean-up of what a plan execution left behind: the worktree and task
// branch of every task that has one recorded, the plan branch, and the plan
// folder's tasks.json. It works from the plan's record, which it leaves as
// it is, and from what tasks.json records: after a restart the record of a
// new execution knows nothing of the worktrees and branches an earlier
// process made, so the worktrees (`worktree_path`) and branches (`branch`)
// tasks.json names and the plan branch its title gives are removed too,
// each through the door (its work kept under a backup ref first). A branch
// tasks.json names that is no task branch of this plan, and a plan branch
// another plan folder's unmerged work holds, are left alone and named.
// tasks.json is deleted only once everything it records is gone: it is the
// one record of them. It holds the plan folder's lock for its whole run, so a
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
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "acp/key_lock.h"
#include "git/plan_branch.h"
#include "git/repo_queries.h"
#include "git/worktree_manager.h"
#include "git/worktree_paths.h"
#include "util/blocking.h"
#include "util/json/strict_reader.h"
#include "util/logging.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_execution_store.h"
#include "workflow/plan_guards.h"
#include "workflow/plan_start.h"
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

// What a tasks.json entry records of the place its task ran in.
struct RecordedTaskPlace {
  std::string task_id;
  std::optional<std::string> worktree_path;
  std::optional<std::string> branch;
};

// The worktrees and branches the plan folder's tasks.json records: none
// when there is no file; an error when there is one that cannot be read or
// parsed (what it records cannot be told, so it must stay).
asio::awaitable<Result<std::vector<RecordedTaskPlace>>> places_in_tasks_json(
    std::string plan_path) {
  std::optional<fs::path> file = tasks_json_path(plan_path);
  if (!file) co_return std::vector<RecordedTaskPlace>{};
  auto reading = [path = *file]() -> Result<std::optional<std::string>> {
    ProjectFileResult<std::string> text = read_project_file(tasks_json_project_file(path));
    // A link there is not the system's file: its deletion is refused below,
    // and says so.
    if (!text && (text.error().missing() || text.error().link())) {
      return std::optional<std::string>();
    }
    if (!text) return Err(std::move(text.error().reason));
    return std::optional<std::string>(std::move(*text));
  };
  Result<std::optional<std::string>> text = co_await run_blocking(std::move(reading));
  if (!text) co_return Err("could not read " + file->string() + ": " + text.error());
  std::vector<RecordedTaskPlace> places;
  if (!*text) co_return places;
  auto parsed = parse_json(std::move(**text));
  if (!parsed) co_return Err("could not parse " + file->string() + ": " + parsed.error());
  nlohmann::json root = to_json(parsed->root());
  for_each_task_entry(root, [&](const std::string& id, nlohmann::json& task) {
    RecordedTaskPlace place{id, std::nullopt, std::nullopt};
    auto text_of = [&task](const char* key) -> std::optional<std::string> {
      auto it = task.find(key);
      if (it == task.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
      }
      return it->get<std::string>();
    };
    place.worktree_path = text_of("worktree_path");
    place.branch = text_of("branch");
    if (place.worktree_path || place.branch) places.push_back(std::move(place));
  });
  co_return places;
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
  std::vector<std::pair<std::string, std::string>> worktrees = co_await std::move(gathering);
  // What the plan folder's tasks.json records besides: after a restart, the
  // worktrees and branches of a run this record knows nothing of.
  auto recording = places_in_tasks_json(plan->plan_path);
  Result<std::vector<RecordedTaskPlace>> recorded = co_await std::move(recording);
  // Only a task worktree and branch of this plan's worktree folder are the
  // system's to remove for it; any other name tasks.json holds is left
  // alone (another plan's, or the user's own).
  const std::string task_branches = "worktree/" + git::sanitize_component(plan->plan_title) + "/";
  auto of_this_plan = [&task_branches](const std::string& branch) {
    return branch.starts_with(task_branches) && branch.size() > task_branches.size();
  };
  std::set<std::string> from_tasks_json;  // worktree paths tasks.json names
  std::vector<std::string> failures;
  // Failures of what tasks.json records: the file stays while there is one.
  std::size_t tasks_json_failures = 0;
  if (!recorded) {
    failures.push_back("tasks.json: " + recorded.error() + "; left in place");
    ++tasks_json_failures;
  } else {
    for (const RecordedTaskPlace& place : *recorded) {
      if (!place.worktree_path) continue;
      if (!of_this_plan(git::task_branch_of_worktree(*place.worktree_path))) {
        log::warn(
            "[cleanup_plan_artifacts] Leaving worktree {} of task {} alone: it is no task "
            "worktree of this plan",
            *place.worktree_path, place.task_id);
        failures.push_back(place.task_id + ": worktree '" + *place.worktree_path +
                           "' is no task worktree of this plan (worktrees/" +
                           task_branches.substr(9) + "…): left as it is");
        ++tasks_json_failures;
        continue;
      }
      const bool known = std::any_of(worktrees.begin(), worktrees.end(), [&](const auto& entry) {
        return entry.second == *place.worktree_path;
      });
      if (!known) worktrees.emplace_back(place.task_id, *place.worktree_path);
      from_tasks_json.insert(*place.worktree_path);
    }
  }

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
      if (from_tasks_json.contains(worktree_path)) ++tasks_json_failures;
    }
  }

  // A branch tasks.json names that its worktree's removal did not delete.
  if (recorded) {
    for (const RecordedTaskPlace& place : *recorded) {
      if (!place.branch) continue;
      if (place.worktree_path &&
          git::task_branch_of_worktree(*place.worktree_path) == *place.branch) {
        continue;
      }
      if (!of_this_plan(*place.branch)) {
        log::warn(
            "[cleanup_plan_artifacts] Leaving branch {} of task {} alone: it is no task "
            "branch of this plan",
            *place.branch, place.task_id);
        failures.push_back(place.task_id + ": branch '" + *place.branch +
                           "' is no task branch of this plan (" + task_branches +
                           "…): left as it is");
        ++tasks_json_failures;
        continue;
      }
      git::DropStep step{"the clean-up of task " + place.task_id, owner,
                         announce_kept(event_router, plan->id, place.task_id)};
      auto deleting = git::door_delete_branch(plan->cwd, *place.branch, step);
      git::DoorResult<git::DoorReport> deleted = co_await std::move(deleting);
      if (!deleted) {
        log::warn("[cleanup_plan_artifacts] task {} branch {} cleanup failed: {}", place.task_id,
                  *place.branch, deleted.error().message);
        failures.push_back(place.task_id + ": branch '" + *place.branch +
                           "': " + deleted.error().message);
        ++tasks_json_failures;
      }
    }
  }

  // The plan branch the record names, and the one the plan's title gives
  // in the plan's repository (the record of an execution that never started
  // names none).
  std::vector<std::string> plan_branches;
  if (plan->plan_branch) plan_branches.push_back(*plan->plan_branch);
  const std::string titled = plan_branch_name(plan->plan_title);
  auto in_a_repository = git::is_git_repo(plan->cwd);
  if (!plan->plan_branch && co_await std::move(in_a_repository)) {
    auto holding = find_unmerged_holder(*plan_store, *plan);
    if (std::optional<model::PlanExecution> holder = co_await std::move(holding)) {
      log::warn("[cleanup_plan_artifacts] Leaving plan branch {}: {}", titled,
                unmerged_holder_error(*holder, *plan));
      failures.push_back("plan branch '" + titled + "': it holds the unmerged work of plan " +
                         "execution " + holder->id + " ('" + holder->plan_title +
                         "'): left as it is");
      ++tasks_json_failures;
    } else {
      plan_branches.push_back(titled);
    }
  }
  for (const std::string& branch : plan_branches) {
    auto cleaning = git::cleanup_plan_branch(plan->cwd, branch, plan->base_branch, owner,
                                             announce_kept(event_router, plan->id, ""));
    VoidResult cleaned = co_await std::move(cleaning);
    if (!cleaned) {
      log::warn("[cleanup_plan_artifacts] plan branch cleanup failed: {}", cleaned.error());
      failures.push_back("plan branch '" + branch + "': " + cleaned.error());
      if (branch == titled) ++tasks_json_failures;
    }
  }

  bool keep_tasks_json = tasks_json_failures > 0;
  if (keep_tasks_json) {
    log::warn(
        "[cleanup_plan_artifacts] Keeping tasks.json of {}: it records what could not be "
        "removed",
        plan->plan_path);
  } else {
    auto checking = owner();
    if (VoidResult still = co_await std::move(checking); !still) {
      log::warn("[cleanup_plan_artifacts] Not deleting tasks.json: {}", still.error());
      failures.push_back("tasks.json: " + still.error());
      keep_tasks_json = true;
    }
  }
  if (!keep_tasks_json) {
    auto deleting = delete_tasks_json(plan->plan_path);
    if (VoidResult deleted = co_await std::move(deleting); !deleted) {
      failures.push_back("tasks.json: " + deleted.error());
    }
  }

  if (!failures.empty()) {
    co_return Err("Cleanup partial: " + std::to_string(failures.size()) + " task(s) failed — " +
                  joined(failures, "; ") +
                  (tasks_json_failures > 0 ? "; tasks.json is kept: it records what is left" : ""));
  }
  co_return VoidResult{};
}

}  // namespace velkor::workflow
