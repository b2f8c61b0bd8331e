// The IPC commands that stop, pause and clean up a plan execution:
// stop_plan_execution, pause_plan_execution (each answering the
// StopPlanSummary) and cleanup_plan_artifacts (null). Each runs on this
// process's orchestrator for a local window and on the daemon's for a
// remote one; the daemon serves the same handlers. Registered by
// `register_plan_controller_commands`.
#pragma once

#include "base/base_fwd.h"

namespace velkor::workflow {

void register_plan_shutdown_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow
