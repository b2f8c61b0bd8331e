// Merging a finished task's branch into the plan branch in the repository's
// main checkout, and the small operations that drive a conflicted merge to
// its end (`abort_merge`, `get_conflicted_files`, `complete_merge`).
//
// The main checkout is shared with the user. `merge_worktree` clears two
// obstacles once by itself, keeping the user's work: untracked files where
// the task branch adds files are moved into <checkout>/.velkordrom/recovery/
// <timestamp>/, and uncommitted changes in the way are saved there as a
// binary patch, checked to apply, before the checkout is reset through the
// door (never reset when they could not be saved). Conflicts are not
// resolved here: the merge is left in progress.
//
// Every git run goes through `run_git` (no retry, no lock). Callers
// serialise these operations per repository; file work runs on the blocking
// pool. Free functions, any executor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/work_door.h"
#include "util/cancel.h"
#include "util/result.h"

namespace velkor::git {

// The outcome of a task-branch merge or of the plan branch's squash.
struct MergeResult {
  struct Merged {
    bool operator==(const Merged&) const = default;
  };
  // Paths relative to the repository root, in git's order; the merge is
  // left in progress.
  struct Conflicts {
    std::vector<std::string> paths;
    bool operator==(const Conflicts&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Merged, Conflicts, Failed> outcome;

  static MergeResult merged() { return {Merged{}}; }
  static MergeResult conflicts(std::vector<std::string> paths) {
    return {Conflicts{std::move(paths)}};
  }
  static MergeResult failed(std::string message) { return {Failed{std::move(message)}}; }

  bool is_merged() const { return std::holds_alternative<Merged>(outcome); }
  const Conflicts* as_conflicts() const { return std::get_if<Conflicts>(&outcome); }
  const Failed* as_failed() const { return std::get_if<Failed>(&outcome); }
  bool operator==(const MergeResult&) const = default;
};

// "Merged", "Conflicts: a, b" or "Failed: <message>", for test output and logs.
std::string describe(const MergeResult& result);

// Merges the work of the task worktree `worktree` into `target` (checked out
// first with `git checkout <target> --`; without a target, into the
// checkout's current branch) with a merge commit "chore: merge worktree
// branch <branch>", <branch> being "worktree/<plan>/<task>" from the path.
// The work is taken from where the worktree's HEAD is (the task branch, a
// detached commit, a branch of the agent's own); a worktree folder that is
// gone leaves the task branch, and one that is no worktree of its own fails
// the merge; `known` is where the worktree's HEAD was found just before
// (`WorktreeCommit::clean_at`), which is then not asked again. Uncommitted
// changes of the checkout that block the merge are saved and reset through
// the door, `check` running right before the reset and `kept` told of each
// backup ref. `cancel` (the stop of the plan) ends the checkout and the
// merge early, with the hooks they run; a merge ended so is backed out (its
// staged result undone) and fails naming the step and the hooks.
boost::asio::awaitable<MergeResult> merge_worktree(
    std::optional<std::string> target, std::filesystem::path checkout,
    std::filesystem::path worktree, DropCheck check = {}, KeptNotice kept = {},
    CancelToken cancel = CancelToken::never(), std::optional<WorktreeHead> known = std::nullopt);

// Whether the branch `target` of `checkout` (its current branch without
// one) holds the work of the task worktree `worktree` after its merge:
// nothing of the worktree lies outside a commit (every change, untracked
// files included whatever the user's status settings; a `node_modules` link
// is the workflow's own), its HEAD commit is on `target`, and every
// submodule commit a gitlink of that HEAD names (and, within it, of the
// submodules nested there), made in the worktree's own submodule checkout,
// is fetched where it outlives the worktree: into the
// main checkout's store of that submodule under
// refs/velkor-backup/submodules/<commit> (into the superproject's own
// repository under refs/velkor-backup/submodules/<name>/<commit> when the
// main checkout never set that submodule up). An error saying what is not
// there, with git's words where git refused.
// `cancel` (the stop of the plan) ends the git it runs, the store's hooks
// included.
boost::asio::awaitable<VoidResult> check_work_on_branch(std::optional<std::string> target,
                                                        std::filesystem::path checkout,
                                                        std::filesystem::path worktree,
                                                        CancelToken cancel = CancelToken::never());

// Backs out an unfinished merge in `dir`: `git merge --abort` while a merge
// is in progress, otherwise `git reset --merge` where there is something to
// undo (unmerged entries, or a squash in progress); a checkout with nothing
// of either is left alone. Never fails.
boost::asio::awaitable<void> abort_merge(std::filesystem::path dir);

// Where git keeps the message of a squash merge in progress in `dir`
// (SQUASH_MSG in the git directory, whether it exists or not); nothing when
// git cannot say.
boost::asio::awaitable<std::optional<std::filesystem::path>> squash_msg_path(
    std::filesystem::path dir);

// Whether `dir` has a squash merge in progress (its SQUASH_MSG exists).
boost::asio::awaitable<bool> squash_in_progress(std::filesystem::path dir);

// The paths still unmerged in `dir`, in git's order, exactly as stored
// (decoded as UTF-8 with replacement). Empty when git fails.
boost::asio::awaitable<std::vector<std::string>> get_conflicted_files(std::filesystem::path dir);

// The paths of git's "untracked working tree files would be overwritten by
// merge" refusal, in order; empty for any other text.
std::vector<std::string> parse_untracked_overwrite_files(std::string_view text);

// Concludes a merge resolved in `dir`: stages the paths that were still in
// conflict (nothing else of the checkout) and commits with `message`.
// `cancel` (the stop of the plan) ends the staging and the commit early,
// with the hooks the commit runs; the error then names the step and them.
boost::asio::awaitable<VoidResult> complete_merge(std::filesystem::path dir, std::string message,
                                                  CancelToken cancel = CancelToken::never());

}  // namespace velkor::git
