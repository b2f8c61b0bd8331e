// The IPC commands of the interactive coordinator (5), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

namespace velkor::app {
class CommandRegistry;
}

namespace velkor::acp {

void register_coordinator_commands(app::CommandRegistry& registry);

}  // namespace velkor::acp
