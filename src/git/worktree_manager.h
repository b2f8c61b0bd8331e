// WorktreeManager: the per-repository object through which task worktrees
// are created, removed and committed. It holds the repository root, a
// GitExecutor bound to that root and a ResourceTracker of its own; every
// creation, removal and commit builds a fresh manager, so a registry lives
// for one call and sees only the worktree that call handles.
//
// Layout: a task worktree is <repo>/worktrees/<plan>/task_<name> on the
// branch worktree/<plan>/task_<name>, where <plan> is the plan id and <name>
// the task id, each with every character other than a letter, a number or
// "_" turned into "-". This process's creations in one repository run side
// by side, kept apart from other processes' by the repository lock file
// (repo_lock.h); nothing else here takes a lock across calls. The system deletes a directory only
// where it lies under <repo>/worktrees/ once links are resolved (`confine_to_worktrees`).
//
// The operations are coroutines that await git runs one after another; file
// work runs on the blocking pool. A manager may be used from any executor.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/git_executor.h"
#include "git/repo_lock.h"
#include "git/resource_tracker.h"
#include "git/work_door.h"
#include "git/worktree_error.h"
#include "util/result.h"

namespace velkor::git {

// Timing of the engine; the defaults are the system's, tests shorten them.
struct WorktreeManagerOptions {
  GitRetryOptions git;
  RepoLockOptions lock;
  // The first pause after a failed branch deletion; it doubles after each
  // further failure (four attempts).
  std::chrono::milliseconds branch_delete_pause{500};
  // Ends the git runs of a creation or a commit early, with the hooks they
  // run: the stop or pause of the plan they work for. Never, by default.
  CancelToken cancel;
  // How long the add of a creation, and the removal and branch deletion of
  // a clean-up, may take before they are ended with the hooks they run.
  std::chrono::milliseconds git_limit{kLocalGitLimit};
};

// A task worktree put away with its branch kept: the branch, and what the
// door kept besides (a detached HEAD, a branch of the agent's own, changes
// left in the folder, a folder moved aside).
struct PutAwayWorktree {
  std::string branch;
  DoorReport kept;
};

// What the commit of a task worktree's leftovers found.
struct WorktreeCommit {
  bool committed = false;  // a commit was made
  // With nothing to commit: where HEAD was (its commit and branch) when the
  // worktree was found clean by the status the work check reads
  // (`check_work_committed`, which then need not look again, nor the merge
  // for where the work is). None when a commit was made or HEAD is unborn.
  std::optional<WorktreeHead> clean_at{};
};

class WorktreeManager {
 public:
  explicit WorktreeManager(std::filesystem::path repo_root, WorktreeManagerOptions options = {});

  const std::filesystem::path& repo_root() const { return repo_root_; }
  const GitExecutor& git() const { return git_; }
  const std::shared_ptr<ResourceTracker>& tracker() const { return tracker_; }

  // Commits what was left uncommitted in the task worktree `worktree` as
  // "chore: agent changes for task <task_id>" (`WorktreeCommit` says
  // whether a commit was made; none is when git stages nothing, as for a
  // submodule's own uncommitted changes). An untracked `node_modules`
  // link in the worktree (the one creation makes) is never staged; one the
  // project tracks is committed like any file. Only a linked worktree of
  // its own is touched (`confirm_own_worktree`): anywhere else git would
  // stage the user's checkout, so that is a ValidationFailed error and
  // nothing runs.
  boost::asio::awaitable<WorktreeResult<WorktreeCommit>> commit_worktree_changes(
      std::filesystem::path worktree, std::string task_id) const;

  // "task_" followed by the task id with every character other than a
  // Unicode letter or number or "_" turned into "-".
  static std::string sanitize_name(std::string_view task_id);

  // Adds the entries "worktrees/", ".claude/settings.local.json" and
  // ".velkordrom/" that the repository's .gitignore lacks, at its end. A
  // .gitignore that cannot be read, or is not UTF-8 text, is left alone.
  // Blocking; never fails.
  void ensure_gitignore() const;

  // The work of `create_worktree` once the repository lock is held: the
  // earlier work at the worktree's place and on its branch kept under
  // backup refs (`keep_task_work`; appended to `kept` when given), the
  // place cleared through the door (a folder git cannot save is moved
  // aside, its new place put in `moved_aside` when given), `git worktree
  // add -B` through the door, the node_modules link. Nothing is removed or
  // reset when that work could not be kept. The plan id must be non-empty
  // after sanitising and any start point already checked. Returns the
  // worktree path.
  boost::asio::awaitable<WorktreeResult<std::string>> create_task_worktree(
      std::string task_id, std::string plan_id, std::optional<std::string> start_point,
      std::vector<KeptWork>* kept = nullptr,
      std::optional<std::filesystem::path>* moved_aside = nullptr) const;

  // Removes the task worktree `path` through the door (`door_remove_worktree`:
  // its work saved first) and deletes its branch (`door_delete_branch`;
  // four attempts with growing pauses when git fails; a branch that is
  // already gone counts as deleted); then the empty directories above it.
  // `check` runs before each drop. CleanupFailed when the worktree could
  // not be removed or the branch not deleted. `saved` (when given) gets
  // what the steps that ran saved, even when a later one failed.
  boost::asio::awaitable<WorktreeResult<void>> cleanup_task_worktree(
      std::string task_id, std::filesystem::path path, DropCheck check = {}, KeptNotice kept = {},
      DoorReport* saved = nullptr) const;

  // Removes the task worktree `path` as `cleanup_task_worktree` does but
  // keeps its branch (the work of a failed task stays there); returns the
  // branch's name and what else was kept. An error (nothing removed) when
  // the door dropped nothing.
  boost::asio::awaitable<Result<PutAwayWorktree>> remove_task_worktree_keep_branch(
      std::string task_id, std::filesystem::path path, DropCheck check = {},
      KeptNotice kept = {}) const;

  // Removes the plan directory above `path` when it is empty, then the
  // worktrees root above that when it is named "worktrees" and empty.
  boost::asio::awaitable<void> cleanup_parent_directories(std::filesystem::path path) const;

 private:
  // `door_remove_worktree` of `path`, logged.
  boost::asio::awaitable<Result<DoorReport>> remove_worktree_directory(std::string task_id,
                                                                       std::filesystem::path path,
                                                                       DropCheck check,
                                                                       KeptNotice kept) const;

  std::filesystem::path repo_root_;
  GitExecutor git_;
  std::shared_ptr<ResourceTracker> tracker_;
  WorktreeManagerOptions options_;
};

// The lines `ensure_gitignore` adds to a repository's .gitignore, in order.
std::vector<std::string_view> workflow_gitignore_entries();

// Creates the task worktree of `task_id` in plan `plan_id` of the repository
// at `repo_root`, branching from `start_point` (HEAD when absent), under the
// repository lock. Returns the worktree path, or an error message.
boost::asio::awaitable<Result<std::string>> create_worktree(std::filesystem::path repo_root,
                                                            std::string task_id,
                                                            std::string plan_id,
                                                            std::optional<std::string> start_point,
                                                            WorktreeManagerOptions options = {});

// What `create_task_worktree_keeping_work` did: the worktree path (or the
// error), the earlier work it put under backup refs first, also when the
// creation then failed, and where a folder at the worktree's place that
// git could not save was moved.
struct TaskWorktreeCreation {
  Result<std::string> path;
  std::vector<KeptWork> kept;
  std::optional<std::filesystem::path> moved_aside;
};

// `create_worktree`, also telling where earlier work at the worktree's place
// and on its branch was kept.
boost::asio::awaitable<TaskWorktreeCreation> create_task_worktree_keeping_work(
    std::filesystem::path repo_root, std::string task_id, std::string plan_id,
    std::optional<std::string> start_point, WorktreeManagerOptions options = {});

// Removes the task worktree `worktree_path` of `repo_root` and its branch,
// `check` (when given) running before each drop and `kept` told of each
// backup ref; `saved` (when given) gets everything the removal saved, the
// large files it set aside included. The error ("Centralized cleanup
// failed: …") has already been logged.
boost::asio::awaitable<VoidResult> remove_worktree(std::filesystem::path repo_root,
                                                   std::string task_id,
                                                   std::filesystem::path worktree_path,
                                                   WorktreeManagerOptions options = {},
                                                   DropCheck check = {}, KeptNotice kept = {},
                                                   DoorReport* saved = nullptr);

// Removes the task worktree `worktree_path` of `repo_root` but keeps its
// branch. An error when the path holds NUL or the door dropped nothing
// (the worktree stays as it is).
boost::asio::awaitable<Result<PutAwayWorktree>> remove_worktree_keep_branch(
    std::filesystem::path repo_root, std::string task_id, std::filesystem::path worktree_path,
    WorktreeManagerOptions options = {}, DropCheck check = {}, KeptNotice kept = {});

// Commits what was left uncommitted in a task worktree (repository root
// taken from the worktree path): true when a commit was made. The error is
// the WorktreeError's display text. `cancel` ends the commit (and the
// hooks it runs) early.
boost::asio::awaitable<Result<bool>> commit_worktree_changes(
    std::string worktree, std::string task_id, CancelToken cancel = CancelToken::never());

// `commit_worktree_changes`, saying at which commit a worktree with
// nothing to commit was found clean.
boost::asio::awaitable<Result<WorktreeCommit>> commit_task_worktree_changes(
    std::string worktree, std::string task_id, CancelToken cancel = CancelToken::never());

}  // namespace velkor::git
