// The IPC commands of agent definitions and agent setup (9), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

namespace velkor::app {
class CommandRegistry;
}

namespace velkor::agents {

void register_agent_commands(app::CommandRegistry& registry);

}  // namespace velkor::agents
