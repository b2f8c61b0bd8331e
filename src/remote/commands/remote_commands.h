// The IPC commands of remote connection and host setup (12), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

namespace velkor::app {
class CommandRegistry;
}

namespace velkor::remote {

void register_remote_commands(app::CommandRegistry& registry);

}  // namespace velkor::remote
