// Switching a repository's main checkout to a branch, and the small
// questions the rest of the system asks about a repository (is it one,
// which branch is current, which commit a reference names).
//
// `ensure_on_branch` gets past one recurring obstacle: machine-local files
// (agent settings files, the system's own `.velkordrom/` folder) that git
// refuses to overwrite when switching branches. It first marks them
// skip-worktree; when that is not enough it clears the marks, resets their
// index entries to HEAD's and deletes them, after keeping a copy of each in
// <repo>/.velkordrom/recovery/<timestamp>/<path> (a file whose copy fails is
// not deleted). When the switch fails even then, the files and their index
// entries are put back; a file whose place was taken meanwhile stays in the
// recovery folder, and the error names it there.
//
// Every git run goes through `run_git` (no retry, no lock); failures are
// English messages. Free functions, any executor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/cancel.h"
#include "util/result.h"

namespace velkor::git {

// A machine-local file that a checkout moved out of its way: deleted from
// the checkout after its copy was kept in the recovery folder.
struct MovedAside {
  std::string path;               // relative to the repository
  std::filesystem::path kept_at;  // the copy
};

// Checks out `branch` (`git checkout <branch> --`) unless it is current
// already; returns the branch the checkout is now on. The files it moved
// aside to get there (or left aside by a switch that failed) are added to
// `moved` (when given); the skip-worktree marks it set on the way are
// cleared again however it ends. `cancel` (the stop of the plan the switch
// is for) ends a checkout early, with the post-checkout hook it runs; the
// error then names the step and the hook.
boost::asio::awaitable<Result<std::string>> ensure_on_branch(
    std::filesystem::path repo, std::string branch, std::vector<MovedAside>* moved = nullptr,
    CancelToken cancel = CancelToken::never());

// The current branch, or on a detached HEAD the abbreviated commit id.
boost::asio::awaitable<Result<std::string>> get_current_branch(std::filesystem::path repo);

boost::asio::awaitable<bool> is_git_repo(std::filesystem::path dir);

// Whether `dir` lies in a git repository, as git answers it: false only
// when git says there is none there (or `dir` is no folder); an error when
// git could not run, was ended, or refused what it found (a repository of
// another user, a setting it does not know, a broken index), in git's
// words. The start failure's error is the system's reason alone.
boost::asio::awaitable<Result<bool>> find_repository(std::filesystem::path dir);
// Whether `ancestor` is an ancestor of (or the same commit as) `commit` in
// `repo`; false when git cannot say.
boost::asio::awaitable<bool> is_ancestor(std::filesystem::path repo, std::string ancestor,
                                         std::string commit);

// The full object name `reference` stands for, or nothing (also for a
// reference that would read as an option).
boost::asio::awaitable<std::optional<std::string>> resolve_ref(std::filesystem::path repo,
                                                               std::string reference);

// True when the checkout at `repo` is on `branch` (an existing branch) with
// nothing in progress: no merge, rebase, cherry-pick or the like, and no
// conflicts in the index; `git checkout <branch>` would then change
// nothing. False when any of that is not so or cannot be read. Read in
// process (libgit2) on the blocking pool, without running git.
boost::asio::awaitable<bool> is_settled_on_branch(std::filesystem::path repo, std::string branch);

// Marks `paths` skip-worktree in one run; nothing runs for an empty list.
boost::asio::awaitable<VoidResult> git_skip_worktree(std::filesystem::path repo,
                                                     std::vector<std::string> paths);
// Clears the mark again.
boost::asio::awaitable<VoidResult> git_no_skip_worktree(std::filesystem::path repo,
                                                        std::vector<std::string> paths);

// The paths listed under git's "would be overwritten by" refusal, in order,
// up to the first line that ends the list.
std::vector<std::string> parse_obstructing_files(std::string_view text);

// Whether a repository-relative path (trimmed, backslashes read as "/")
// starts with ".claude/settings.local.json", ".claude/settings.json" or
// ".velkordrom/".
bool is_known_local(std::string_view path);

}  // namespace velkor::git
