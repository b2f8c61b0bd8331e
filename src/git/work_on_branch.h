// The two halves of `check_work_on_branch` (worktree_merge.h), for a
// caller that checks the task's worktree before its merge (nothing works in
// it meanwhile) and the plan branch after it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/cancel.h"
#include "util/result.h"

namespace velkor::git {

// Nothing of the worktree `worktree` lies outside a commit, and the
// submodule commits its HEAD's gitlinks name are kept where they outlive
// it (as `check_work_on_branch` says); returns HEAD's commit. `cancel`
// (the stop of the plan) ends its git runs, the hooks they run included.
// `clean_at`: the worktree was just found clean at that commit by the same
// status (`WorktreeCommit::clean_at`), so only its gitlinks are looked at.
boost::asio::awaitable<Result<std::string>> check_work_committed(
    std::filesystem::path checkout, std::filesystem::path worktree,
    CancelToken cancel = CancelToken::never(), std::optional<std::string> clean_at = std::nullopt);

// The commit `head` is on the branch `target` of `checkout` (its current
// branch without one). A repository query: libgit2 walks the branch's
// history in this process; only when it does not find the commit there, or
// cannot say, is git asked, and its answer stands.
boost::asio::awaitable<VoidResult> check_commit_on_branch(std::optional<std::string> target,
                                                          std::filesystem::path checkout,
                                                          std::string head);

// Fetches the commit `commit` of the submodule checked out at `source` in a
// worktree (whose git directory goes with the worktree) to where it
// outlives it: the main checkout's store of that submodule, or else the
// repository at `common_dir` itself, under refs/velkor-backup/submodules/.
// Every git run (the fetch runs the store's hooks) ends when `cancel` is
// triggered, with an error naming the step.
// Returns the ref it made and the store that holds it; none when the store
// had the commit already.
struct KeptSubmoduleCommit {
  std::string ref;
  std::filesystem::path store;
};
boost::asio::awaitable<Result<std::optional<KeptSubmoduleCommit>>> keep_submodule_commit(
    std::filesystem::path common_dir, std::filesystem::path source, std::string commit,
    CancelToken cancel);

}  // namespace velkor::git
