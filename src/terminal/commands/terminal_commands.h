// The IPC commands of terminals (4), as one list for the dispatcher.
// Called once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::terminal {

void register_terminal_commands(base::CommandRegistry& registry);

}  // namespace velkor::terminal
