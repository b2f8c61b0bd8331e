// WorktreeManager: the per-repository object through which task worktrees
// are created, removed and committed. It holds the repository root, a
// GitExecutor bound to that root and a ResourceTracker of its own; every
// creation, removal and commit builds a fresh manager, so a registry lives
// for one call and sees only the worktree that call handles.
//
// Layout: a task worktree is <repo>/worktrees/<plan>/task_<name> on the
// branch worktree/<plan>/task_<name>, where <plan> is the plan id and <name>
// the task id, each with every character other than a letter, a number or
// "_" turned into "-". Creations of one repository are kept apart by the
// repository lock file (repo_lock.h); nothing else here takes a lock across
// calls. The system deletes a directory only where it lies under
// <repo>/worktrees/ once links are resolved (`confine_to_worktrees`).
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
#include "git/kept_work.h"
#include "git/repo_lock.h"
#include "git/resource_tracker.h"
#include "git/worktree_error.h"
#include "util/result.h"

namespace velkor::workflow {

// Timing of the engine; the defaults are the system's, tests shorten them.
struct WorktreeManagerOptions {
  GitRetryOptions git;
  RepoLockOptions lock;
  // The first pause after a failed branch deletion; it doubles after each
  // further failure (four attempts).
  std::chrono::milliseconds branch_delete_pause{500};
};

class WorktreeManager {
 public:
  explicit WorktreeManager(std::filesystem::path repo_root, WorktreeManagerOptions options = {});

  const std::filesystem::path& repo_root() const { return repo_root_; }
  const GitExecutor& git() const { return git_; }
  const std::shared_ptr<ResourceTracker>& tracker() const { return tracker_; }

  // Commits what was left uncommitted in the task worktree `worktree` as
  // "chore: agent changes for task <task_id>": true when a commit was made,
  // false when there was nothing to commit. A `node_modules` link in the
  // worktree (the one creation makes) is never staged. Only a linked
  // worktree of its own is touched (`confirm_own_worktree`): anywhere else
  // git would stage the user's checkout, so that is a ValidationFailed
  // error and nothing runs.
  boost::asio::awaitable<WorktreeResult<bool>> commit_worktree_changes(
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
  // backup refs (`keep_task_work`; appended to `kept` when given), stale
  // clean-up at the worktree's place, `git worktree add -B`, the
  // node_modules link. Nothing is removed or reset when that work could
  // not be kept. The plan id must be non-empty after sanitising and any
  // start point already checked. Returns the worktree path.
  boost::asio::awaitable<WorktreeResult<std::string>> create_task_worktree(
      std::string task_id, std::string plan_id, std::optional<std::string> start_point,
      std::vector<KeptWork>* kept = nullptr) const;

  // Removes the task worktree `path` (git's removal, or the directory when
  // git cannot, then a prune) and deletes its branch (four attempts with
  // growing pauses; a branch that is already gone counts as deleted); then
  // the empty directories above it. Fails only when the branch could not be
  // deleted: CleanupFailed.
  boost::asio::awaitable<WorktreeResult<void>> cleanup_task_worktree(
      std::string task_id, std::filesystem::path path) const;

  // Removes the task worktree `path` as `cleanup_task_worktree` does but
  // keeps its branch (the work of a failed task stays there); returns the
  // branch's name. Never fails: a directory that cannot go is logged.
  boost::asio::awaitable<std::string> remove_task_worktree_keep_branch(
      std::string task_id, std::filesystem::path path) const;

  // Removes the plan directory above `path` when it is empty, then the
  // worktrees root above that when it is named "worktrees" and empty.
  boost::asio::awaitable<void> cleanup_parent_directories(std::filesystem::path path) const;

 private:
  // git's forced removal of the worktree `path` when it is a real worktree
  // directory under <repo>/worktrees, else (or when git fails) the confined
  // deletion of the directory and a prune.
  boost::asio::awaitable<void> remove_worktree_directory(std::filesystem::path path) const;
  // Deletes the directory tree at `path` only when it lies under
  // <repo>/worktrees; a refused path is logged and left alone.
  boost::asio::awaitable<void> remove_confined(std::filesystem::path path) const;

  std::filesystem::path repo_root_;
  GitExecutor git_;
  std::shared_ptr<ResourceTracker> tracker_;
  WorktreeManagerOptions options_;
};

// The lines `ensure_gitignore` adds to a repository's .gitignore, in order.
std::vector<std::string_view> workflow_gitignore_entries();

// Deletes the directory tree at `path` on the blocking pool; nothing to do
// when nothing is there. A failure is logged, never reported. A link at
// `path` is removed itself, never followed.
boost::asio::awaitable<void> remove_dir_robust(std::filesystem::path path);

// Creates the task worktree of `task_id` in plan `plan_id` of the repository
// at `repo_root`, branching from `start_point` (HEAD when absent), under the
// repository lock. Returns the worktree path, or an error message.
boost::asio::awaitable<Result<std::string>> create_worktree(std::filesystem::path repo_root,
                                                            std::string task_id,
                                                            std::string plan_id,
                                                            std::optional<std::string> start_point,
                                                            WorktreeManagerOptions options = {});

// What `create_task_worktree_keeping_work` did: the worktree path (or the
// error), and the earlier work it put under backup refs first, also when
// the creation then failed.
struct TaskWorktreeCreation {
  Result<std::string> path;
  std::vector<KeptWork> kept;
};

// `create_worktree`, also telling where earlier work at the worktree's place
// and on its branch was kept.
boost::asio::awaitable<TaskWorktreeCreation> create_task_worktree_keeping_work(
    std::filesystem::path repo_root, std::string task_id, std::string plan_id,
    std::optional<std::string> start_point, WorktreeManagerOptions options = {});

// Removes the task worktree `worktree_path` of `repo_root` and its branch.
// The error ("Centralized cleanup failed: …") has already been logged.
boost::asio::awaitable<VoidResult> remove_worktree(std::filesystem::path repo_root,
                                                   std::string task_id,
                                                   std::filesystem::path worktree_path,
                                                   WorktreeManagerOptions options = {});

// Removes the task worktree `worktree_path` of `repo_root` but keeps its
// branch, whose name is the result. Fails only on a path holding NUL.
boost::asio::awaitable<Result<std::string>> remove_worktree_keep_branch(
    std::filesystem::path repo_root, std::string task_id, std::filesystem::path worktree_path,
    WorktreeManagerOptions options = {});

// Commits what was left uncommitted in a task worktree (repository root
// taken from the worktree path); the error is the WorktreeError's display
// text.
boost::asio::awaitable<Result<bool>> commit_worktree_changes(std::string worktree,
                                                             std::string task_id);

}  // namespace velkor::workflow
