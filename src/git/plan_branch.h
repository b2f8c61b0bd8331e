// The plan branch's life outside the task merges, in the repository's main
// checkout: created or reused when a plan starts, pushed for a pull
// request, squashed into the base branch as one commit, the base pushed,
// and the plan branch deleted.
//
// Work on the plan branch is never lost here: an existing plan branch that
// already holds the start is reused as it is (a resumed plan keeps its
// merged task work), and a move or deletion that would drop commits runs
// through the door (work_door.h), which first keeps the old tip under
// refs/velkor-backup/<branch>/<timestamp>. The squash refuses an
// index that already holds the user's staged changes, and a failed squash is
// undone with `git reset --merge`, which keeps the user's unrelated local
// changes.
//
// Every branch name and start point passes `check_ref_name`; pushes use
// explicit refs/heads/X:refs/heads/X refspecs to the remote "origin". Git
// runs go through `run_git` (no retry, no lock); the steps that talk to
// origin (fetch, push) go through `run_network_git`, so an origin that never
// answers ends them with an error instead of a hang. The squash itself is
// local: a caller that holds a lock for it fetches first, outside the lock.
// Free functions, any executor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "git/work_door.h"
#include "git/worktree_merge.h"
#include "util/result.h"

namespace velkor::git {

// Creates `plan` at `start` (a branch name or commit), or reuses it; returns
// the plan branch's name. Moving an existing branch goes through the door
// (`door_move_branch`), with `check` before the move.
boost::asio::awaitable<Result<std::string>> create_plan_branch(std::filesystem::path repo,
                                                               std::string plan, std::string start,
                                                               DropCheck check = {});

// `git fetch origin` when the repository has a remote "origin" (success
// when it has none); bounded by the network limit. The error says why the
// fetch failed or that origin did not answer in time.
boost::asio::awaitable<VoidResult> fetch_origin(std::filesystem::path repo);

// Checks out `base`, fast-forwards it to origin's copy as last fetched
// (refs/remotes/origin/<base>, when there is one) and squashes `plan` into
// it as the single commit "feat: implement <plan without "plan/">
// (squashed from plan branch)". Runs no network step.
boost::asio::awaitable<MergeResult> squash_plan_into_base(std::filesystem::path repo,
                                                          std::string plan, std::string base);

// `fetch_origin` (a failure is logged, and the squash goes on from the
// local base), then `squash_plan_into_base`.
boost::asio::awaitable<MergeResult> merge_plan_to_base(std::filesystem::path repo, std::string plan,
                                                       std::string base);

// Pushes `plan` to origin and sets it as the branch's upstream, with the time
// limit of network steps.
boost::asio::awaitable<VoidResult> push_plan_branch(std::filesystem::path repo, std::string plan);

// Pushes the local branch `branch` (already checked) to origin with an
// explicit refspec, under the time limit of network steps.
boost::asio::awaitable<VoidResult> push_branch_to_origin(std::filesystem::path repo,
                                                         std::string branch);

// Pushes `branch` to origin, then returns the checkout to the branch it was
// on before (`git checkout -`).
boost::asio::awaitable<VoidResult> push_and_restore(std::filesystem::path repo, std::string branch);

// Deletes the local branch `plan` through the door (its tip kept under a
// backup ref unless another ref reaches it; `check` before the deletion),
// switching to `base` (or "main") first when it is the current branch;
// `kept` is told of the backup ref. A
// branch that is already gone counts as deleted.
boost::asio::awaitable<VoidResult> cleanup_plan_branch(std::filesystem::path repo, std::string plan,
                                                       std::optional<std::string> base,
                                                       DropCheck check = {}, KeptNotice kept = {});

}  // namespace velkor::git
