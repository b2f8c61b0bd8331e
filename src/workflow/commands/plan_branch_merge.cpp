#include "workflow/commands/plan_branch_merge.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "app/command_registry.h"
#include "app/op_command.h"
#include "app/services.h"
#include "proto/messages.h"
#include "util/join.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/utf8.h"
#include "workflow/git_args.h"
#include "workflow/git_cmd.h"
#include "workflow/plan_branch.h"
#include "workflow/ref_names.h"
#include "workflow/repo_queries.h"
#include "workflow/tasks_json.h"
#include "workflow/worktree_merge.h"

namespace velkor::workflow {

namespace fs = std::filesystem;

namespace {

const log::Logger& merge_log() {
  static const log::Logger logger = log::logger("Plan Merge");
  return logger;
}

// Back to the branch (or detached commit) the checkout was on.
boost::asio::awaitable<void> return_to(const fs::path& cwd, const std::optional<std::string>& to) {
  if (!to) co_return;
  auto current = co_await get_current_branch(cwd);
  if (current && *current == *to) co_return;
  auto args = in_dir(cwd, {"checkout", *to, "--"});
  auto run = co_await run_git(std::move(args));
  if (!run) {
    merge_log().warn("Could not return to {}: {}", *to, start_error_text(run.error()));
  } else if (!run->status.success()) {
    merge_log().warn("Could not return to {}: {}", *to, trimmed_git_text(run->err));
  }
}

}  // namespace

boost::asio::awaitable<Result<std::string>> merge_plan_branches_impl(
    std::string cwd, std::string plan_branch, std::string base_branch,
    std::optional<std::string> plan_folder) {
  if (auto ok = refuse_nul(cwd, "cwd"); !ok) co_return Err(ok.error());
  if (plan_folder) {
    if (auto ok = refuse_nul(*plan_folder, "planFolder"); !ok) co_return Err(ok.error());
  }
  for (const std::string* ref : {&plan_branch, &base_branch}) {
    auto valid = co_await check_branch_name(cwd, *ref);
    if (!valid) co_return Err(valid.error());
  }
  const fs::path repo = cwd;
  std::optional<std::string> before;
  if (auto current = co_await get_current_branch(repo)) before = std::move(*current);

  MergeResult merged = co_await merge_plan_to_base(repo, plan_branch, base_branch);
  if (const auto* conflicts = merged.as_conflicts()) {
    const std::string listed = join(conflicts->paths, ", ");
    co_await abort_merge(repo);
    co_await return_to(repo, before);
    co_return Err("Merge conflicts in: " + listed + ". Create a PR instead.");
  }
  if (const auto* failed = merged.as_failed()) {
    co_await return_to(repo, before);
    co_return Err(failed->message);
  }

  // Publish, when there is an origin to publish to.
  std::optional<std::string> push_error;
  auto remote_args = in_dir(repo, {"remote", "get-url", "origin"});
  auto remote = co_await run_git(std::move(remote_args));
  if (remote && remote->status.success()) {
    auto pushed = co_await push_and_restore(repo, base_branch);
    if (!pushed) {
      merge_log().warn("push to origin failed (local merge already applied): {}", pushed.error());
      push_error = pushed.error();
    }
  } else {
    merge_log().info("No remote named origin: {} stays local", base_branch);
  }

  auto cleaned = co_await cleanup_plan_branch(repo, plan_branch, base_branch);
  if (!cleaned) merge_log().warn("plan branch cleanup failed: {}", cleaned.error());

  if (plan_folder) {
    co_await persist_plan_status(lossy_utf8((fs::path(*plan_folder) / "plan.md").native()),
                                 "merged");
  }
  if (push_error) co_return Err("Local merge succeeded but push failed: " + *push_error);
  co_return std::string("Merged successfully");
}

}  // namespace velkor::workflow

namespace velkor::app {

boost::asio::awaitable<Result<std::string>> handle(const Services&,
                                                   proto::ops::MergePlanBranches op) {
  auto merging =
      workflow::merge_plan_branches_impl(std::move(op.cwd), std::move(op.plan_branch),
                                         std::move(op.base_branch), std::move(op.plan_folder));
  Result<std::string> merged = co_await std::move(merging);
  co_return merged;
}

}  // namespace velkor::app

namespace velkor::workflow {

void register_plan_branch_merge_command(app::CommandRegistry& registry) {
  app::add_op<proto::ops::MergePlanBranches>(registry);
}

}  // namespace velkor::workflow
