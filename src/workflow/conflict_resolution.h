// The pieces of the agent-assisted conflict resolution that stand on their
// own: the two prompts the resolver agent gets, and the conclusion of a
// merge that the agent resolved in the plan checkout. The resolution itself
// (rounds in the task's worktree, then one attempt in the plan checkout) is
// `WorkflowOrchestrator::resolve_merge_conflicts` in conflict_resolution.cpp.
//
// Free functions; the coroutine runs on the caller's executor and does its
// file reads on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/cancel.h"
#include "util/result.h"

namespace velkor::workflow {

// Rounds in the task's worktree before the plan checkout is tried.
inline constexpr int kWorktreeResolveRounds = 5;

// Why a task failed whose conflicts the resolver agent left unresolved.
inline constexpr const char* kMergeConflictUnresolved = "Merge conflict could not be resolved";

// The prompt of a worktree round: merge the plan branch (or, without one,
// the words "plan branch") into the worktree and resolve what conflicts.
std::string worktree_round_prompt(const std::optional<std::string>& plan_branch);

// The prompt of the attempt in the plan checkout, listing `files`.
std::string plan_checkout_prompt(const std::vector<std::string>& files);

// Those of `files` (paths relative to `dir`) that still hold a conflict
// marker: a line starting with "<<<<<<< " or ">>>>>>> ", or a line that is
// just "=======". A file
// that is gone, or is a symbolic link, holds none; one that cannot be read
// counts as holding one. Blocking.
std::vector<std::string> files_with_conflict_markers(const std::filesystem::path& dir,
                                                     const std::vector<std::string>& files);

// Concludes the merge in progress in `dir` that an agent resolved: refused
// while any of `files` still holds a conflict marker ("Conflict markers
// remain in: a, b"), else `complete_merge` (only the paths still in
// conflict are staged) with `message`, which `cancel` (the stop of the
// plan) ends early. Never aborts the merge itself.
boost::asio::awaitable<VoidResult> complete_resolved_merge(
    std::filesystem::path dir, std::vector<std::string> files, std::string message,
    CancelToken cancel = CancelToken::never());

}  // namespace velkor::workflow
