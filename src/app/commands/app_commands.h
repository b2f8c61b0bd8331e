// The IPC commands of the application shell and its local services (13):
// the environment store, git passthrough, npm install, directory removal,
// opening a web address, the file tree and file content, the settings
// store's path, and the agent executable look-ups; and the daemon's answer
// to `Shutdown` (accepted, nothing changes). Called once at start-up.
#pragma once

#include "base/base_fwd.h"

namespace velkor::app {

void register_app_commands(base::CommandRegistry& registry);

}  // namespace velkor::app
