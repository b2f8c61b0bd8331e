// The plan controller's naming of a plan's branch (pure; any thread), and
// the start of a plan by a caller that holds its folder's lock.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::workflow {

class WorkflowOrchestrator;

// "plan/<slug>": every character of the title that is not a Unicode letter
// or number or "_" becomes "-" (runs are kept), "-" is trimmed from both
// ends, and an empty slug becomes "plan". "Fix login: phase 2" gives
// "plan/Fix-login--phase-2".
std::string plan_branch_name(std::string_view plan_title);

// `WorkflowOrchestrator::start_plan_execution` for a caller that holds the
// plan folder's lock (`plan_folder_locks`) already: a resume or rerun,
// which reads and rewrites tasks.json before the start.
boost::asio::awaitable<VoidResult> start_plan_in_locked_folder(WorkflowOrchestrator& orchestrator,
                                                               std::string plan_execution_id);

}  // namespace velkor::workflow
