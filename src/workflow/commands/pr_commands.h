// Registration of the pull-request, description, conflict-analysis and
// plan-branch merge commands.
#pragma once

#include "base/base_fwd.h"

namespace velkor::workflow {

void register_pr_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow
