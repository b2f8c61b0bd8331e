// Registration of the pull-request, description, conflict-analysis and
// plan-branch merge commands.
#pragma once

namespace velkor::app {
class CommandRegistry;
}

namespace velkor::workflow {

void register_pr_commands(app::CommandRegistry& registry);

}  // namespace velkor::workflow
