// The plan-branch merge command (`merge_plan_branches`): finishes a plan
// without a plan execution in memory by squashing its plan branch into the
// base branch as one commit, pushing the base branch to origin, deleting
// the plan branch and recording "merged" in the plan folder's tasks.json.
//
// It is refused while an execution over that plan branch (or plan folder)
// runs ("Plan execution … is still running: pause or stop it first"). origin
// is fetched first, with no lock held; then the command holds the
// repository's merge lock (`merge_lock_key`, the one the plan engine's
// merges take) for its local steps, so two merges of one checkout never
// overlap: the second finds the plan branch gone and says "<plan branch>
// was already merged". The branch (or detached commit) checked out when it
// began is recorded and checked out again by name at the end, whatever the
// outcome (unless it was the plan branch, which is gone). A squash that
// meets conflicts is backed out, so the user's checkout holds no half-done
// squash and the plan branch stays for a pull request. The push to origin
// comes last, after the lock is released, with the time limit of network
// steps; one that fails is reported ("Local merge succeeded but push
// failed: …"); a repository without origin has nothing to publish. Branch
// names pass `check_branch_name` before git runs.
//
// Coroutines on any executor of the runtime.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/base_fwd.h"
#include "util/result.h"

namespace velkor::workflow {

class WorkflowOrchestrator;

// "Merged successfully", or why not.
boost::asio::awaitable<Result<std::string>> merge_plan_branches_impl(
    WorkflowOrchestrator& orchestrator, std::string cwd, std::string plan_branch,
    std::string base_branch, std::optional<std::string> plan_folder);

void register_plan_branch_merge_command(base::CommandRegistry& registry);

}  // namespace velkor::workflow
