// The IPC commands of agent definitions and agent setup, as one list for the dispatcher: each
// request's handler (agent_commands.cpp) is both the desktop command and the daemon's serving of
// it. Called once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::agents {

void register_agent_commands(base::CommandRegistry& registry);

}  // namespace velkor::agents
