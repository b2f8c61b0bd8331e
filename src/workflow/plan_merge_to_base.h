// The last step of a finished plan: its plan branch squashed into the base
// branch it was started from, the plan branch deleted, "merged" recorded in
// the plan's tasks.json, PlanMergedToBase announced and the base branch
// pushed to "origin". Conflicts and failures leave the base branch as it
// was and tell the UI why (conflicts point to a pull request instead).
//
// The merge holds the repository's merge lock (`merge_lock_key`) for its
// local work, so it never overlaps a task merge into the same checkout; the
// fetch before it and the push after it run outside the lock, each with a
// time limit. It refuses, before anything is switched, while this plan or
// any other execution over the same plan folder or plan branch is running
// ("Plan execution <id> is still running: pause or stop it first"), and a
// checkout whose index holds staged changes. The branch the user had
// checked out is recorded first and checked out again at the end, whatever
// the outcome (unless it was the plan branch and that branch is gone). The
// plan branch is deleted only when the base branch now holds its work: a
// squash commit was made, or the plan branch was already contained in it.
//
// Free functions on the orchestrator's stores; any runtime executor.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::workflow {

class WorkflowOrchestrator;

// Squashes the plan execution's plan branch into its base branch; "Merged
// successfully" once the squash is in the base branch (a failed plan branch
// deletion or push is logged and announced, not an error). Errors: "Plan
// not found", "No plan branch (not a git repo?)", "No base branch
// recorded", a running plan, staged changes, an invalid branch name,
// "Merge conflicts in: <files>. Create a PR instead." or the squash's own
// failure text.
boost::asio::awaitable<Result<std::string>> merge_plan_to_base_action(
    WorkflowOrchestrator& orchestrator, std::string plan_execution_id);

}  // namespace velkor::workflow
