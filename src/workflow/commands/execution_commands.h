// The IPC commands of plan and workflow executions (18), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::workflow {

void register_execution_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow
