#include "workflow/commands/plan_branch_merge.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "acp/key_lock.h"
#include "base/command_registry.h"
#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/plan_branch.h"
#include "git/ref_names.h"
#include "git/repo_queries.h"
#include "git/work_door.h"
#include "git/worktree_merge.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "proto/messages.h"
#include "util/component_logger.h"
#include "util/join.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/utf8.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_guards.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace fs = std::filesystem;

namespace {

constexpr auto& merge_log = log::component_logger<"Plan Merge">;

// Back to the branch (or detached commit) the checkout was on when the
// command began; a branch that no longer exists (the deleted plan branch)
// leaves the checkout where it is, and so does a checkout that fails (what
// it wrote is put back).
boost::asio::awaitable<void> return_to(const fs::path& cwd, const std::optional<std::string>& to) {
  if (!to) co_return;
  auto current = co_await git::get_current_branch(cwd);
  if (current && *current == *to) co_return;
  auto exists = co_await git::resolve_ref(cwd, *to);
  if (!exists) {
    merge_log().info("{} no longer exists; staying on the base branch", *to);
    co_return;
  }
  auto switching = git::switch_checkout(cwd, *to);
  git::CheckoutSwitch switched = co_await std::move(switching);
  const auto& run = switched.run;
  if (!run) {
    merge_log().warn("Could not return to {}: {}", *to, git::start_error_text(run.error()));
  } else if (!run->status.success()) {
    merge_log().warn("Could not return to {}: {}{}", *to,
                     git::trimmed_git_text(git::failure_words(*run)), switched.left_text());
  }
}

// The local steps, under the repository's merge lock: the squash, then on
// success the plan branch deleted, the checkout returned and the status
// recorded. Whether there is an origin to publish to, or the error. origin
// was fetched before the lock was taken.
boost::asio::awaitable<Result<bool>> merge_locally(const fs::path& repo,
                                                   const std::string& plan_branch,
                                                   const std::string& base_branch,
                                                   const std::optional<std::string>& plan_folder) {
  // Recorded before anything is switched, and returned to by name: the
  // checkout's history (`checkout -`) is not the command's to trust.
  std::optional<std::string> before;
  if (auto current = co_await git::get_current_branch(repo)) before = std::move(*current);

  git::MergeResult merged = co_await git::squash_plan_into_base(repo, plan_branch, base_branch);
  if (const auto* conflicts = merged.as_conflicts()) {
    const std::string listed = join(conflicts->paths, ", ");
    co_await git::abort_merge(repo);
    co_await return_to(repo, before);
    co_return Err("Merge conflicts in: " + listed + ". Create a PR instead.");
  }
  if (const auto* failed = merged.as_failed()) {
    co_await return_to(repo, before);
    co_return Err(failed->message);
  }

  auto remote_args = git::in_dir(repo, {"remote", "get-url", "origin"});
  auto remote = co_await git::run_git(std::move(remote_args), git::local_git());
  const bool has_origin = remote && remote->status.success();

  auto cleaned = co_await git::cleanup_plan_branch(repo, plan_branch, base_branch);
  if (!cleaned) merge_log().warn("plan branch cleanup failed: {}", cleaned.error());
  co_await return_to(repo, before);
  if (plan_folder) {
    co_await persist_plan_status(lossy_utf8((fs::path(*plan_folder) / "plan.md").native()),
                                 "merged");
  }
  co_return has_origin;
}

// The refusal while an execution over this plan branch (or the plan
// folder) runs: its task merges would go on into a branch the squash
// deletes.
boost::asio::awaitable<std::optional<std::string>> running_over_branch(
    PlanExecutionStore& store, const fs::path& repo, const std::string& plan_branch,
    const std::optional<std::string>& plan_folder) {
  PlanFootprint footprint;
  footprint.repo_key = merge_lock_key(repo);
  footprint.plan_branch = plan_branch;
  if (plan_folder) footprint.folder_key = merge_lock_key(*plan_folder);
  // Another process that runs the plan folder, or a plan on this branch,
  // merges into it.
  Result<PlanFolderHold> hold = hold_plan_footprint(footprint.folder_key, footprint.repo_key,
                                                    footprint.plan_branch, std::string());
  if (!hold) co_return hold.error();
  auto finding = find_running_over(store, std::move(footprint), std::string());
  std::optional<model::PlanExecution> running = co_await std::move(finding);
  if (!running) co_return std::nullopt;
  co_return still_running_error(running->id);
}

boost::asio::awaitable<bool> plan_branch_exists(const fs::path& repo,
                                                const std::string& plan_branch) {
  auto resolving = git::resolve_ref(repo, "refs/heads/" + plan_branch);
  co_return (co_await std::move(resolving)).has_value();
}

}  // namespace

boost::asio::awaitable<Result<std::string>> merge_plan_branches_impl(
    WorkflowOrchestrator& orchestrator, std::string cwd, std::string plan_branch,
    std::string base_branch, std::optional<std::string> plan_folder) {
  if (auto ok = refuse_nul(cwd, "cwd"); !ok) co_return Err(ok.error());
  if (plan_folder) {
    if (auto ok = refuse_nul(*plan_folder, "planFolder"); !ok) co_return Err(ok.error());
  }
  for (const std::string* ref : {&plan_branch, &base_branch}) {
    auto valid = co_await git::check_branch_name(cwd, *ref);
    if (!valid) co_return Err(valid.error());
  }
  const fs::path repo = cwd;

  auto checking = running_over_branch(*orchestrator.plan_store, repo, plan_branch, plan_folder);
  if (std::optional<std::string> refusal = co_await std::move(checking)) co_return Err(*refusal);
  auto probing = plan_branch_exists(repo, plan_branch);
  const bool present_at_start = co_await std::move(probing);

  // origin is fetched before the lock is taken: no local merge of this
  // checkout waits on the network. A failed fetch leaves the squash to the
  // local base.
  auto fetching = git::fetch_origin(repo);
  if (VoidResult fetched = co_await std::move(fetching); !fetched) {
    merge_log().warn("{}; squashing onto the local {}", fetched.error(), base_branch);
  }

  Result<bool> local;
  {
    // One merge at a time per checkout, with the plan engine's own merges.
    acp::KeyLock lock(orchestrator.merge_locks, merge_lock_key(repo));
    co_await lock.acquire();
    if (!lock.held()) co_return Err("The merge of " + plan_branch + " was cancelled");
    auto rechecking = running_over_branch(*orchestrator.plan_store, repo, plan_branch, plan_folder);
    if (std::optional<std::string> refusal = co_await std::move(rechecking)) {
      co_return Err(*refusal);
    }
    // A merge that ran while this one waited for the lock has squashed and
    // deleted the plan branch.
    auto probing_again = plan_branch_exists(repo, plan_branch);
    if (present_at_start && !co_await std::move(probing_again)) {
      co_return Err(plan_branch + " was already merged");
    }
    auto merging = merge_locally(repo, plan_branch, base_branch, plan_folder);
    local = co_await std::move(merging);
  }
  if (!local) co_return Err(local.error());

  // Publish, when there is an origin to publish to; the network wait holds
  // no lock.
  if (!*local) {
    merge_log().info("No remote named origin: {} stays local", base_branch);
    co_return std::string("Merged successfully");
  }
  auto pushing = git::push_branch_to_origin(repo, base_branch);
  VoidResult pushed = co_await std::move(pushing);
  if (!pushed) {
    merge_log().warn("push to origin failed (local merge already applied): {}", pushed.error());
    co_return Err("Local merge succeeded but push failed: " + pushed.error());
  }
  co_return std::string("Merged successfully");
}

}  // namespace velkor::workflow

namespace velkor::handler {

boost::asio::awaitable<Result<std::string>> handle(WorkflowEngine engine,
                                                   proto::ops::MergePlanBranches op) {
  return workflow::merge_plan_branches_impl(engine.orchestrator, std::move(op.cwd),
                                            std::move(op.plan_branch), std::move(op.base_branch),
                                            std::move(op.plan_folder));
}

}  // namespace velkor::handler

namespace velkor::workflow {

void register_plan_branch_merge_command(base::CommandRegistry& registry) {
  handler::add_op<proto::ops::MergePlanBranches>(registry);
}

}  // namespace velkor::workflow
