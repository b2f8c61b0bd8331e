// Repositories of their own inside a task worktree: a dependency an agent
// cloned into `vendor/lib`, a folder it ran `git init` in. git sees such a
// folder only as an untracked directory ("?? vendor/lib/"); `git add` would
// record it as a bare gitlink naming a commit that lives only in the
// folder's own .git, which goes with the worktree. A clone the agent
// staged as a gitlink without registering it in .gitmodules is one too. A
// registered submodule is none of these: the door keeps its work as before.
//
// Before a worktree goes, the door keeps each such repository's work in the
// repository the worktree belongs to (`keep_nested_repositories`): its
// uncommitted changes, untracked files included, committed from a
// temporary index on top of its HEAD (no parent on an unborn branch), that
// commit (or HEAD), the commit of each of its refs that commit does not
// reach (branches, tags peeled to their commit, remote-tracking refs,
// notes; a ref to no commit is left) and every entry of its stash fetched
// in and put under backup refs
//   refs/velkor-backup/<name>/repos/<path>/<timestamp>
//   refs/velkor-backup/<name>/repos/<path>/branches/<branch>/<timestamp>
//   refs/velkor-backup/<name>/repos/<path>/refs/tags/<tag>/<timestamp> (any
//     other ref under its full name)
//   refs/velkor-backup/<name>/repos/<path>/stash/<timestamp> (stash@{0})
//   refs/velkor-backup/<name>/repos/<path>/stash/<n>/<timestamp> (stash@{n})
// (<name> the task branch; <path> the folder's path in the worktree), each
// logged and told as the door's other saves are. Repositories nested in
// those are kept the same way, to the submodules' depth limit. When any of
// that fails, the caller drops nothing.
//
// Coroutines awaiting git runs one after another, any executor;
// `untracked_repositories` stats the entries it is given (blocking, one
// call per folder entry).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "git/work_door.h"
#include "util/cancel.h"
#include "util/result.h"

namespace velkor::git {

// The untracked folders of a `status --porcelain -z --untracked-files=all`
// listing `status` of the checkout `top` that hold a `.git` of their own
// (git lists such a folder as "?? <path>/" and never looks inside), as
// paths relative to `top` without the trailing slash.
std::vector<std::string> untracked_repositories(const std::filesystem::path& top,
                                                std::string_view status);

// The pathspec that leaves the folder `path` (relative to the top of the
// checkout) out of a `git add`.
std::string excluding_pathspec(std::string_view path);

// The paths the `.gitmodules` file of the checkout `dir` registers
// submodules at; none without one.
boost::asio::awaitable<Result<std::vector<std::string>>> registered_submodule_paths(
    std::filesystem::path dir, CancelToken cancel);

// The repositories inside the ignored folders of the worktree `worktree`
// (paths relative to it, as bytes), which git's listings do not show: each
// ignored folder git names is walked without following links, and a folder
// holding a `.git` is one (what is inside it is its own to keep).
boost::asio::awaitable<Result<std::vector<std::string>>> repositories_in_ignored_folders(
    std::filesystem::path worktree, CancelToken cancel);

// The same walk of the ignored folders `folders` of `worktree` that a
// status the caller ran named already (`ignored_folders_of`). Blocking:
// run it on the blocking pool.
std::vector<std::string> repositories_in_folders(const std::filesystem::path& worktree,
                                                 const std::vector<std::string>& folders);

// The ignored folders ("!! <path>/") of a `status --porcelain -z` listing
// that shows ignored entries, without their trailing "/"; `rest`, when
// given, gets the listing without any ignored entry (NUL-separated, as git
// wrote it, a rename's or copy's source field kept with its entry).
std::vector<std::string> ignored_folders_of(std::string_view status, std::string* rest = nullptr);

// Keeps the work of each repository of `repos` (paths relative to the task
// worktree `worktree`) under backup refs named after `name` in the
// repository `worktree` belongs to, as above; `reason` goes into the refs'
// reflog and the log. Each ref made is appended to `kept` and told to
// `notice` (when given). Untracked files in them too large for git are left
// out and named in `large` (relative to `worktree`) for the caller to set
// aside. `cancel` ends the git runs (they run the user's hooks). An error
// naming the repository when some of its work could not be kept.
boost::asio::awaitable<VoidResult> keep_nested_repositories(std::filesystem::path worktree,
                                                            std::vector<std::string> repos,
                                                            std::string name, std::string reason,
                                                            CancelToken cancel, KeptNotice notice,
                                                            std::vector<KeptWork>& kept,
                                                            std::vector<std::string>& large);

}  // namespace velkor::git
