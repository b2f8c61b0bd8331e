// The IPC commands of repository queries and pull requests (23), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

namespace velkor::app {
class CommandRegistry;
}

namespace velkor::workflow {

void register_repo_commands(app::CommandRegistry& registry);

}  // namespace velkor::workflow
