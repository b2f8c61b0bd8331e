// The IPC commands of terminals (4), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

namespace velkor::app {
class CommandRegistry;
}

namespace velkor::terminal {

void register_terminal_commands(app::CommandRegistry& registry);

}  // namespace velkor::terminal
