#include "git/plan_branch.h"

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/git_texts.h"
#include "git/recovery_files.h"
#include "git/ref_names.h"
#include "git/repo_queries.h"
#include "git/work_door.h"
#include "util/blocking.h"
#include "util/logging.h"
#include "util/utf8.h"

namespace velkor::git {

namespace fs = std::filesystem;

namespace {

std::string refspec(const std::string& branch) {
  return "refs/heads/" + branch + ":refs/heads/" + branch;
}

// Whether the local branch `name` exists: 1 from rev-parse means absent;
// anything else that is not success is an error, never read as absent.
boost::asio::awaitable<Result<bool>> local_branch_exists(const fs::path& repo,
                                                         const std::string& name) {
  auto args = in_dir(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name});
  auto run = co_await run_git(std::move(args), local_git());
  if (!run) co_return Err("Failed to run git rev-parse: " + start_error_text(run.error()));
  if (run->status.success()) co_return true;
  if (run->status.code == 1 && trimmed_git_text(run->err).empty()) co_return false;
  co_return Err("git rev-parse refs/heads/" + name +
                " failed: " + trimmed_git_text(failure_words(*run)));
}

boost::asio::awaitable<bool> has_origin(const fs::path& repo) {
  auto args = in_dir(repo, {"remote", "get-url", "origin"});
  auto remote = co_await run_git(std::move(args), local_git());
  co_return remote && remote->status.success();
}

}  // namespace

boost::asio::awaitable<Result<std::string>> create_plan_branch(fs::path repo, std::string plan,
                                                               std::string start, DropCheck check) {
  auto plan_ok = co_await check_branch_name(repo.string(), plan);
  if (!plan_ok) co_return Err(plan_ok.error());
  auto start_ok = co_await check_branch_name(repo.string(), start);
  if (!start_ok) co_return Err(start_ok.error());

  auto old_tip = co_await resolve_ref(repo, "refs/heads/" + plan);
  if (!old_tip) {
    auto args = in_dir(repo, {"branch", plan, start});
    auto run = co_await run_git(std::move(args), local_git());
    if (!run) co_return Err("Failed to create plan branch: " + start_error_text(run.error()));
    if (!run->status.success()) {
      co_return Err("git branch " + plan + " from " + start +
                    " failed: " + git_text(failure_words(*run)));
    }
    git_log().info("Created plan branch: {} from {}", plan, start);
    co_return plan;
  }

  auto start_id = co_await resolve_ref(repo, start + "^{commit}");
  if (start_id && *start_id == *old_tip) {
    git_log().info("Plan branch {} already at {} — reusing existing history (resume)", plan, start);
    co_return plan;
  }
  // A plan branch that already holds the start carries the work of the
  // plan's merged tasks: a resumed plan goes on from there.
  if (start_id && co_await is_ancestor(repo, *start_id, *old_tip)) {
    git_log().info("Plan branch {} already contains {} — reusing existing history (resume)", plan,
                   start);
    co_return plan;
  }
  // Moving the branch drops the commits it holds beyond the start: the
  // door keeps them reachable first.
  auto moving = door_move_branch(repo, plan, start, DropStep{"the start of plan " + plan, check});
  DoorResult<DoorReport> moved = co_await std::move(moving);
  if (!moved && moved.error().kind == DoorError::Kind::step_failed) {
    co_return Err("Could not reset plan branch '" + plan + "' to '" + start +
                  "': " + moved.error().message +
                  ". If the plan branch is checked out somewhere (e.g. your main working tree), "
                  "run `git checkout <other-branch>` first, then retry.");
  }
  if (!moved) {
    co_return Err("Could not reset plan branch '" + plan + "' to '" + start +
                  "': " + moved.error().message);
  }
  git_log().info("Reset existing plan branch {} to {}", plan, start);
  co_return plan;
}

boost::asio::awaitable<VoidResult> fetch_origin(fs::path repo) {
  auto asking = has_origin(repo);
  if (!co_await std::move(asking)) co_return VoidResult{};
  auto fetching = run_network_git(repo.string(), {"fetch", "origin"});
  auto fetch = co_await std::move(fetching);
  if (!fetch) co_return Err("git fetch origin failed: " + start_error_text(fetch.error()));
  if (!fetch->status.success()) co_return Err(network_git_failure("git fetch origin", *fetch));
  co_return VoidResult{};
}

boost::asio::awaitable<MergeResult> merge_plan_to_base(fs::path repo, std::string plan,
                                                       std::string base) {
  auto fetching = fetch_origin(repo);
  VoidResult fetched = co_await std::move(fetching);
  if (!fetched) git_log().warn("{}; squashing onto the local {}", fetched.error(), base);
  auto squashing = squash_plan_into_base(std::move(repo), std::move(plan), std::move(base));
  co_return co_await std::move(squashing);
}

namespace {

// Checks out the base branch in the repository's own checkout; a checkout
// that fails is put back (`switch_checkout`).
boost::asio::awaitable<VoidResult> check_out_base(const fs::path& repo, const std::string& base) {
  auto switching = switch_checkout(repo, base);
  CheckoutSwitch checkout = co_await std::move(switching);
  if (!checkout.run) {
    co_return Err("checkout command failed: " + start_error_text(checkout.run.error()));
  }
  if (!checkout.run->status.success()) {
    co_return Err("checkout " + base + " failed: " + git_text(checkout.run->err) +
                  checkout.left_text());
  }
  co_return VoidResult{};
}

// Brings the checked-out base up to date with what the last fetch saw of
// origin's base: a local fast-forward, so no network wait happens here. A
// base that cannot be fast-forwarded stays as it is.
boost::asio::awaitable<void> fast_forward_base(const fs::path& repo, const std::string& base) {
  const std::string tracking = "refs/remotes/origin/" + base;
  bool tracked = false;
  auto asking = has_origin(repo);
  if (co_await std::move(asking)) {
    auto resolving = resolve_ref(repo, tracking);
    std::optional<std::string> remote_tip = co_await std::move(resolving);
    tracked = remote_tip.has_value();
  }
  if (!tracked) co_return;
  auto ff_args = in_dir(repo, {"merge", "--ff-only", tracking});
  auto ff = co_await run_git(std::move(ff_args), local_git());
  if (!ff) {
    git_log().warn("fast-forward to {} failed: {}", tracking, start_error_text(ff.error()));
  } else if (!ff->status.success()) {
    git_log().warn("fast-forward to {} failed (diverged): {}", tracking, git_text(ff->err));
  }
}

// Staged changes in the index are the user's own work: committing them as
// the squash would sweep them into the plan's commit.
boost::asio::awaitable<VoidResult> refuse_staged_before_squash(const fs::path& repo,
                                                               const std::string& plan,
                                                               const std::string& base) {
  auto staged_args = in_dir(repo, {"diff", "--no-ext-diff", "--cached", "--quiet"});
  auto staged = co_await run_git(std::move(staged_args), local_git());
  if (!staged) {
    co_return Err("git diff --cached failed: " + start_error_text(staged.error()));
  }
  if (staged->status.code == 1) {
    co_return Err("The index of " + lossy_utf8(repo.native()) +
                  " already holds staged changes; commit or unstage them before merging " + plan +
                  " into " + base);
  }
  if (!staged->status.success()) {
    co_return Err("git diff --cached failed: " + git_text(staged->err));
  }
  co_return VoidResult{};
}

// What is noted before a squash runs (`note_squash`).
struct SquashNotes {
  PathStamps stamps;
  std::optional<MergeWrites> writes;
};

// Undoes a failed squash of `plan` into the checkout `repo` (HEAD at
// `before`), keeping the user's unrelated local changes: `git reset
// --merge`, then whatever of the squash that left is put back (a full disk
// fails the undo as it failed the squash), once space allows; so is a file
// the squash or the undo wrote and left cut short (told by the stamps taken
// before the squash). What the squash writes is taken as noted before it
// ran when it could be worked out then. Returns what the failure's answer
// adds: empty when the checkout is as it was. A squash that wrote nothing
// (`wrote` false) is only reset.
boost::asio::awaitable<std::string> undo_squash(const fs::path& repo, const std::string& plan,
                                                const std::string& before, SquashNotes noted,
                                                bool wrote = true) {
  auto reset_args = in_dir(repo, {"reset", "--merge"});
  auto reset = co_await run_git(std::move(reset_args), local_git());
  const bool reset_done = reset && reset->status.success();
  if (!reset_done) {
    git_log().warn(
        "git reset --merge after the failed squash of {} failed: {}", plan,
        reset ? trimmed_git_text(failure_words(*reset)) : start_error_text(reset.error()));
  }
  if (!wrote) co_return std::string();
  auto putting_back = put_back_failed_merge(repo, before, "refs/heads/" + plan, kPutBackSpaceWait,
                                            std::move(noted.stamps), std::move(noted.writes));
  PutBack put = co_await std::move(putting_back);
  if (!put.error.empty()) {
    std::string paths;
    for (const std::string& path : put.left)
      paths += (paths.empty() ? "" : ", ") + lossy_utf8(path);
    git_log().warn("The failed squash of {} left {} in {}: {}", plan, paths,
                   lossy_utf8(repo.native()), put.error);
    if (put.left.empty()) co_return "; what it wrote could not be checked: " + put.error;
    co_return "; the checkout still holds what the squash of " + plan + " wrote at " + paths +
        " (not the user's changes; they could not be put back: " + put.error + ")";
  }
  if (!reset_done) {
    // The squash's state, which the reset would have ended.
    if (auto squash_msg = co_await squash_msg_path(repo)) {
      std::error_code ec;
      fs::remove(*squash_msg, ec);
    }
  }
  co_return std::string();
}

// Noted before the squash runs, while there is room to work it out: what
// the squash writes (none when git cannot say), and what stands at each
// path the plan branch changes against `before` (those the squash may
// write): a file the squash or its undo then leaves cut short is told from
// the user's by its change.
boost::asio::awaitable<SquashNotes> note_squash(const fs::path& repo, const std::string& plan,
                                                const std::string& before) {
  SquashNotes noted;
  auto working_out = work_out_merge_writes(repo, before, "refs/heads/" + plan);
  Result<std::optional<MergeWrites>> writes = co_await std::move(working_out);
  if (writes && *writes) {
    noted.writes = std::move(**writes);
  } else if (!writes) {
    git_log().warn("What the squash of {} writes cannot be noted before it runs: {}", plan,
                   writes.error());
  }
  auto args = in_dir(
      repo, {"diff-tree", "-r", "-z", "--no-renames", "--name-only", before, "refs/heads/" + plan});
  auto run = co_await run_git(std::move(args), local_git());
  if (!run || !run->status.success()) co_return noted;
  std::vector<std::string> paths;
  for (std::size_t from = 0, at; (at = run->out.find('\0', from)) != std::string::npos;
       from = at + 1) {
    if (at > from) paths.push_back(run->out.substr(from, at - from));
  }
  auto stamping = [repo, paths = std::move(paths)] { return stamp_paths(repo, paths); };
  noted.stamps = co_await run_blocking(std::move(stamping));
  co_return noted;
}

// `git merge --squash` of the plan branch: none when the squash is staged,
// else its conflicts or its failure (with what it did undone). `noted`
// is filled before the squash runs.
boost::asio::awaitable<std::optional<MergeResult>> stage_squash(const fs::path& repo,
                                                                const std::string& plan,
                                                                const std::string& before,
                                                                SquashNotes& noted) {
  auto noting = note_squash(repo, plan, before);
  noted = co_await std::move(noting);
  // `--ff`: the user's merge.ff=only must not refuse a squash into a base that
  // has moved on.
  auto squash_args = in_dir(repo, {"merge", "--squash", "--ff", plan});
  auto squash = co_await run_git(std::move(squash_args), local_git());
  if (!squash) {
    co_return MergeResult::failed("merge --squash command failed: " +
                                  start_error_text(squash.error()));
  }
  if (squash->status.success()) co_return std::nullopt;
  auto files = co_await get_conflicted_files(repo);
  if (!files.empty()) {
    git_log().warn("Squash merge of {} has {} conflict(s)", plan, files.size());
    co_return MergeResult::conflicts(std::move(files));
  }
  // A squash git refused over the user's files wrote nothing: whatever
  // those files hold is theirs, even the plan's content.
  const bool refused = squash->err.find(texts::kWouldBeOverwrittenBy) != std::string::npos;
  auto undoing = undo_squash(repo, plan, before, noted, !refused);
  const std::string left = co_await std::move(undoing);
  co_return MergeResult::failed("merge --squash failed: " + git_text(squash->err) + left);
}

// Commits the staged squash as one commit. A squash that brought no change
// ends its state and counts as merged; any other failure undoes the squash,
// so the base is left as it was.
boost::asio::awaitable<MergeResult> commit_squash(const fs::path& repo, const std::string& plan,
                                                  const std::string& base,
                                                  const std::string& before,
                                                  const SquashNotes& noted) {
  const std::string name = plan.starts_with("plan/") ? plan.substr(5) : plan;
  const std::string message = "feat: implement " + name + " (squashed from plan branch)";
  auto commit_args = in_dir(repo, {"commit", "-m", message});
  auto commit = co_await run_git(std::move(commit_args), local_git());
  if (!commit)
    co_return MergeResult::failed("commit command failed: " + start_error_text(commit.error()));
  if (commit->status.success()) {
    git_log().info("Squash-merged {} into {} as single commit", plan, base);
    co_return MergeResult::merged();
  }
  const std::string joined = commit->out + commit->err;
  const bool nothing = texts::nothing_to_commit(joined);
  if (nothing) {
    if (auto squash_msg = co_await squash_msg_path(repo)) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(*squash_msg, ec))) {
        // The squash brought no change: end its state, so that nothing later
        // takes the user's checkout for a squash in progress.
        fs::remove(*squash_msg, ec);
        git_log().info("Squash of {} produced no changes — already merged", plan);
        co_return MergeResult::merged();
      }
    }
  }
  // The squash stays uncommitted: undo it, so the base is left as it was.
  auto undoing = undo_squash(repo, plan, before, noted);
  const std::string left = co_await std::move(undoing);
  co_return MergeResult::failed("commit after squash failed: " + git_text(commit->err) +
                                git_text(commit->out) + left);
}

}  // namespace

boost::asio::awaitable<MergeResult> squash_plan_into_base(fs::path repo, std::string plan,
                                                          std::string base) {
  auto plan_ok = co_await check_branch_name(repo.string(), plan);
  if (!plan_ok) co_return MergeResult::failed(plan_ok.error());
  auto base_ok = co_await check_branch_name(repo.string(), base);
  if (!base_ok) co_return MergeResult::failed(base_ok.error());

  // A base that is no branch (a commit id, a tag) would take the squash on
  // a detached HEAD, where no branch receives it.
  auto probing = local_branch_exists(repo, base);
  Result<bool> base_is_branch = co_await std::move(probing);
  // A probe that fails leaves the checkout below to say what is wrong.
  if (base_is_branch && !*base_is_branch) {
    co_return MergeResult::failed("The base " + base +
                                  " is not a branch. Check out a branch or give a base branch");
  }

  auto checking_out = check_out_base(repo, base);
  VoidResult checked_out = co_await std::move(checking_out);
  if (!checked_out) co_return MergeResult::failed(checked_out.error());
  auto forwarding = fast_forward_base(repo, base);
  co_await std::move(forwarding);
  auto checking_index = refuse_staged_before_squash(repo, plan, base);
  VoidResult index_clean = co_await std::move(checking_index);
  if (!index_clean) co_return MergeResult::failed(index_clean.error());

  // A plan branch the base already contains leaves git nothing to squash
  // ("Already up to date"), and no squash state to commit.
  if (co_await is_ancestor(repo, "refs/heads/" + plan, "HEAD")) {
    git_log().info("Squash of {} produced no changes — already merged", plan);
    co_return MergeResult::merged();
  }

  auto heading = resolve_ref(repo, "HEAD");
  std::optional<std::string> before = co_await std::move(heading);
  if (!before)
    co_return MergeResult::failed("The checkout " + lossy_utf8(repo.native()) + " has no commit");
  SquashNotes noted;
  auto staging = stage_squash(repo, plan, *before, noted);
  std::optional<MergeResult> unstaged = co_await std::move(staging);
  if (unstaged) co_return std::move(*unstaged);
  auto committing = commit_squash(repo, plan, base, *before, noted);
  co_return co_await std::move(committing);
}

namespace {

// How one push to origin runs and reports.
struct OriginPush {
  // Sets the pushed branch as its local branch's upstream (`-u`).
  bool set_upstream = false;
  // Heads the error when git could not be run.
  std::string_view spawn_failed;
  // Heads the branch's name in the log line of a push that went through.
  std::string_view pushed;
};

// `git push [-u] origin <explicit refspec of branch>`, under the time limit
// of network steps.
boost::asio::awaitable<VoidResult> push_to_origin(const fs::path& repo, const std::string& branch,
                                                  OriginPush how) {
  std::vector<std::string> args = {"push"};
  if (how.set_upstream) args.emplace_back("-u");
  args.emplace_back("origin");
  args.push_back(refspec(branch));
  auto pushing = run_network_git(repo.string(), std::move(args));
  auto run = co_await std::move(pushing);
  if (!run) co_return Err(std::string(how.spawn_failed) + start_error_text(run.error()));
  if (!run->status.success()) co_return Err(network_git_failure("git push " + branch, *run));
  git_log().info("{}{}", how.pushed, branch);
  co_return VoidResult{};
}

}  // namespace

boost::asio::awaitable<VoidResult> push_plan_branch(fs::path repo, std::string plan) {
  auto valid = co_await check_branch_name(repo.string(), plan);
  if (!valid) co_return Err(valid.error());
  const OriginPush how{.set_upstream = true,
                       .spawn_failed = "Failed to push plan branch: ",
                       .pushed = "Pushed plan branch: "};
  auto pushing = push_to_origin(repo, plan, how);
  co_return co_await std::move(pushing);
}

boost::asio::awaitable<VoidResult> push_branch_to_origin(fs::path repo, std::string branch) {
  const OriginPush how{.spawn_failed = "git push failed: ", .pushed = "Pushed "};
  auto pushing = push_to_origin(repo, branch, how);
  co_return co_await std::move(pushing);
}

boost::asio::awaitable<VoidResult> push_and_restore(fs::path repo, std::string branch) {
  auto valid = co_await check_branch_name(repo.string(), branch);
  if (!valid) co_return Err(valid.error());
  auto pushing = push_branch_to_origin(repo, branch);
  if (VoidResult pushed = co_await std::move(pushing); !pushed) co_return pushed;
  auto back_args = in_dir(repo, {"checkout", "-", "--"});
  (void)co_await run_git(std::move(back_args), local_git());
  git_log().info("Pushed {} and restored previous branch", branch);
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> cleanup_plan_branch(fs::path repo, std::string plan,
                                                       std::optional<std::string> base,
                                                       DropCheck check, KeptNotice kept) {
  auto valid = co_await check_branch_name(repo.string(), plan);
  if (!valid) co_return Err(valid.error());
  // A plan branch that is already gone (deleted by a merge into its base,
  // or by an earlier clean-up) counts as removed.
  auto probing = local_branch_exists(repo, plan);
  Result<bool> exists = co_await std::move(probing);
  if (!exists) co_return Err(exists.error());
  if (!*exists) {
    git_log().info("Plan branch {} is already gone", plan);
    co_return VoidResult{};
  }
  auto current = co_await get_current_branch(repo);
  if (current && *current == plan) {
    const std::string target = base ? *base : "main";
    auto target_ok = co_await check_branch_name(repo.string(), target);
    if (!target_ok) co_return Err(target_ok.error());
    auto switching = switch_checkout(repo, target);
    CheckoutSwitch switched = co_await std::move(switching);
    const auto& run = switched.run;
    if (!run)
      co_return Err("Failed to switch away from plan branch: " + start_error_text(run.error()));
    if (!run->status.success()) {
      co_return Err("Cannot delete '" + plan + "': still checked out and switch to '" + target +
                    "' failed: " + trimmed_git_text(failure_words(*run)) + switched.left_text());
    }
    git_log().info("Switched from {} to {} before branch deletion", plan, target);
  }
  auto deleting =
      door_delete_branch(repo, plan, DropStep{"the removal of " + plan, check, std::move(kept)});
  DoorResult<DoorReport> deleted = co_await std::move(deleting);
  if (!deleted) co_return Err("git branch -D " + plan + " failed: " + deleted.error().message);
  git_log().info("Deleted plan branch: {}", plan);
  co_return VoidResult{};
}

}  // namespace velkor::git
