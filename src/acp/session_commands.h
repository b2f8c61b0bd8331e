// The IPC commands of agent sessions (18), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

namespace velkor::app {
class CommandRegistry;
}

namespace velkor::acp {

void register_session_commands(app::CommandRegistry& registry);

}  // namespace velkor::acp
