// The repository query commands served from this module (history and
// graph, branches and ahead/behind counts, worktrees, diff statistics and
// dirty files), for the desktop and the daemon alike. libgit2 work runs on
// the blocking pool, never on the calling thread. Called once at start-up,
// before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::git {

void register_query_commands(base::CommandRegistry& registry);

}  // namespace velkor::git
