// The IPC commands of repository queries and pull requests (23), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::workflow {

void register_repo_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow
