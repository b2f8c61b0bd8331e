// The registry of every command: each subsystem's `register_*_commands`
// called once. Built at start-up by the desktop and by the daemon.
#pragma once

#include "base/command_registry.h"

namespace velkor::app {

base::CommandRegistry build_command_registry();

}  // namespace velkor::app
