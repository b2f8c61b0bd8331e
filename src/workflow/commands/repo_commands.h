// The IPC commands of conflicts, repository set-up, branch selection and pull
// requests (16), as one list for the dispatcher. The repository queries are
// git's own (git/commands/query_commands.h).
// Called once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::workflow {

void register_repo_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow
