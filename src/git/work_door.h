// The door: the one place where the system runs a git or file step that can
// drop work — `reset --hard`, `clean`, `branch -D`, `branch -f`,
// `worktree add -B`, `worktree remove --force`, deleting a ref, deleting a
// folder the system made, backing out a merge of the system's own that was
// cut short. No other file runs such a step.
//
// Before a step, the door saves what the step would drop under
// refs/velkor-backup/<name>/<timestamp>[-n] (`keep_backup_ref`): the tip of
// every ref it moves or deletes, unless another branch or backup ref
// already reaches it; a worktree's HEAD when nothing else reaches it (a
// detached HEAD, a branch of the agent's own); and the uncommitted changes,
// untracked files included, committed on top of HEAD from a temporary
// index (`snapshot_worktree_changes`). Each saved ref is logged and told
// to the step's `KeptNotice`. When the save fails, nothing is dropped and
// the step answers `save_failed`.
//
// After the save and right before the step, the caller's `DropCheck` (when
// given) runs; its error refuses the step (`refused`) and nothing is
// dropped. The workflow layer plugs its owner check in there.
//
// A repository of its own inside a task worktree (a clone an agent made
// there; not a registered submodule) never becomes a bare gitlink in a
// snapshot: before the worktree goes, its work is kept under backup refs of
// the repository (nested_repos.h).
//
// A folder at a task worktree's place whose content git cannot save (it
// lost its `.git` link, or holds a repository of its own) is never deleted:
// it is moved aside into <repo>/.velkordrom/recovery/<timestamp>/ and the
// answer names where (`DoorReport::moved_aside`).
//
// Work the system is about to replace stays reachable. Before a task
// branch that holds commits its new start point lacks is reset, and before
// a task worktree holding changes is removed, that work is put under a
// backup ref, refs/velkor-backup/<branch>/<timestamp> (the form the plan
// branch's backups take): uncommitted changes, untracked files included
// (ignored ones not), are first committed on top of the worktree's HEAD
// from a temporary index, so neither the worktree's own index, its files
// nor any branch moves. A backup never replaces another one: a name taken
// already gets "-1", "-2", … appended.
//
// `confirm_own_worktree` is the check every git run that stages or resets
// in a task worktree makes first: the path is a directory (no link), git's
// top level there is that very directory, and it is a linked worktree, not
// a repository's main checkout, so git never walks up into, or works in,
// the user's checkout.
//
// Coroutines awaiting git runs one after another; file work runs on the
// blocking pool. Free functions, any executor; callers serialise the steps
// of one repository as they do today (repository lock, merge lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "git/git_cmd.h"
#include "git/merge_writes.h"
#include "util/cancel.h"
#include "util/result.h"

namespace velkor::git {

// One piece of earlier work put under a backup ref.
struct KeptWork {
  std::string branch;            // the task branch the work belonged to
  std::string backup_ref;        // "refs/velkor-backup/<branch>/<timestamp>[-n]"
  std::string commit;            // what the backup ref points at
  bool had_uncommitted = false;  // the commit holds the worktree's uncommitted changes
  // The git folder that holds `backup_ref` when it is not the repository's
  // own: a submodule's store ("branch" is then "submodule <path>").
  std::string store{};
  friend bool operator==(const KeptWork&, const KeptWork&) = default;
};

// Creates refs/velkor-backup/<name>/<timestamp> (or the first free "-n"
// form) at `commit` in `repo`, with `reason` in its reflog. Returns the
// ref's name. The newest 20 backups of one name are kept: an older one is
// removed (and logged) once a newer one is made.
boost::asio::awaitable<Result<std::string>> keep_backup_ref(std::filesystem::path repo,
                                                            std::string name, std::string commit,
                                                            std::string reason);

// A `status --porcelain -z` listing less its untracked node_modules entry
// when `linked` (node_modules is a link: the one a creation makes, which is
// no work); `modules_link` tells whether that entry was there. A
// node_modules the project tracks stays in the listing like any file.
std::string status_without_modules_link(std::string_view status, bool linked, bool& modules_link);

// Ok when `worktree` is a real directory at the top of a linked worktree of
// its own; otherwise an error saying why (naming git's top level when git
// would have worked elsewhere).
boost::asio::awaitable<VoidResult> confirm_own_worktree(std::filesystem::path worktree);

// A commit of everything uncommitted in the worktree `worktree` (tracked
// and untracked files; a `node_modules` link left out), whose parent is
// the worktree's HEAD, made through a temporary index; no ref is moved and
// the worktree is left as it was. None when nothing is uncommitted (a
// stat-based status says so without hashing anything). Untracked files
// over 64 MiB are left out. The caller has checked the worktree with
// `confirm_own_worktree`.
boost::asio::awaitable<Result<std::optional<std::string>>> snapshot_worktree_changes(
    std::filesystem::path worktree, std::string message);

// `snapshot_worktree_changes` of the checkout `dir` (a task worktree, or a
// repository nested in one), naming what it leaves out: untracked files
// over 64 MiB in `large`, untracked folders that are repositories of their
// own (`untracked_repositories`, nested_repos.h) in `repos`, paths relative
// to `dir`. On an unborn branch the commit has no parent. `cancel` ends its
// git runs, which run the user's filters.
boost::asio::awaitable<Result<std::optional<std::string>>> snapshot_checkout_changes(
    std::filesystem::path dir, std::string message, std::vector<std::string>& large,
    std::vector<std::string>& repos, CancelToken cancel);

// What a save kept of a worktree's uncommitted changes: the commit that
// holds them, under a backup ref (none when nothing was uncommitted), the
// untracked files left out of it as too large to keep in git, and the
// repositories of their own in it, left out for the step that removes the
// worktree to keep (paths relative to the worktree).
struct SavedChanges {
  std::optional<std::string> commit;
  std::vector<std::string> large;
  std::vector<std::string> repos;
};

// Keeps what the task worktree `worktree` (on `branch`) holds beyond
// `start` (the repository's HEAD when absent) before it is replaced: its
// uncommitted changes when it is a worktree of its own, and its HEAD, each
// under a backup ref unless `start` or another backup kept here already
// reaches it. The branch's tip is the door's to save, in the step that
// resets the branch (`door_add_worktree`).
// Returns what was kept (possibly nothing); an error when some work could
// not be kept, after which nothing may be removed or reset. `saved` (when
// given) is set to what was kept of the uncommitted changes of a worktree
// of its own, for the step that then removes it (`DropStep::saved`).
boost::asio::awaitable<Result<std::vector<KeptWork>>> keep_task_work(
    std::filesystem::path repo, std::filesystem::path worktree, std::string branch,
    std::string task_id, std::optional<std::string> start,
    std::optional<SavedChanges>* saved = nullptr);

// Why the door dropped nothing.
struct DoorError {
  enum class Kind {
    invalid,      // a name or path that may not reach git (NUL, "-…", outside worktrees/)
    save_failed,  // what the step would drop could not be saved: nothing was dropped
    refused,      // the caller's check refused the step after the save
    step_failed,  // the step itself failed (what it would drop is saved)
  };
  Kind kind = Kind::step_failed;
  std::string message;
  // A step that its limit or a stop ended (git, or the user's hook in it,
  // did not end by itself): the same step again would wait as long, so no
  // caller tries it again.
  bool ended = false;
};

template <typename T>
using DoorResult = tl::expected<T, DoorError>;

// The caller's last word before anything is dropped. Ok lets the step run;
// an error refuses it, with that error as the message.
using DropCheck = std::function<boost::asio::awaitable<VoidResult>()>;

// Told of each backup ref the door saves, right after it is made (the
// workflow layer announces it to the user).
using KeptNotice = std::function<void(const KeptWork&)>;

// Why a step runs and who may still stop it.
struct DropStep {
  DropStep(std::string reason_, DropCheck check_ = {}, KeptNotice kept_ = {},
           CancelToken cancel_ = CancelToken::never())
      : reason(std::move(reason_)),
        check(std::move(check_)),
        kept(std::move(kept_)),
        cancel(std::move(cancel_)) {}

  std::string reason;  // for the backup refs' reflog and the log: "stop of plan p"
  DropCheck check;     // optional
  KeptNotice kept;     // optional
  // Ends a step that runs the user's hooks (`door_add_worktree`) early:
  // the stop of the plan the step works for. Never, by default.
  CancelToken cancel;
  // How long the door's git run that adds or removes a worktree or deletes
  // a branch may take (it runs the user's hooks and filters) before it and
  // everything it started are ended.
  std::chrono::milliseconds limit{kLocalGitLimit};
  // What the caller kept of the uncommitted changes of the worktree that
  // `door_remove_worktree` removes, right before the step and under the
  // same repository lock (`keep_task_work`): the door then takes no
  // snapshot of its own. Read by `door_remove_worktree` only.
  std::optional<SavedChanges> saved;
};

// What the door saved before a step.
struct DoorReport {
  std::vector<KeptWork> kept;  // each ref it saved, in order
  // A folder that could not be saved through git, moved here instead of
  // being deleted.
  std::optional<std::filesystem::path> moved_aside;
  // Untracked files too large to keep in git (over 64 MiB), moved into the
  // recovery folder of the repository's main checkout before the step.
  std::vector<std::filesystem::path> files_aside;

  bool empty() const { return kept.empty() && !moved_aside && files_aside.empty(); }
  // "kept at refs/velkor-backup/…, …; moved <dir> aside to <dir>", or ""
  // when nothing was saved; for logs, answers and events.
  std::string describe() const;
};

// `git reset --hard HEAD` in `dir` (a task worktree or a main checkout),
// followed by `git clean -fd` when `clean_untracked`: the uncommitted
// changes, untracked files included, are saved first.
boost::asio::awaitable<DoorResult<DoorReport>> door_discard_changes(std::filesystem::path dir,
                                                                    bool clean_untracked,
                                                                    DropStep step);

// Backs out the merge left unfinished in the checkout `dir` (its top):
// `git merge --abort` while a merge is in progress (MERGE_HEAD), otherwise
// `git reset --merge`, which puts back what the merge staged and leaves the
// user's other local changes and untracked files alone. The checkout's
// uncommitted state (what the merge staged included) is saved first. The
// caller has made sure the merge is the system's own.
boost::asio::awaitable<DoorResult<DoorReport>> door_back_out_merge(std::filesystem::path dir,
                                                                   DropStep step);

// What a back out of a merge's writes did: what the door kept, the paths
// put back as they were before the merge, and those of them that held the
// user's content besides the merge's (kept in the backup, then put back
// with the merge's).
struct MergeBackOut {
  DoorReport report;
  std::vector<std::string> put_back;
  std::vector<std::string> users;
};

// Backs out of the checkout `dir` (its top, HEAD where the merge began)
// what the merge `writes` describes wrote there, and nothing else: a path
// whose index entry or working file holds the merge's content goes back,
// index and file, to what it was before the merge; a path holding neither
// is the user's and stays, staged or not, as do all paths the merge does
// not write. The checkout's uncommitted state is saved first (the door's
// backup). A merge in progress is then forgotten (`git merge --quit`), its
// other paths left as they are.
boost::asio::awaitable<DoorResult<MergeBackOut>> door_back_out_merge_writes(
    std::filesystem::path dir, MergeWrites writes, DropStep step);

// After a merge of `source` into the checkout `dir` (HEAD `before`) failed
// and was undone: whatever of it the undo left (a full disk fails the undo
// as it failed the merge) is put back — each path whose index entry or
// working file still holds the merge's content gets what it held before;
// the user's content is never touched, so nothing needs saving. A step
// that fails for want of space is tried again until `wait_for_space` has
// passed. The answer names the paths put back and, when some could not
// be, which and why.
//
// `stamps`, when given, holds what stood at paths of the merge right before
// it ran (`stamp_paths`): a path there that was written since and holds
// neither what it held before nor the merge's content is a write of the
// merge or of its undo that was cut short (a file a full disk left half
// written), and it goes back as well. Content the merge never wrote over
// is the user's and stays.
struct PathStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const PathStamp&, const PathStamp&) = default;
};
// Path (bytes, relative to the checkout's top) → its stamp; none when
// nothing stood there.
using PathStamps = std::map<std::string, std::optional<PathStamp>>;
PathStamps stamp_paths(const std::filesystem::path& dir, const std::vector<std::string>& paths);

struct PutBack {
  std::vector<std::string> put_back;
  std::vector<std::string> left;  // still holding the merge's content
  std::string error;              // why they are left; empty when none are
};
// `noted`, when given, is what the merge writes as worked out before it
// ran (`work_out_merge_writes`): it is not worked out again, which writes
// the merge's objects and so fails on a full disk.
boost::asio::awaitable<PutBack> put_back_failed_merge(std::filesystem::path dir, std::string before,
                                                      std::string source,
                                                      std::chrono::milliseconds wait_for_space,
                                                      PathStamps stamps = {},
                                                      std::optional<MergeWrites> noted = {});

// How long the put back after a failed step in a user's checkout waits
// for space.
inline constexpr std::chrono::seconds kPutBackSpaceWait{30};

// `git checkout [--detach] <target> --` in the user's checkout `dir`, which
// leaves it as it was when git fails: git writes the files before the
// index and HEAD, so a full disk (or an end by `bound`) leaves the new
// branch's files under the old HEAD. Before the run, what the switch
// writes is worked out from the two commits and what stands at each of
// those paths is stamped; after a failed run that left HEAD where it was,
// each path written since, or whose index entry is the target's, goes
// back as for a failed merge (`put_back_failed_merge`, waiting up to
// `wait_for_space`). A path git did not write is never touched: a switch
// git refused wrote nothing.
struct CheckoutSwitch {
  ProcessResult<ProcessOutput> run;
  PutBack put;  // after a failed run
  // "" when the checkout is as it was; otherwise what is left, for the
  // failure's answer.
  std::string left_text() const;
};
boost::asio::awaitable<CheckoutSwitch> switch_checkout(
    std::filesystem::path dir, std::string target, bool detach = false,
    GitBound bound = local_git(), std::chrono::milliseconds wait_for_space = kPutBackSpaceWait);

// `git branch -D <branch>` in `repo`: its tip is saved first unless another
// branch or backup ref reaches it. A branch that is already gone succeeds
// with nothing saved.
boost::asio::awaitable<DoorResult<DoorReport>> door_delete_branch(std::filesystem::path repo,
                                                                  std::string branch,
                                                                  DropStep step);

// `git branch -f <branch> <start>` in `repo`: the old tip is saved first
// when `start` does not contain it and no other branch or backup ref
// reaches it.
boost::asio::awaitable<DoorResult<DoorReport>> door_move_branch(std::filesystem::path repo,
                                                                std::string branch,
                                                                std::string start, DropStep step);

// `git update-ref -d <ref>` in `repo` (a full ref name, "refs/…"): its
// target is saved first unless another branch or backup ref reaches it.
boost::asio::awaitable<DoorResult<DoorReport>> door_delete_ref(std::filesystem::path repo,
                                                               std::string ref, DropStep step);

// `git worktree add <path> -B <branch> [<start>]` in `repo`: an existing
// `branch` is saved first as for `door_move_branch` (start: `start`, or
// HEAD). When the add fails having made nothing, git's stale worktree
// records are pruned and it is tried once more.
boost::asio::awaitable<DoorResult<DoorReport>> door_add_worktree(std::filesystem::path repo,
                                                                 std::filesystem::path path,
                                                                 std::string branch,
                                                                 std::optional<std::string> start,
                                                                 DropStep step);

// Removes the folder `path` the system made at a task worktree's place
// under <repo>/worktrees/ (`confine_to_worktrees`), then prunes git's
// worktree records. A worktree of its own is saved first (its uncommitted
// changes and its HEAD, as above) and removed with `git worktree remove
// --force` (or deleted when git cannot); anything else there is moved
// aside (`DoorReport::moved_aside`), never deleted. Nothing there: only the
// prune.
boost::asio::awaitable<DoorResult<DoorReport>> door_remove_worktree(std::filesystem::path repo,
                                                                    std::filesystem::path path,
                                                                    DropStep step);

// The commit the worktree `worktree` is on (its HEAD, wherever it points:
// the task branch, a detached commit, a branch of the agent's own) and the
// branch name when HEAD is on one. An error when `worktree` is not a
// worktree of its own (`confirm_own_worktree`) or has no commit.
struct WorktreeHead {
  std::string commit;
  std::optional<std::string> branch;  // "feature-x" for refs/heads/feature-x
};
boost::asio::awaitable<Result<WorktreeHead>> worktree_head(std::filesystem::path worktree);

}  // namespace velkor::git
