/*
 * Works out what a plan occupies (its folder, its plan branch and its worktree folder) and
 * compares that across the store's executions to find who blocks a start, who has taken a plan
 * over and whose work is still unmerged. Most checks go through plan_footprint, which uses the
 * recorded branch, or start_footprint, which fills in the branch a start would use. The searches
 * read copies from the store, so an answer describes the moment of the copy. The rest ties these
 * answers to the folder locks and to git work: releasing a hold, checking ownership and reporting
 * work that was kept.
 */
#include "workflow/plan_guards.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "git/checkout_merge.h"
#include "git/repo_queries.h"
#include "git/worktree_paths.h"
#include "util/logging.h"
#include "util/utf8.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_execution_store.h"
#include "workflow/plan_start.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace fs = std::filesystem;

// A branch passed in wins over the recorded one. When no tasks.json path can be derived,
// folder_key stays empty, and an empty key matches no other plan.
PlanFootprint plan_footprint(const model::PlanExecution& plan,
                             std::optional<std::string> plan_branch) {
  PlanFootprint footprint;
  std::optional<fs::path> file = tasks_json_path(plan.plan_path);
  if (file) {
    // A bare "tasks.json" has an empty parent and means the current folder, so "." stands in for
    // it; "plans/a/tasks.json" gives "plans/a".
    footprint.folder_key =
        merge_lock_key(file->parent_path().empty() ? fs::path(".") : file->parent_path());
  }
  footprint.repo_key = merge_lock_key(plan.cwd);
  footprint.plan_branch = plan_branch ? std::move(plan_branch) : plan.plan_branch;
  footprint.worktree_folder = git::sanitize_component(plan.plan_title);
  return footprint;
}

namespace {

// Two plans without a branch do not match, and equal branch names count only within one
// repository.
bool same_plan_branch(const PlanFootprint& a, const PlanFootprint& b) {
  return a.plan_branch && b.plan_branch && *a.plan_branch == *b.plan_branch &&
         a.repo_key == b.repo_key;
}

bool same_worktree_folder(const PlanFootprint& a, const PlanFootprint& b) {
  return !a.worktree_folder.empty() && a.worktree_folder == b.worktree_folder &&
         a.repo_key == b.repo_key;
}

}  // namespace

// An equal folder is enough by itself; branch and worktree names also need the same repository.
bool footprints_overlap(const PlanFootprint& a, const PlanFootprint& b) {
  if (!a.folder_key.empty() && a.folder_key == b.folder_key) return true;
  return same_plan_branch(a, b) || same_worktree_folder(a, b);
}

// Returns the first match in registration order. Only Running plans count, so a Paused or Stopped
// one does not block. The footprint and id are taken by value because they are used after the
// wait; the store must outlive the call.
boost::asio::awaitable<std::optional<model::PlanExecution>> find_running_over(
    PlanExecutionStore& store, PlanFootprint footprint, std::string except_id) {
  auto listing = store.get_all_plans();
  std::vector<model::PlanExecution> plans = co_await std::move(listing);
  for (model::PlanExecution& plan : plans) {
    if (plan.id == except_id || plan.status != model::ExecutionStatus::Running) continue;
    if (footprints_overlap(footprint, plan_footprint(plan))) co_return std::move(plan);
  }
  co_return std::nullopt;
}

std::string still_running_error(std::string_view plan_execution_id) {
  return "Plan execution " + std::string(plan_execution_id) +
         " is still running: pause or stop it first";
}

// A plan may have no branch recorded yet, so the name its title leads to is used instead. Without
// this, two unrecorded plans of one title would not be seen to share a branch.
PlanFootprint start_footprint(const model::PlanExecution& plan) {
  if (plan.plan_branch) return plan_footprint(plan);
  return plan_footprint(plan, plan_branch_name(plan.plan_title));
}

boost::asio::awaitable<std::optional<model::PlanExecution>> find_running_over_start(
    PlanExecutionStore& store, model::PlanExecution plan) {
  const PlanFootprint wanted = start_footprint(plan);
  auto listing = store.get_all_plans();
  std::vector<model::PlanExecution> plans = co_await std::move(listing);
  for (model::PlanExecution& other : plans) {
    // Both sides are compared by start_footprint, so a Running plan whose branch is not recorded
    // yet still blocks a start onto that branch.
    if (other.id == plan.id || other.status != model::ExecutionStatus::Running) continue;
    if (footprints_overlap(wanted, start_footprint(other))) co_return std::move(other);
  }
  co_return std::nullopt;
}

// Expects two plans that overlap, as find_running_over_start returns them: the worktree folder is
// named simply because folder and branch did not match.
std::string start_refusal_error(const model::PlanExecution& running,
                                const model::PlanExecution& starting) {
  const PlanFootprint wanted = start_footprint(starting);
  const PlanFootprint theirs = start_footprint(running);
  if (!wanted.folder_key.empty() && wanted.folder_key == theirs.folder_key) {
    return still_running_error(running.id);
  }
  std::string what;
  if (same_plan_branch(wanted, theirs)) {
    what = "the plan branch " + *wanted.plan_branch;
  } else {
    what = "the worktree folder worktrees/" + wanted.worktree_folder;
  }
  return "Plan execution " + running.id + " ('" + running.plan_title + "') is running on " + what +
         " in this repository: pause or stop it first, or give this plan's folder another name";
}

// Walks the accepted starts and keeps the last overlapping one after `plan`. With overlapping
// starts A, B, C, asking for A or B gives C, and asking for C gives none.
boost::asio::awaitable<std::optional<model::PlanExecution>> find_newer_owner(
    PlanExecutionStore& store, model::PlanExecution plan) {
  const PlanFootprint mine = plan_footprint(plan);
  auto listing = store.get_started_plans();
  std::vector<model::PlanExecution> started = co_await std::move(listing);
  // A plan that never started comes before every start.
  bool after = std::none_of(started.begin(), started.end(),
                            [&](const model::PlanExecution& p) { return p.id == plan.id; });
  std::optional<model::PlanExecution> owner;
  for (model::PlanExecution& other : started) {
    if (other.id == plan.id) {
      after = true;
      continue;
    }
    if (after && footprints_overlap(mine, plan_footprint(other))) owner = std::move(other);
  }
  co_return owner;
}

acp::KeyLocks& plan_folder_locks() {
  // A function static is built once even under concurrent first calls, so all callers share one
  // table; separate tables would hand out different mutexes for the same key.
  static acp::KeyLocks locks =
      acp::make_shared_locked<std::map<std::string, std::shared_ptr<AsyncMutex>>>();
  return locks;
}

// Uses start_footprint so that the branch is locked even before it is recorded on the plan.
Result<PlanFolderHold> hold_folder_of(const model::PlanExecution& plan) {
  const PlanFootprint footprint = start_footprint(plan);
  return hold_plan_footprint(footprint.folder_key, footprint.repo_key, footprint.plan_branch,
                             footprint.worktree_folder);
}

// May be called repeatedly: without a hold it returns at once. The hold stays while tasks are
// still completing, even if the status has already changed.
boost::asio::awaitable<void> release_folder_once_ended(WorkflowOrchestrator& orchestrator,
                                                       std::string plan_execution_id) {
  if (!orchestrator.plan_folder_holds->holds(plan_execution_id)) co_return;
  if (orchestrator.has_completing_tasks(plan_execution_id)) co_return;
  auto getting = orchestrator.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  // A plan missing from the store, or in a status other than Running, lets the hold go.
  if (plan && plan->status == model::ExecutionStatus::Running) co_return;
  orchestrator.plan_folder_holds->drop(plan_execution_id);
}

std::string no_longer_owner_text(const model::PlanExecution& plan,
                                 const model::PlanExecution& owner) {
  return "Plan execution " + plan.id +
         " no longer owns its plan branch, worktrees and tasks.json: plan execution " + owner.id +
         " ('" + owner.plan_title + "') took them over";
}

// Looks for another plan folder's execution whose work still sits on the branch this plan would
// use. With several, the one registered last is returned.
boost::asio::awaitable<std::optional<model::PlanExecution>> find_unmerged_holder(
    PlanExecutionStore& store, model::PlanExecution plan) {
  const PlanFootprint wanted = start_footprint(plan);
  if (!wanted.plan_branch) co_return std::nullopt;
  auto listing = store.get_all_plans();
  std::vector<model::PlanExecution> plans = co_await std::move(listing);
  std::optional<model::PlanExecution> holder;
  for (model::PlanExecution& other : plans) {
    if (other.id == plan.id || other.status == model::ExecutionStatus::Initializing) continue;
    // Only a recorded branch counts here, not one derived from the title.
    const PlanFootprint theirs = plan_footprint(other);
    if (!same_plan_branch(wanted, theirs)) continue;
    // Executions of the same plan folder share the branch by design of this check and do not block
    // each other.
    if (!wanted.folder_key.empty() && wanted.folder_key == theirs.folder_key) continue;
    // Work that its merge target holds is merged, and a branch that is gone
    // holds nothing.
    const std::string branch = "refs/heads/" + *theirs.plan_branch;
    auto resolving = git::resolve_ref(other.cwd, branch);
    if (!co_await std::move(resolving)) continue;
    // Without a base branch there is nothing to compare with, so an existing branch counts as
    // unmerged. The full refs/heads/ names keep a tag of the same name from being picked.
    if (other.base_branch) {
      auto checking = git::is_ancestor(other.cwd, branch, "refs/heads/" + *other.base_branch);
      if (co_await std::move(checking)) continue;
    }
    holder = std::move(other);
  }
  co_return holder;
}

std::string unmerged_holder_error(const model::PlanExecution& holder,
                                  const model::PlanExecution& starting) {
  // Needs a plan branch on `starting`; find_unmerged_holder returns a holder only when there is
  // one.
  const std::string branch = *start_footprint(starting).plan_branch;
  return "The plan branch " + branch + " holds the unmerged work of plan execution " + holder.id +
         " ('" + holder.plan_title +
         "'): merge it, open a pull request for it or clean it up first, or give this plan's "
         "folder another name";
}

namespace {

boost::asio::awaitable<VoidResult> check_still_owner(std::shared_ptr<PlanExecutionStore> store,
                                                     model::PlanExecution plan) {
  auto owning = find_newer_owner(*store, plan);
  if (std::optional<model::PlanExecution> owner = co_await std::move(owning)) {
    co_return Err(no_longer_owner_text(plan, *owner));
  }
  co_return VoidResult{};
}

}  // namespace

// The store is read each time the check runs, so a start accepted after the check was made is
// noticed. The captures are passed by value into a separate coroutine, whose frame owns them, so a
// pending check does not depend on the closure staying alive.
git::DropCheck owner_drop_check(std::shared_ptr<PlanExecutionStore> store,
                                model::PlanExecution plan) {
  return
      [store = std::move(store), plan = std::move(plan)] { return check_still_owner(store, plan); };
}

// With a null router the notice does nothing.
git::KeptNotice announce_kept(std::shared_ptr<EventRouter> router, std::string plan_execution_id,
                              std::string task_id) {
  return [router = std::move(router), plan = std::move(plan_execution_id),
          task = std::move(task_id)](const git::KeptWork& kept) {
    if (router)
      router->emit(
          WorkflowEvent{WorkflowEvent::TaskWorkKept{plan, task, kept.branch, kept.backup_ref}});
  };
}

// A git failure or a busy checkout becomes an error. If nothing was backed out, the place found is
// returned; after a back-out the result is a success with no place.
boost::asio::awaitable<Result<std::optional<git::CheckoutPlace>>> clear_left_merge(
    std::shared_ptr<EventRouter> router, std::string cwd, std::optional<std::string> branch) {
  auto clearing = git::back_out_left_merge(cwd, std::move(branch));
  Result<git::CheckoutMergeState> state = co_await std::move(clearing);
  if (!state) co_return Err(state.error());
  if (state->busy) co_return Err(*state->busy);
  if (!state->backed_out) co_return std::move(state->place);
  const git::LeftMerge& left = *state->backed_out;
  std::string users;
  // Paths are joined as "a.txt, b.txt"; file names may hold bytes that are not UTF-8, hence the
  // conversion before they reach the log.
  for (const std::string& path : left.users)
    users += (users.empty() ? "" : ", ") + lossy_utf8(path);
  for (const git::KeptWork& kept : left.report.kept) {
    log::warn(
        "[Plan Execution] What the unfinished merge of task {} had done in {} is kept as {}{}",
        left.record.task_id, cwd, kept.backup_ref,
        !users.empty() ? " (with the user's own changes to " + users + ")"
        : left.whole   ? " (it may hold the user's own changes too)"
                       : "");
    if (router) {
      // The ids come from the merge's own record, so the event goes to the execution that left the
      // merge, which may not be the caller's. The warning is logged even without a router.
      router->emit(WorkflowEvent{WorkflowEvent::TaskWorkKept{
          left.record.plan_execution_id, left.record.task_id, kept.branch, kept.backup_ref}});
    }
  }
  co_return std::optional<git::CheckoutPlace>();
}

}  // namespace velkor::workflow
