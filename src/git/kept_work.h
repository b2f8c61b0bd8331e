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
// Coroutines awaiting git runs one after another; any executor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::workflow {

// One piece of earlier work put under a backup ref.
struct KeptWork {
  std::string branch;            // the task branch the work belonged to
  std::string backup_ref;        // "refs/velkor-backup/<branch>/<timestamp>[-n]"
  std::string commit;            // what the backup ref points at
  bool had_uncommitted = false;  // the commit holds the worktree's uncommitted changes
  friend bool operator==(const KeptWork&, const KeptWork&) = default;
};

// Creates refs/velkor-backup/<name>/<timestamp> (or the first free "-n"
// form) at `commit` in `repo`, with `reason` in its reflog. Returns the
// ref's name.
boost::asio::awaitable<Result<std::string>> keep_backup_ref(std::filesystem::path repo,
                                                            std::string name, std::string commit,
                                                            std::string reason);

// Ok when `worktree` is a real directory at the top of a linked worktree of
// its own; otherwise an error saying why (naming git's top level when git
// would have worked elsewhere).
boost::asio::awaitable<VoidResult> confirm_own_worktree(std::filesystem::path worktree);

// A commit of everything uncommitted in the worktree `worktree` (tracked
// and untracked files; a `node_modules` link left out), whose parent is
// the worktree's HEAD, made through a temporary index; no ref is moved and
// the worktree is left as it was. None when nothing is uncommitted. The
// caller has checked the worktree with `confirm_own_worktree`.
boost::asio::awaitable<Result<std::optional<std::string>>> snapshot_worktree_changes(
    std::filesystem::path worktree, std::string message);

// Keeps what the task worktree `worktree` (on `branch`) and the branch
// itself hold beyond `start` (the repository's HEAD when absent) before
// they are replaced: the worktree's uncommitted changes when it is a
// worktree of its own, its HEAD, and the branch's tip, each under a backup
// ref unless `start` or another backup kept here already reaches it.
// Returns what was kept (possibly nothing); an error when some work could
// not be kept, after which nothing may be removed or reset.
boost::asio::awaitable<Result<std::vector<KeptWork>>> keep_task_work(
    std::filesystem::path repo, std::filesystem::path worktree, std::string branch,
    std::string task_id, std::optional<std::string> start);

}  // namespace velkor::workflow
