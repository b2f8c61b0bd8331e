// The IPC commands of the workflow task runner (1), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::workflow {

void register_runner_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow
