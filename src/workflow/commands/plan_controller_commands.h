// The IPC commands of the plan execution controller (with stop and pause), as one list for the
// dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::workflow {

void register_plan_controller_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow
