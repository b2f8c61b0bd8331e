// The plan-branch merge command (`merge_plan_branches`): finishes a plan
// without a plan execution in memory by squashing its plan branch into the
// base branch as one commit, pushing the base branch to origin, deleting
// the plan branch and recording "merged" in the plan folder's tasks.json.
//
// A squash that meets conflicts is backed out and the checkout returned to
// the branch it was on, so the user's checkout holds no half-done squash and
// the plan branch stays for a pull request. A push to an existing origin
// that fails is reported ("Local merge succeeded but push failed: …") once
// the local steps are done; a repository without origin has nothing to
// publish. Branch names pass `check_branch_name` before git runs.
//
// Coroutines on any executor of the runtime; no lock is taken.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::app {
class CommandRegistry;
}

namespace velkor::workflow {

// "Merged successfully", or why not.
boost::asio::awaitable<Result<std::string>> merge_plan_branches_impl(
    std::string cwd, std::string plan_branch, std::string base_branch,
    std::optional<std::string> plan_folder);

void register_plan_branch_merge_command(app::CommandRegistry& registry);

}  // namespace velkor::workflow
