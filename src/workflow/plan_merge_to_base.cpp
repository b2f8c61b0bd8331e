#include "workflow/plan_merge_to_base.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "acp/key_lock.h"
#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/plan_branch.h"
#include "git/repo_queries.h"
#include "git/work_door.h"
#include "git/worktree_merge.h"
#include "util/component_logger.h"
#include "util/join.h"
#include "util/logging.h"
#include "util/utf8.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_guards.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace fs = std::filesystem;

namespace {

constexpr auto& merge_log = log::component_logger<"Plan Merge">;

// Where the checkout stood before the merge: a branch, or a detached commit.
struct Position {
  std::string name;
  bool detached = false;
};

boost::asio::awaitable<Result<Position>> current_position(const fs::path& cwd) {
  auto branch_args = git::in_dir(cwd, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  auto branch = co_await git::run_git(std::move(branch_args), git::local_git());
  if (!branch)
    co_return Err("Failed to run git symbolic-ref: " + git::start_error_text(branch.error()));
  if (branch->status.success()) co_return Position{git::trimmed_git_text(branch->out), false};
  auto head_args = git::in_dir(cwd, {"rev-parse", "--verify", "HEAD"});
  auto head = co_await git::run_git(std::move(head_args), git::local_git());
  if (!head) co_return Err("Failed to get HEAD sha: " + git::start_error_text(head.error()));
  if (!head->status.success()) {
    co_return Err("Could not determine current branch: " + git::trimmed_git_text(head->err));
  }
  co_return Position{git::trimmed_git_text(head->out), true};
}

// Staged changes are the user's own work; a merge would sweep them into the
// plan's commit or throw them away.
boost::asio::awaitable<VoidResult> refuse_staged_changes(const fs::path& cwd,
                                                         const std::string& plan,
                                                         const std::string& base) {
  auto args = git::in_dir(cwd, {"diff", "--no-ext-diff", "--cached", "--quiet"});
  auto run = co_await git::run_git(std::move(args), git::local_git());
  if (!run) co_return Err("git diff --cached failed: " + git::start_error_text(run.error()));
  if (run->status.code == 1) {
    co_return Err("The index of " + lossy_utf8(cwd.native()) +
                  " holds staged changes; commit or unstage them before merging " + plan +
                  " into " + base);
  }
  if (!run->status.success())
    co_return Err("git diff --cached failed: " + git::git_text(git::failure_words(*run)));
  co_return VoidResult{};
}

// Whether the base branch (checked out in `cwd`) now holds the plan
// branch's work: the plan branch is contained in it, or HEAD is a new squash
// commit (neither the base's tip before the merge nor origin's, which the
// merge fast-forwarded to) carrying the squash message.
boost::asio::awaitable<bool> base_holds_plan(const fs::path& cwd, const std::string& plan,
                                             const std::string& base,
                                             const std::optional<std::string>& base_before) {
  if (co_await git::is_ancestor(cwd, "refs/heads/" + plan, "HEAD")) co_return true;
  auto head = co_await git::resolve_ref(cwd, "HEAD");
  if (!head) co_return false;
  if (base_before && *head == *base_before) co_return false;
  auto remote = co_await git::resolve_ref(cwd, "refs/remotes/origin/" + base);
  if (remote && *head == *remote) co_return false;
  auto args = git::in_dir(cwd, {"log", "-1", "--format=%s", "HEAD"});
  auto subject = co_await git::run_git(std::move(args), git::local_git());
  if (!subject || !subject->status.success()) co_return false;
  const std::string name = plan.starts_with("plan/") ? plan.substr(5) : plan;
  co_return git::trimmed_git_text(subject->out) ==
      "feat: implement " + name + " (squashed from plan branch)";
}

// The refusal while this plan, or another execution over its folder or its
// plan branch, is running: its task merges would go on under the squash.
boost::asio::awaitable<std::optional<std::string>> running_over_plan(
    WorkflowOrchestrator& orchestrator, const model::PlanExecution& plan) {
  if (plan.status == model::ExecutionStatus::Running) co_return still_running_error(plan.id);
  // Another process that runs the plan folder merges into this branch.
  if (Result<PlanFolderHold> hold = hold_folder_of(plan); !hold) co_return hold.error();
  auto finding = find_running_over(*orchestrator.plan_store, plan_footprint(plan), plan.id);
  std::optional<model::PlanExecution> other = co_await std::move(finding);
  if (other) co_return still_running_error(other->id);
  co_return std::nullopt;
}

// Checks out the recorded position again. A branch that no longer exists
// (the deleted plan branch) leaves the checkout where it is, and so does a
// checkout that fails (what it wrote is put back).
boost::asio::awaitable<void> restore_position(const fs::path& cwd, const Position& position) {
  if (!position.detached) {
    auto current = co_await current_position(cwd);
    if (current && !current->detached && current->name == position.name) co_return;
    if (!co_await git::resolve_ref(cwd, "refs/heads/" + position.name)) {
      merge_log().info("Branch {} no longer exists; staying on the base branch", position.name);
      co_return;
    }
  }
  auto switching = git::switch_checkout(cwd, position.name, position.detached);
  git::CheckoutSwitch switched = co_await std::move(switching);
  const auto& run = switched.run;
  if (!run) {
    merge_log().warn("Could not return to {}: {}", position.name,
                     git::start_error_text(run.error()));
  } else if (!run->status.success()) {
    merge_log().warn("Could not return to {}: {}{}", position.name,
                     git::trimmed_git_text(git::failure_words(*run)), switched.left_text());
  } else {
    merge_log().info("Returned to {}", position.name);
  }
}

// The plan and the two branches a squash joins, as read before the merge.
struct PlanSquash {
  std::string execution_id;
  model::PlanExecution plan;
  fs::path cwd;
  std::string plan_branch;
  std::string base_branch;
};

// Where the checkout and the base branch stood before the squash.
struct SquashStart {
  Position before;
  std::optional<std::string> base_before;
};

// Reads the plan, checks both branch names and refuses while anything runs
// over the plan.
boost::asio::awaitable<Result<PlanSquash>> load_plan_squash(WorkflowOrchestrator& orchestrator,
                                                            std::string plan_execution_id) {
  auto getting = orchestrator.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  if (!plan) co_return Err("Plan not found");
  if (!plan->plan_branch) co_return Err("No plan branch (not a git repo?)");
  if (!plan->base_branch) co_return Err("No base branch recorded");
  PlanSquash squash{plan_execution_id, *plan, plan->cwd, *plan->plan_branch, *plan->base_branch};

  for (const std::string* ref : {&squash.plan_branch, &squash.base_branch}) {
    auto valid = co_await git::check_ref_name(plan->cwd, *ref);
    if (!valid) co_return Err(valid.error());
  }

  auto checking = running_over_plan(orchestrator, *plan);
  if (std::optional<std::string> running = co_await std::move(checking)) co_return Err(*running);
  co_return squash;
}

// Look again under the lock: an execution may have started meanwhile, and
// task merges run only while their plan is Running.
boost::asio::awaitable<VoidResult> recheck_plan_under_lock(WorkflowOrchestrator& orchestrator,
                                                           const std::string& plan_execution_id) {
  auto rereading = orchestrator.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> current = co_await std::move(rereading);
  if (!current) co_return Err("Plan not found");
  auto rechecking = running_over_plan(orchestrator, *current);
  if (std::optional<std::string> running = co_await std::move(rechecking)) {
    co_return Err(*running);
  }
  co_return VoidResult{};
}

boost::asio::awaitable<Result<SquashStart>> record_squash_start(const PlanSquash& squash) {
  const fs::path& cwd = squash.cwd;
  auto staged = co_await refuse_staged_changes(cwd, squash.plan_branch, squash.base_branch);
  if (!staged) co_return Err(staged.error());
  auto recorded = co_await current_position(cwd);
  if (!recorded) co_return Err(recorded.error());
  const Position before = *recorded;
  const std::optional<std::string> base_before =
      co_await git::resolve_ref(cwd, "refs/heads/" + squash.base_branch);
  co_return SquashStart{before, base_before};
}

// Cleans up the plan branch, records the merge, returns the checkout, then
// releases the merge lock before the push.
boost::asio::awaitable<Result<std::string>> finish_merged_squash(
    WorkflowOrchestrator& orchestrator, const PlanSquash& squash, const SquashStart& start,
    std::optional<acp::KeyLock>& lock) {
  const fs::path& cwd = squash.cwd;
  const std::string& plan_branch = squash.plan_branch;
  const std::string& base_branch = squash.base_branch;
  if (co_await base_holds_plan(cwd, plan_branch, base_branch, start.base_before)) {
    auto cleaned = co_await git::cleanup_plan_branch(cwd, plan_branch, base_branch);
    if (!cleaned) {
      merge_log().warn("plan branch cleanup failed (merge already applied): {}", cleaned.error());
    }
  } else {
    merge_log().warn("plan branch {} kept: {} does not hold its work (the squash made no commit)",
                     plan_branch, base_branch);
  }
  co_await persist_plan_status(squash.plan.plan_path, "merged");
  orchestrator.event_router->emit(
      WorkflowEvent::PlanMergedToBase{squash.execution_id, plan_branch, base_branch});
  co_await restore_position(cwd, start.before);
  // The push names the base branch's ref, so it needs neither the checkout
  // nor the lock.
  lock.reset();
  auto pushing = git::push_branch_to_origin(cwd, base_branch);
  VoidResult pushed = co_await std::move(pushing);
  if (!pushed) {
    merge_log().warn("push to origin failed (local merge already applied): {}", pushed.error());
    orchestrator.event_router->emit(WorkflowEvent::PlanPushRejected{
        squash.execution_id, "Local merge succeeded but push failed: " + pushed.error()});
  }
  co_return std::string("Merged successfully");
}

boost::asio::awaitable<Result<std::string>> finish_conflicted_squash(
    WorkflowOrchestrator& orchestrator, const PlanSquash& squash, const SquashStart& start,
    const git::MergeResult::Conflicts& conflicts) {
  const std::string listed = join(conflicts.paths, ", ");
  co_await git::abort_merge(squash.cwd);
  co_await restore_position(squash.cwd, start.before);
  orchestrator.event_router->emit(WorkflowEvent::PlanMergeConflict{
      squash.execution_id, squash.plan_branch, squash.base_branch, listed});
  co_return Err("Merge conflicts in: " + listed + ". Create a PR instead.");
}

}  // namespace

boost::asio::awaitable<Result<std::string>> merge_plan_to_base_action(
    WorkflowOrchestrator& orchestrator, std::string plan_execution_id) {
  auto loading = load_plan_squash(orchestrator, plan_execution_id);
  Result<PlanSquash> loaded = co_await std::move(loading);
  if (!loaded) co_return Err(loaded.error());
  const PlanSquash& squash = *loaded;
  const fs::path& cwd = squash.cwd;

  // The network step comes first and outside the merge lock: an origin
  // that is slow or never answers must not hold up the task merges of this
  // repository. The squash then starts from what this fetch brought.
  auto fetching = git::fetch_origin(cwd);
  if (VoidResult fetched = co_await std::move(fetching); !fetched) {
    merge_log().warn("{}; squashing onto the local {}", fetched.error(), squash.base_branch);
  }

  std::optional<acp::KeyLock> lock;
  lock.emplace(orchestrator.merge_locks, merge_lock_key(cwd));
  co_await lock->acquire();
  if (!lock->held()) co_return Err("The merge of " + squash.plan_branch + " was cancelled");

  auto rechecking = recheck_plan_under_lock(orchestrator, plan_execution_id);
  if (VoidResult idle = co_await std::move(rechecking); !idle) co_return Err(idle.error());
  auto recording = record_squash_start(squash);
  Result<SquashStart> start = co_await std::move(recording);
  if (!start) co_return Err(start.error());

  git::MergeResult result =
      co_await git::squash_plan_into_base(cwd, squash.plan_branch, squash.base_branch);
  if (result.is_merged()) {
    auto finishing = finish_merged_squash(orchestrator, squash, *start, lock);
    co_return co_await std::move(finishing);
  }
  if (const auto* conflicts = result.as_conflicts()) {
    auto finishing = finish_conflicted_squash(orchestrator, squash, *start, *conflicts);
    co_return co_await std::move(finishing);
  }

  const auto* failed = result.as_failed();
  const std::string error = failed ? failed->message : git::describe(result);
  merge_log().error("Error: {}", error);
  co_await restore_position(cwd, start->before);
  co_return Err(error);
}

}  // namespace velkor::workflow
