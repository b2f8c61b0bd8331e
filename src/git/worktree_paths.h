// Where task worktrees live and what their names are. A task worktree is
// <repo>/worktrees/<plan>/task_<name>, on the branch "worktree/<plan>/task_<name>";
// the branch and the repository root are derived from the worktree path
// alone. Everything here is pure path arithmetic, except
// `confine_to_worktrees` and `make_worktree_folder`, which look at the file
// system to decide whether the system may delete or make a worktree there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velkor::git {

// Every character that is not a Unicode letter or number and not "_"
// becomes "-" (invalid UTF-8 bytes too); nothing is dropped. The result is
// one plain path component and a valid branch-name component as long as it
// is not empty.
std::string sanitize_component(std::string_view text);

// "worktree/{}/{}": the names of the worktree's parent directory and of the
// worktree directory, each decoded as UTF-8 with replacement; a missing
// component gives an empty name.
std::string task_branch_of_worktree(const std::filesystem::path& worktree);

// The worktree path's third ancestor, taken lexically. When a step finds no
// parent: the current working directory (or the input when that cannot be
// read).
std::string extract_repo_root_from_worktree(std::string_view path);

// The path the system may delete for the task worktree `path` of `repo`:
// its parent must lie inside <repo>/worktrees (as `path` is spelled, else
// once links are resolved), reached from the repository (links allowed up
// to it) through no link: a link at "worktrees" or at a plan's folder is
// refused. Its last component must be a plain name. The returned path is
// the repository's resolved folder joined with the parent's components and
// the name (the entry itself is not followed, so a link at the worktree's
// place is deleted, never its target). A path that fails the test is an
// error naming it and why; nothing of it may be deleted. Blocking.
Result<std::filesystem::path> confine_to_worktrees(const std::filesystem::path& repo,
                                                   const std::filesystem::path& path);

// Before git makes the task worktree `path` of `repo`: its parent folder,
// which must lie inside <repo>/worktrees as `confine_to_worktrees` asks,
// is made beneath the repository through no link, and no link stands at
// `path`. An error naming the worktree and why ("… the path leads through a
// symbolic link") otherwise; then nothing may be made there. Blocking.
VoidResult make_worktree_folder(const std::filesystem::path& repo,
                                const std::filesystem::path& path);

}  // namespace velkor::git
